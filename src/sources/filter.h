// Which files of a repository are left out of the upload: media, office,
// archive, binary and font files by extension, and everything below
// dependency, build-output, editor and git directories.
#pragma once

#include <string_view>

namespace kbpush::sources {

bool shouldSkipFile(std::string_view filePath);

}  // namespace kbpush::sources
