#include "base/system_error.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace kbpush::base {

Error systemError(std::string_view context, int error) {
  // strerrordesc_np, unlike strerror, shares no buffer between threads and
  // does not follow the locale; it knows no text for an unknown value.
  const char* description = ::strerrordesc_np(error);
  std::string reason =
      description != nullptr ? std::string(description) : fmt::format("unknown error {}", error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(fmt::format("{}: {}", context, reason));
}

}  // namespace kbpush::base
