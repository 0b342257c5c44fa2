#include "base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kbpush::base {
namespace {

std::vector<std::string> shell(const std::string& script) {
  return {"sh", "-c", script};
}

TEST(RunProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    int exitCode;
    int termSignal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", 0, 9, "signal: killed"},
      {"kill -TERM $$", 0, 15, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = runProcess(shell(c.script));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->exitCode, c.exitCode);
    EXPECT_EQ(result->termSignal, c.termSignal);
    EXPECT_EQ(result->statusText(), c.text);
    EXPECT_EQ(result->succeeded(), c.text == "exit status 0");
  }
}

TEST(RunProcessTest, KeepsOutputApartAndInterleavesBothInCombined) {
  // Before switching streams the child waits until its last write has been
  // read (FIONREAD, 0x541B on Linux, on its own pipe), so the order in which
  // the runner sees the chunks is fixed without any sleeping.
  const std::string script = R"(
    $| = 1;
    sub drained {
      my ($fh) = @_;
      my $until = time + 10;
      while (time < $until) {
        my $n = pack("L", 0);
        ioctl($fh, 0x541B, $n) or return;
        return if unpack("L", $n) == 0;
      }
    }
    print STDOUT "a\n"; drained(*STDOUT);
    print STDERR "b\n"; drained(*STDERR);
    print STDOUT "c\n";
  )";
  auto result = runProcess({"perl", "-e", script});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->out, "a\nc\n");
  EXPECT_EQ(result->combined(), "a\nb\nc\n");
  EXPECT_TRUE(result->succeeded());
}

TEST(RunProcessTest, StartFailuresNameTheProgram) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"kbpush-no-such-program", "arg"},
       R"(exec: "kbpush-no-such-program": executable file not found in $PATH)"},
      {{"/nonexistent/kbpush-tool"},
       "fork/exec /nonexistent/kbpush-tool: no such file or directory"},
      {{}, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = runProcess(c.argv);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(RunProcessTest, StandardInputIsEmpty) {
  auto result = runProcess({"cat"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->combined(), "");
  EXPECT_TRUE(result->succeeded());
}

TEST(RunProcessTest, ExtraEnvironmentReachesOnlyTheChild) {
  ::setenv("KBPUSH_TEST_KEPT", "kept", 1);
  ::setenv("KBPUSH_TEST_OVER", "old", 1);
  ::unsetenv("KBPUSH_TEST_NEW");
  auto result = runProcess(shell(R"(printf '%s|%s|%s' "$KBPUSH_TEST_KEPT" "$KBPUSH_TEST_OVER" )"
                                 R"("$KBPUSH_TEST_NEW")"),
                           {.extraEnv = {{"KBPUSH_TEST_OVER", "first"},
                                         {"KBPUSH_TEST_NEW", "added"},
                                         {"KBPUSH_TEST_OVER", "new"}}});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->out, "kept|new|added");
  EXPECT_STREQ(std::getenv("KBPUSH_TEST_OVER"), "old");
  EXPECT_EQ(std::getenv("KBPUSH_TEST_NEW"), nullptr);
  ::unsetenv("KBPUSH_TEST_KEPT");
  ::unsetenv("KBPUSH_TEST_OVER");
}

TEST(RunProcessTest, DescriptorsOfTheParentDoNotLeakIntoTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 100), 100);
  auto result = runProcess(shell("test -e /proc/self/fd/100 && echo leaked"));
  ::close(100);
  ::close(fd);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->out, "");
}

TEST(RunProcessTest, LargeOutputOnBothStreamsIsReadWhole) {
  // Errors first: a runner that drains stdout before stderr would hang here.
  auto result =
      runProcess(shell("head -c 10000000 /dev/zero >&2; head -c 20000000 /dev/zero; echo end >&2"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->out.size(), 20000000u);
  EXPECT_TRUE(std::ranges::all_of(result->out, [](char c) { return c == '\0'; }));
  EXPECT_EQ(result->combined().size(), 30000004u);
  EXPECT_TRUE(result->combined().ends_with("end\n"));
}

}  // namespace
}  // namespace kbpush::base
