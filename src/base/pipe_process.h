// A long-lived child program that we talk to through pipes: we write to its
// standard input and read its standard output while it runs. Started with an
// argument vector (never a shell); its errors go to /dev/null, since whoever
// needs git's own words asks again through runProcess.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace kbpush::base {

enum class ChildInput { kPipe, kNone };

class PipeProcess {
 public:
  // argv[0] must be a path to the program (with a "/"): the caller decides
  // which program runs, the PATH search is not repeated here.
  static Result<PipeProcess> start(const std::vector<std::string>& argv, ChildInput input,
                                   const ProcessOptions& options = {});

  PipeProcess(PipeProcess&& other) noexcept;
  PipeProcess& operator=(PipeProcess&&) = delete;
  PipeProcess(const PipeProcess&) = delete;
  PipeProcess& operator=(const PipeProcess&) = delete;
  // Closes both pipes and reaps the child. A child that no longer reads or
  // whose output nobody reads sees its pipes closed and ends by itself.
  ~PipeProcess();

  // Writes all of data to the child's input. A child that has gone away is
  // an error here, never a SIGPIPE that would end us.
  Status write(std::string_view data);
  // Reads what is there, up to capacity bytes; 0 at the end of the output.
  Result<std::size_t> read(char* buffer, std::size_t capacity);

  // Sends a signal unless the child has been reaped, so the number can never
  // name a process that is not ours.
  void signal(int signalNumber);
  // Closes our ends and waits for the child; idempotent.
  ProcessOutput wait();

 private:
  PipeProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  void closePipes();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  ProcessOutput status_;
};

}  // namespace kbpush::base
