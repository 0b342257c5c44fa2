// Runs a program with an argument vector (never a shell), empty standard
// input, and captures its output. Always waits for the child.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kbpush::base {

struct ProcessOptions {
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> extraEnv{};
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

// argv[0] is looked up through PATH. Fails only when the program cannot be
// started (exec: "name": executable file not found in $PATH, ...); a child
// that exits non-zero is a success here with its status in the output.
Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});

}  // namespace kbpush::base
