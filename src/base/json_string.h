// JSON string writing with the Knowledge API's wire rules: HTML-safe escapes
// for < > &, U+2028/U+2029 escaped, and every byte outside valid UTF-8
// replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kbpush::base {

// Appends s as a quoted JSON string to out.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace kbpush::base
