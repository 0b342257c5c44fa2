/*
 * Judges a file by the text of its path alone, without touching the disk: its extension is looked
 * up in one table, then its directories in another, and a hit in either is enough.
 */
#include "sources/filter.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/strings.h"

namespace kbpush::sources {
namespace {

// Entries are lower case and keep their dot, to match the lowered result of extensionOf. The
// array's size must change with the list.
constexpr std::array<std::string_view, 36> kSkipExtensions = {
    ".png", ".jpg", ".jpeg", ".gif",   ".bmp",  ".ico", ".svg",         // images
    ".pdf", ".doc", ".docx", ".xls",   ".xlsx", ".ppt", ".pptx",        // documents
    ".zip", ".tar", ".gz",   ".rar",   ".7z",                           // archives
    ".exe", ".dll", ".so",   ".dylib", ".bin",  ".obj", ".o",    ".a",  // binaries
    ".mp3", ".mp4", ".avi",  ".mov",   ".wmv",                          // audio, video
    ".ttf", ".otf", ".woff", ".woff2",                                  // fonts
};

constexpr std::array<std::string_view, 10> kSkipDirs = {
    ".git", "node_modules", "vendor", ".vscode", ".idea", "target", "build", "dist", "out", "bin",
};

// Takes the last dot of the file name only: "a/b.tar.GZ" gives ".GZ", "a.d/b" gives nothing.
std::string_view extensionOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') {
      return {};
    }
    if (c == '.') {
      return path.substr(i - 1);
    }
  }
  return {};
}

bool underSkippedDir(std::string_view path) {
  for (std::string_view dir : kSkipDirs) {
    // Slashes on both sides make whole directory names match: "src/build/x" and "build/x" are
    // skipped, "rebuild/x" and a file named "build" are not.
    std::string inner = "/" + std::string(dir) + "/";
    if (path.find(inner) != std::string_view::npos || path.starts_with(inner.substr(1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool shouldSkipFile(std::string_view filePath) {
  std::string_view extension = extensionOf(filePath);
  if (!extension.empty()) {
    std::string lowered = base::toLowerSimple(extension);
    if (std::ranges::find(kSkipExtensions, lowered) != kSkipExtensions.end()) {
      return true;
    }
  }
  return underSkippedDir(filePath);
}

}  // namespace kbpush::sources
