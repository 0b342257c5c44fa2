// Percent-encoding of URL path segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kbpush::base {

// Keeps A-Z a-z 0-9 and - . _ ~ $ & + : = @; every other byte becomes %XX
// with upper-case hexadecimal digits ("/" included, blank as %20).
std::string escapePathSegment(std::string_view segment);

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
int hexDigitValue(char c);

// Resolves %XX escapes; nullopt on a "%" not followed by two hex digits.
std::optional<std::string> unescapePercent(std::string_view text);

}  // namespace kbpush::base
