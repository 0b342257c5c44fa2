// runProcess: the collecting form, on PipeProcess. The child gets /dev/null
// as input and a pipe each for its output and its errors, which are drained
// together so neither can fill up and stall it.
#include "base/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/pipe_process.h"

namespace kbpush::base {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Reads both streams until the child has closed them, keeping the order in
// which chunks arrived.
Status collectOutput(PipeProcess& child, ProcessOutput& result) {
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    auto chunk = child.readEither(buffer.data(), buffer.size());
    if (!chunk) {
      return std::unexpected(chunk.error());
    }
    if (chunk->size == 0) {
      return {};
    }
    const std::string_view bytes(buffer.data(), chunk->size);
    (chunk->fromErr ? result.err : result.out) += bytes;
    if (!result.runs.empty() && result.runs.back().fromErr == chunk->fromErr) {
      result.runs.back().size += bytes.size();
    } else {
      result.runs.push_back({chunk->fromErr, bytes.size()});
    }
  }
}

}  // namespace

Result<std::string> findProgram(std::string_view name, std::string_view searchPath) {
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) {
      end = searchPath.size();
    }
    const std::string_view dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (!dir.starts_with('/')) {
      continue;
    }
    std::string candidate(dir);
    if (!candidate.ends_with('/')) {
      candidate.push_back('/');
    }
    candidate += name;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return failf("{} not found in PATH", name);
}

std::string programSearchPath() {
  if (const char* path = std::getenv("PATH")) {
    return path;
  }
  // What execvp would search without PATH.
  std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
  ::confstr(_CS_PATH, fallback.data(), fallback.size());
  fallback.resize(std::strlen(fallback.c_str()));
  return fallback;
}

std::string ProcessOutput::combined() const {
  std::string text;
  text.reserve(out.size() + err.size());
  std::size_t outAt = 0;
  std::size_t errAt = 0;
  for (const Run& run : runs) {
    std::size_t& at = run.fromErr ? errAt : outAt;
    text.append(run.fromErr ? err : out, at, run.size);
    at += run.size;
  }
  return text;
}

std::string ProcessOutput::statusText() const {
  if (termSignal == 0) {
    return fmt::format("exit status {}", exitCode);
  }
  const char* description = ::sigdescr_np(termSignal);
  std::string text = description ? description : fmt::format("signal {}", termSignal);
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return fmt::format("signal: {}{}", text, coreDumped ? " (core dumped)" : "");
}

Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty()) {
    return fail("no program to run");
  }
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = findProgram(program, programSearchPath());
    if (!found) {
      return std::unexpected(found.error());
    }
    program = std::move(*found);
  }
  auto started = PipeProcess::start(program, argv, ChildInput::kNone, ChildErrors::kPipe, options);
  if (!started) {
    return std::unexpected(started.error());
  }
  PipeProcess& child = *started;

  // An output too large for memory is caught and becomes an error like any
  // other read failure, and the child is still waited for below.
  ProcessOutput result;
  Status read;
  bool outOfMemory = false;
  try {
    read = collectOutput(child, result);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::length_error&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    // Give the memory back before anything else needs some. Assigning an
    // empty output over it would keep the strings' buffers; moving them out
    // into a value that ends here frees them.
    { const ProcessOutput discarded = std::move(result); }
    result = {};
  }
  const ProcessOutput status = child.wait();
  if (outOfMemory) {
    return failf("output of {} does not fit in memory", program);
  }
  if (!read) {
    return std::unexpected(read.error());
  }
  if (auto waited = child.waited(); !waited) {
    return std::unexpected(waited.error());
  }
  result.exitCode = status.exitCode;
  result.termSignal = status.termSignal;
  result.coreDumped = status.coreDumped;
  return result;
}

}  // namespace kbpush::base
