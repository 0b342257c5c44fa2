// Text forms the messages use: a double-quoted string with escapes, a
// back-quoted string, and a list written as "[a b c]".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kbpush::base {

// Double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", other
// control and non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, and
// bytes outside valid UTF-8 as \xHH. Printable non-ASCII stays as it is.
std::string quote(std::string_view s);

// Back quotes when the text can be written that way (valid UTF-8, no back
// quote, no control character but tab, no U+FEFF); otherwise quote(s).
std::string backquote(std::string_view s);

// "[a b c]": the items separated by single blanks inside square brackets.
std::string formatList(std::span<const std::string> items);

}  // namespace kbpush::base
