// A child program and the pipes we talk to it through: we write to its
// standard input and read its output while it runs. Started with an argument
// vector (never a shell); this is the one place a child is started, and
// runProcess collects through it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace kbpush::base {

enum class ChildInput { kPipe, kNone };
// kDiscard sends the child's errors to /dev/null: whoever streams git's
// output and needs its own words asks again through runProcess.
enum class ChildErrors { kPipe, kDiscard };

// A started child, waited for exactly once: by wait(), or else when the
// handle goes, so no child is ever left a zombie.
class ChildHandle {
 public:
  ChildHandle() = default;
  explicit ChildHandle(pid_t pid) : pid_(pid) {}
  ChildHandle(ChildHandle&& other) noexcept;
  ChildHandle& operator=(ChildHandle&&) = delete;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle() { wait(); }

  // Sends a signal unless the child has been reaped, so the number can never
  // name a process that is not ours.
  void signal(int signalNumber);
  // How the child ended, in the status fields; idempotent. When the status
  // cannot be had (someone set SIGCHLD to be ignored and the kernel reaped
  // it) the exit code is -1, so it never passes for a success, and
  // waitError() holds the errno value.
  const ProcessOutput& wait();
  int waitError() const { return waitError_; }
  // -1 once reaped.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;  // -1 once reaped, or when there was no child
  ProcessOutput status_;
  int waitError_ = 0;
};

class PipeProcess {
 public:
  // argv[0] must be a path to the program (with a "/"): the caller decides
  // which program runs, the PATH search is not repeated here. The child's
  // errors go to /dev/null.
  static Result<PipeProcess> start(const std::vector<std::string>& argv, ChildInput input,
                                   const ProcessOptions& options = {});
  // program is the file that runs; argv is what it sees as its arguments,
  // its own name first. Fails with "cannot start PROGRAM: reason".
  static Result<PipeProcess> start(const std::string& program, const std::vector<std::string>& argv,
                                   ChildInput input, ChildErrors errors,
                                   const ProcessOptions& options);

  PipeProcess(PipeProcess&&) noexcept = default;
  PipeProcess& operator=(PipeProcess&&) = delete;
  PipeProcess(const PipeProcess&) = delete;
  PipeProcess& operator=(const PipeProcess&) = delete;
  // Closes the pipes, then reaps the child (the members' order does it). A
  // child that no longer reads or whose output nobody reads sees its pipes
  // closed and ends by itself.
  ~PipeProcess() = default;

  // Writes all of data to the child's input. A child that has gone away is
  // an error here, never a SIGPIPE that would end us.
  Status write(std::string_view data);
  // Ends the child's input: a child that reads it to its end goes on.
  void closeInput() { input_.reset(); }
  // Reads the output, up to capacity bytes; 0 at its end.
  Result<std::size_t> read(char* buffer, std::size_t capacity);

  // Bytes of the output or of the errors (ChildErrors::kPipe), whichever
  // has some: both pipes are polled, so neither can fill up and stall the
  // child. A size of 0 once both have ended.
  struct Chunk {
    bool fromErr = false;
    std::size_t size = 0;
  };
  Result<Chunk> readEither(char* buffer, std::size_t capacity);

  void signal(int signalNumber) { child_.signal(signalNumber); }
  pid_t pid() const { return child_.pid(); }
  // Closes our ends and waits for the child; idempotent.
  ProcessOutput wait();
  // After wait(): fails with "wait for PROGRAM: reason" when it could not
  // learn how the child ended.
  Status waited() const;

 private:
  PipeProcess(std::string program, pid_t pid, UniqueFd input, UniqueFd output, UniqueFd errors);
  void closePipes();

  std::string program_;
  // Before the pipes, so that it goes after them: the child is reaped only
  // once its pipes are closed.
  ChildHandle child_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
  // readEither's place between calls: the streams that have ended, and the
  // readiness the last poll reported, served output first.
  std::array<bool, 2> ended_{};
  std::array<short, 2> ready_{};
  std::size_t serveAt_ = 2;
};

}  // namespace kbpush::base
