// Runs a program with an argument vector (never a shell), empty standard
// input, and captures its output. Always waits for the child.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kbpush::base {

struct ProcessOptions {
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> extraEnv{};
  // Left out of the inherited environment; an extra variable of the same
  // name is still set.
  std::vector<std::string> removeEnv{};
};

struct ProcessOutput {
  std::string out;  // standard output alone, unchanged
  std::string err;  // standard error alone
  // The order in which the two streams were read, as runs of bytes, so the
  // interleaved text can be rebuilt without keeping a second copy of a large
  // standard output that nobody may ask for.
  struct Run {
    bool fromErr = false;
    std::size_t size = 0;
  };
  std::vector<Run> runs;
  int exitCode = 0;    // meaningful when termSignal == 0
  int termSignal = 0;  // the signal that ended the child, or 0
  bool coreDumped = false;

  // Standard output and error in the order written.
  std::string combined() const;

  bool succeeded() const { return termSignal == 0 && exitCode == 0; }
  // "exit status 1", or "signal: killed" for a child ended by a signal
  // (with " (core dumped)" when it left a core).
  std::string statusText() const;
};

// The program a bare name stands for: the first executable regular file of
// that name in an absolute directory of searchPath (colon-separated). Empty
// and relative entries are skipped: they mean the current directory, which is
// often the repository being read, and its files must never run as our tools.
// Fails with "NAME not found in PATH".
Result<std::string> findProgram(std::string_view name, std::string_view searchPath);

// PATH, or the system's default search path when PATH is unset.
std::string programSearchPath();

// argv[0] is run as it is when it holds a "/", else found by findProgram in
// programSearchPath(). Fails only when the program cannot be started; a child
// that exits non-zero is a success here with its status in the output.
Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});

}  // namespace kbpush::base
