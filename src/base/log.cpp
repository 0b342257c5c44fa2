#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/strings.h"

namespace kbpush::base {
namespace {

// Both results are let go on purpose: a line that cannot be written
// (standard output closed, its disk full) is dropped and the run goes on,
// as Go's log does. There is nowhere else to say so, and the run's outcome
// is in its exit status and on standard error.
void writeToStdout(std::string_view line) {
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), stdout);
  const int flushed = std::fflush(stdout);
  (void)written;
  (void)flushed;
}

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& currentSink() {
  // Built on first use, so logging also works during static initialisation.
  static LogSink sink = writeToStdout;
  return sink;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  // An empty sink restores stdout; the previous one is returned for putting back later.
  return std::exchange(currentSink(), sink ? std::move(sink) : LogSink(writeToStdout));
}

std::string formatLogLine(std::string_view message, const std::source_location& where) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  baseName(where.file_name()), where.line());
  // Whatever the message carries (a name from a reply, git's own words),
  // it stays on this one line.
  line.append(escapeControls(message));
  line.push_back('\n');
  return line;
}

void logMessage(std::string_view message, const std::source_location& where) {
  std::string line = formatLogLine(message, where);
  // Held while the sink runs, so a sink must not log or call setLogSink itself: the mutex is not
  // recursive.
  std::lock_guard lock(sinkMutex());
  currentSink()(line);
}

}  // namespace kbpush::base
