#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/system_error.h"

namespace kbpush::base {

std::string cleanAbsolutePath(const std::string& path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().native();
  // lexically_normal keeps a final "/" where the path ended in one, in "."
  // or in ".." ("/a/", "/a/.", "/a/b/.."), and leaves "//" and "///" as they
  // are; a clean path ends in a name, or is the root alone.
  while (cleaned.size() > 1 && cleaned.ends_with('/')) {
    cleaned.pop_back();
  }
  return cleaned;
}

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) {
    return cleanAbsolutePath(path);
  }
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::unexpected(systemError("getwd", errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return cleanAbsolutePath(std::string(buffer.data()) + "/" + path);
}

}  // namespace kbpush::base
