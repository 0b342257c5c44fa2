// Unicode-aware text helpers: white-space trimming, simple lower-casing,
// splitting that keeps empty pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kbpush::base {

// True for the code points Unicode calls white space: \t \n \v \f \r, blank,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool isUnicodeSpace(char32_t c);

// Removes Unicode white space from both ends. Bytes that are not valid UTF-8
// are never white space, and everything between the ends is kept unchanged.
std::string_view trimSpace(std::string_view s);

// Each character mapped through the Unicode simple lower-case mapping
// (so U+0130 becomes "i"). Bytes outside valid UTF-8 become U+FFFD.
std::string toLowerSimple(std::string_view s);

// Splits at every occurrence of sep; k separators give k + 1 pieces.
std::vector<std::string> splitKeepEmpty(std::string_view s, char sep);

}  // namespace kbpush::base
