// Paths on the local disk as the user named them: made absolute against the
// current directory and cleaned by their text alone, never by asking the file
// system, so a symbolic link in the path stays as it was written.
#pragma once

#include <string>

#include "base/error.h"

namespace kbpush::base {

// An absolute path (it starts with "/") without ".", ".." or empty elements
// and without a final "/"; ".." at the root stays at the root, and nothing
// left is "/".
std::string cleanAbsolutePath(const std::string& path);

// path joined to the current directory unless it is absolute, then cleaned.
// Fails with "getwd: " and the system's reason when the current directory
// cannot be had.
Result<std::string> absolutePath(const std::string& path);

}  // namespace kbpush::base
