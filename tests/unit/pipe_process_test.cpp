// The long-lived child processes of the local source: talking to them, and
// what happens when they go away first.
#include "base/pipe_process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace kbpush::base {
namespace {

std::string readAll(PipeProcess& child) {
  std::string out;
  char buffer[256];
  while (auto got = child.read(buffer, sizeof buffer)) {
    if (*got == 0) {
      break;
    }
    out.append(buffer, *got);
  }
  return out;
}

TEST(PipeProcess, AChildThatHasGoneIsAnErrorToWriteToNotTheEndOfUs) {
  auto child = PipeProcess::start({"/bin/sh", "-c", R"(read line; echo "got $line"; exit 3)"},
                                  ChildInput::kPipe);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->write("hello\n"));
  EXPECT_EQ(readAll(*child), "got hello\n");
  // More than a pipe holds, so the write waits for the child to be gone.
  EXPECT_FALSE(child->write(std::string(1 << 20, 'x')));
  EXPECT_EQ(child->wait().exitCode, 3);
  EXPECT_EQ(child->wait().exitCode, 3);
}

TEST(PipeProcess, SignalsReachOnlyAChildNotYetReaped) {
  auto child = PipeProcess::start({"/bin/sleep", "60"}, ChildInput::kNone);
  ASSERT_TRUE(child) << child.error().message();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait().termSignal, SIGTERM);
  child->signal(SIGTERM);  // its number may be someone else's by now
  EXPECT_EQ(readAll(*child), "");

  EXPECT_FALSE(PipeProcess::start({"sleep", "1"}, ChildInput::kNone));
  auto missing = PipeProcess::start({"/no/such/program"}, ChildInput::kNone);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace kbpush::base
