#include "base/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/pipe_process.h"
#include "base/system_error.h"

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
      {{"kbpush-no-such-program", "arg"}, "kbpush-no-such-program not found in PATH"},
      {{"/nonexistent/kbpush-tool"},
       "cannot start /nonexistent/kbpush-tool: no such file or directory"},
      {{}, "no program to run"},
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

// The collecting and the streaming form start their children alike.
enum class Form { kCollecting, kStreaming };

Result<std::string> outputIn(Form form, const std::vector<std::string>& argv,
                             const ProcessOptions& options = {}) {
  if (form == Form::kCollecting) {
    auto result = runProcess(argv, options);
    if (!result) {
      return std::unexpected(result.error());
    }
    return result->out;
  }
  auto child = PipeProcess::start(argv, ChildInput::kPipe, options);
  if (!child) {
    return std::unexpected(child.error());
  }
  std::string out;
  char buffer[256];
  while (auto got = child->read(buffer, sizeof buffer)) {
    if (*got == 0) {
      break;
    }
    out.append(buffer, *got);
  }
  return out;
}

TEST(ChildStartTest, BothFormsMergeTheEnvironmentAlike) {
  ::setenv("KBPUSH_TEST_KEPT", "kept", 1);
  ::setenv("KBPUSH_TEST_OVER", "old", 1);
  ::unsetenv("KBPUSH_TEST_NEW");
  const ProcessOptions options{.extraEnv = {{"KBPUSH_TEST_OVER", "first"},
                                            {"KBPUSH_TEST_NEW", "added"},
                                            {"KBPUSH_TEST_OVER", "new"}}};
  // env lists each name once: a name given twice must not reach the child
  // twice, where getenv and a listing of the environment would disagree.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      R"(printf '%s|%s|%s|' "$KBPUSH_TEST_KEPT" "$KBPUSH_TEST_OVER" "$KBPUSH_TEST_NEW"; )"
      R"(env | grep -c '^KBPUSH_TEST_OVER=')"};
  for (const Form form : {Form::kCollecting, Form::kStreaming}) {
    auto out = outputIn(form, argv, options);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "kept|new|added|1\n") << static_cast<int>(form);
  }
  ::unsetenv("KBPUSH_TEST_KEPT");
  ::unsetenv("KBPUSH_TEST_OVER");
}

TEST(ChildStartTest, BothFormsGiveTheChildOnlyItsThreeStandardDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 100), 100);
  // The shell's own descriptors, listed by ls in a child of it (the ":"
  // keeps the shell from running ls in its own place).
  const std::vector<std::string> argv = {"/bin/sh", "-c", "ls /proc/$$/fd; :"};
  for (const Form form : {Form::kCollecting, Form::kStreaming}) {
    auto out = outputIn(form, argv);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "0\n1\n2\n") << static_cast<int>(form);
  }
  ::close(100);
  ::close(fd);
}

TEST(ChildStartTest, BothFormsWordAFailedStartAlike) {
  struct Case {
    std::string program;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/kbpush-tool",
       "cannot start /nonexistent/kbpush-tool: no such file or directory"},
      {"/dev/null", "cannot start /dev/null: permission denied"},
  };
  for (const auto& c : cases) {
    for (const Form form : {Form::kCollecting, Form::kStreaming}) {
      auto out = outputIn(form, {c.program});
      ASSERT_FALSE(out.has_value()) << *out;
      EXPECT_EQ(out.error().message(), c.message) << static_cast<int>(form);
    }
  }
}

// Every system error reads alike, whatever the call and whatever the thread.
TEST(SystemErrorTest, NamesTheCallAndTheReasonInLowerCase) {
  EXPECT_EQ(systemError("write to child", EPIPE).message(), "write to child: broken pipe");
  EXPECT_EQ(systemError("getwd", ENOENT).message(), "getwd: no such file or directory");
  EXPECT_EQ(systemError("read", 99999).message(), "read: unknown error 99999");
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

TEST(RunProcessTest, OutputTooLargeForMemoryIsAnErrorAndTheChildIsStillWaitedFor) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit here leaves";
#endif
  // In a child of the test, so the address-space limit stays there: an
  // endless output then runs out of memory, and afterwards the producer must
  // have been reaped (no child left to wait for).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256u << 20);
    const rlimit addressSpace{limit, limit};
    int code = ::setrlimit(RLIMIT_AS, &addressSpace) == 0 ? 0 : 1;
    try {
      auto result = runProcess({"cat", "/dev/zero"});
      if (result || !result.error().message().ends_with("cat does not fit in memory")) {
        code |= 2;
      }
    } catch (...) {
      code |= 4;
    }
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) {
      code |= 8;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: no limit, 2: no error or another one, 4: it threw, 8: not reaped.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A scratch directory holding an executable "tool" at its top and in bin/, a
// "tool" without the execute bit in noexec/ and a directory "tool" in dir/;
// the test runs with it as the current directory, where a relative PATH entry
// would find a tool.
class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kbpush-find-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    writeTool(root_ / "tool", 0755);
    writeTool(root_ / "bin" / "tool", 0755);
    writeTool(root_ / "noexec" / "tool", 0644);
    std::filesystem::create_directories(root_ / "dir" / "tool");
    ::chmod((root_ / "dir" / "tool").c_str(), 0755);
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    std::filesystem::current_path(previousDir_);
    std::filesystem::remove_all(root_);
  }

  static void writeTool(const std::filesystem::path& path, int mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho planted\n";
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }

  std::string in(const char* dir) const { return (root_ / dir).string(); }

  std::filesystem::path root_;
  std::filesystem::path previousDir_;
};

TEST_F(FindProgramTest, SearchesOnlyAbsoluteDirectoriesForAnExecutableFile) {
  struct Case {
    std::string searchPath;
    std::string found;  // empty: not found
  };
  const std::vector<Case> cases = {
      {in("noexec") + ":" + in("dir") + ":" + in("bin"), in("bin") + "/tool"},
      {in("bin") + "/", in("bin") + "/tool"},
      {":" + in("bin"), in("bin") + "/tool"},
      {"", ""},
      {":", ""},
      {".", ""},
      {"bin:./bin::" + in("noexec"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.searchPath);
    auto found = findProgram("tool", c.searchPath);
    if (c.found.empty()) {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().message(), "tool not found in PATH");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, c.found);
    }
  }
}

TEST_F(FindProgramTest, RunProcessNeverStartsAProgramOfTheCurrentDirectory) {
  const std::string saved = programSearchPath();
  ::setenv("PATH", (":.:bin:" + in("noexec")).c_str(), 1);
  auto result = runProcess({"tool"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(result.has_value()) << result->out;
  EXPECT_EQ(result.error().message(), "tool not found in PATH");
}

}  // namespace
}  // namespace kbpush::base
