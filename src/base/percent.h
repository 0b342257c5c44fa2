// Percent-encoding of URL path segments, repository file paths and
// form-encoded queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kbpush::base {

// Keeps A-Z a-z 0-9 and - . _ ~ $ & + : = @; every other byte becomes %XX
// with upper-case hexadecimal digits ("/" included, blank as %20).
std::string escapePathSegment(std::string_view segment);

// A file path inside a URL path: keeps A-Z a-z 0-9, "/" and - _ . ~ $ & + ,
// : ; = @; every other byte becomes %XX.
std::string escapeContentsPath(std::string_view path);

// A form value: keeps A-Z a-z 0-9 and - . _ ~, a blank becomes "+", every
// other byte %XX ("/" included).
std::string formEncode(std::string_view value);

// "k1=v1&k2=v2" with the keys in ascending order, keys and values
// form-encoded.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
int hexDigitValue(char c);

// Resolves %XX escapes; nullopt on a "%" not followed by two hex digits.
std::optional<std::string> unescapePercent(std::string_view text);

}  // namespace kbpush::base
