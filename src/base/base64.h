// Standard base64 (RFC 4648 section 4: "+" and "/", padded), no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kbpush::base {

std::string base64Encode(std::string_view bytes);

// Appends the encoding to out, so large contents are encoded in place.
void appendBase64(std::string& out, std::string_view bytes);

// Strict decoding of padded standard base64; nullopt on any deviation.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kbpush::base
