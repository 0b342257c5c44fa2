// The process-wide logger: one whole line per message, prefixed with the local
// date and time and the file:line of the logging statement.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kbpush::base {

// Receives each finished line (always ending in '\n'). The default writes it
// to standard output in one piece.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; returns the previous one so tests can restore it.
LogSink setLogSink(LogSink sink);

// "2024/05/01 10:20:30 file.cpp:42: message\n", built from the call site,
// with the message's control characters escaped so that it is one line.
std::string formatLogLine(std::string_view message, const std::source_location& where);

void logMessage(std::string_view message,
                const std::source_location& where = std::source_location::current());

}  // namespace kbpush::base

// The macro keeps the file:line that of the statement that logs.
#define KB_LOG(...) \
  ::kbpush::base::logMessage(::fmt::format(__VA_ARGS__), std::source_location::current())
