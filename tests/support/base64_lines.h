// Base64 as the hosting services send it, decoded from plain text: the
// reference the JSON reader's own decoding is held against in the tests and
// the benchmarks. The program itself decodes straight from the JSON text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kbpush::base {

// CR and LF anywhere are skipped. Fails with "illegal base64 data at input
// byte N", N the offset of the first bad byte in the text as given (line
// breaks counted).
Result<std::string> base64DecodeLines(std::string_view text);

}  // namespace kbpush::base
