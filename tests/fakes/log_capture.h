// Collects the log lines written while it lives, so tests can assert on the
// messages without the date, time and call site in front of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kbpush::fakes {

class LogCapture {
 public:
  LogCapture() {
    previous_ = base::setLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { base::setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

  // "2024/05/01 10:20:30 file.cpp:42: message\n" -> "message"
  static std::string messageOf(std::string_view line) {
    auto pos = line.find(": ", 20);
    std::string_view message = line.substr(pos + 2);
    if (message.ends_with('\n')) {
      message.remove_suffix(1);
    }
    return std::string(message);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      out.push_back(messageOf(line));
    }
    return out;
  }

 private:
  base::LogSink previous_;
  std::vector<std::string> lines_;
};

}  // namespace kbpush::fakes
