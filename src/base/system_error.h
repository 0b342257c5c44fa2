// The one form of a failed system call's error, added where the call fails:
// "context: reason", the context naming the call and what it was about.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kbpush::base {

// "context: reason", the reason the C library's description of the errno
// value in lower case, as all our messages start ("cannot start /x: no such
// file or directory"). The same in every locale and on every thread.
Error systemError(std::string_view context, int error);

}  // namespace kbpush::base
