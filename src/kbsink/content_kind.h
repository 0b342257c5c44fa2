// Whether a content is text: what the pages show as text and what search
// indexes, decided in one place for both.
#pragma once

#include <string_view>

namespace kbpush::kbsink {

enum class ContentKind { text, binary };
// Text is valid UTF-8 without NUL bytes. `cutShort` says the bytes are the
// start of a longer content, whose last character may be cut in two.
ContentKind classifyContent(std::string_view bytes, bool cutShort);

}  // namespace kbpush::kbsink
