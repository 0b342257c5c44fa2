// The built kbsink as a process: SIGTERM or SIGINT ends it at once whatever
// its clients are doing, every acknowledged document is in its database file
// afterwards, and --max-body is read and checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"

namespace kbpush::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// kbsink on a free loopback port, its standard output collected.
class SinkProcess {
 public:
  // Starts kbsink and returns once its first line has told the port. When that fails, the test is
  // marked as failed and the port stays 0.
  explicit SinkProcess(const std::vector<std::string>& extraArgs) {
    int out[2];
    if (pipe(out) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    // Port 0 lets the system choose a free one, which is then read from kbsink's output.
    std::vector<std::string> args = {KBSINK_BINARY, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& arg : args) {
        // The pointers lead into `args`, which must stay unchanged until execv; the null pointer
        // added below ends the list as execv requires.
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
      // child copied from the test program.
      _exit(127);
    }
    // With this write end left open in the parent, read would never report the end of the output,
    // and joining the reader would hang.
    close(out[1]);
    // `fd` is copied because `out` is gone when the constructor returns, while the thread reads on
    // until kbsink ends.
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mutex_);
      // Wakes the constructor also when kbsink ended without printing a line, instead of leaving
      // it to wait the full 30 s.
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // Waits for the newline, not just for some text: a read may end within the line, and "...:40"
    // of "...:40123" would give a wrong port.
    changed_.wait_for(lock, 30s, [this] { return ended_ || output_.find('\n') != output_.npos; });
    const std::string prefix = "kbsink listening on http://127.0.0.1:";
    // rfind with position 0 looks at the very start only, so this asks whether the output begins
    // with the prefix.
    if (output_.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "kbsink did not start: " << output_;
      return;
    }
    // stoi stops at the first character that is no digit: "40123\n" gives 40123.
    port_ = std::stoi(output_.substr(prefix.size()));
  }

  ~SinkProcess() {
    // After stopWith has reaped the process, its number may belong to another one, so it is not
    // signalled again. The test for > 0 matters too: kill with -1 would reach every process the
    // user may signal.
    if (pid_ > 0 && !exitStatus_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Comes after the kill, which closes the pipe's write end and so lets the reader finish. After
    // stopWith the thread is joined already.
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  int port() const { return port_; }

  // The exit status, or nullopt when the process was still running `bound`
  // after the signal.
  std::optional<int> stopWith(int signal, std::chrono::seconds bound) {
    // waitpid has no time limit, but a pidfd becomes readable when its process ends, so poll can
    // wait for that with a bound.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, signal);
    pollfd exited{pidfd, POLLIN, 0};
    const bool ended =
        poll(&exited, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) == 1;
    close(pidfd);
    // `exitStatus_` stays empty here, so the destructor still kills and reaps the process.
    if (!ended) {
      return std::nullopt;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // Death by a signal gives 128 plus its number, 143 for SIGTERM (15). A result of 0 thus shows
    // that kbsink handled the signal and exited by itself.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once the reader has finished, output() holds all that kbsink printed.
    reader_.join();
    return exitStatus_;
  }

  // Returns a copy made under the lock, as the reader may be appending; before stopWith it may
  // lack the latest lines.
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exitStatus_;
  std::thread reader_;
  // Guards `output_` and `ended_`, which the reader thread writes.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

// A connection that sends `bytes` and then nothing more.
class StalledClient {
 public:
  // The constructor returns with the connection made and `bytes` handed to the system, so the
  // client is stalled from then on.
  StalledClient(int port, const std::string& bytes) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  ~StalledClient() { close(fd_); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

 private:
  int fd_;
};

std::string documentJson(const std::string& sourceUri) {
  return nlohmann::json{{"subunitId", "demo"},
                        {"sourceUri", sourceUri},
                        {"title", sourceUri},
                        {"mediaType", "text/plain"},
                        {"lastUpdateTime", "2024-05-01T10:20:30Z"},
                        {"content", "YWJj"}}
      .dump();
}

TEST(KbsinkProcessTest, StopsOnASignalWhateverItsClientsDo) {
  TempDir dir;
  const std::string db = dir.str() + "/sink.db";
  for (const auto& [signal, sourceUri] :
       std::vector<std::pair<int, std::string>>{{SIGTERM, "term.txt"}, {SIGINT, "int.txt"}}) {
    // Each round has a process of its own, which ends before the next one opens the same database.
    SinkProcess sink({"--db", db});
    ASSERT_GT(sink.port(), 0);
    httplib::Client client("127.0.0.1", sink.port());
    auto posted = client.Post("/api/v2/documents", documentJson(sourceUri), "application/json");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 201);

    std::vector<std::unique_ptr<StalledClient>> stalled;
    for (int i = 0; i < 30; ++i) {
      stalled.push_back(std::make_unique<StalledClient>(sink.port(), ""));
      stalled.push_back(std::make_unique<StalledClient>(sink.port(), "GET /api/v1/acc"));
    }
    stalled.push_back(std::make_unique<StalledClient>(
        sink.port(),
        "POST /api/v2/documents HTTP/1.1\r\nContent-Length: 500\r\n\r\n{\"subunitId\":"));

    // kbsink's own timeouts are seconds long: ending within the bound means
    // it did not wait for these clients.
    EXPECT_EQ(sink.stopWith(signal, 4s), 0);
    // Checked after the stop, when the output is complete, so a log line still held back at the
    // signal would be missed here.
    EXPECT_THAT(sink.output(), HasSubstr("POST /api/v2/documents 201 \"" + sourceUri + "\"\n"));
  }

  SinkProcess reopened({"--db", db});
  auto listed = httplib::Client("127.0.0.1", reopened.port()).Get("/api/v2/documents");
  ASSERT_TRUE(listed);
  const auto documents = nlohmann::json::parse(listed->body);
  // One document from each round: the file has kept what was stored before SIGTERM and before
  // SIGINT.
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0]["sourceUri"], "int.txt");
  EXPECT_EQ(documents[1]["sourceUri"], "term.txt");
  EXPECT_EQ(reopened.stopWith(SIGTERM, 4s), 0);
}

TEST(KbsinkProcessTest, ReadsAndChecksMaxBody) {
  const struct {
    std::string value;
    std::string error;
  } bad[] = {
      {"2x", "kbsink: --max-body: invalid size: \"2x\"\n"},
      {"0", "kbsink: --max-body: must be between 1 and 1G, got 0\n"},
      {"2G", "kbsink: --max-body: must be between 1 and 1G, got 2G\n"},
  };
  for (const auto& c : bad) {
    // These runs end by themselves with status 2, so they need no SinkProcess.
    const RunResult run = runBinary(KBSINK_BINARY, {"--max-body", c.value});
    EXPECT_EQ(run.exitCode, 2) << c.value;
    EXPECT_EQ(run.err, c.error + "Run 'kbsink --help' for usage.\n");
  }
  EXPECT_THAT(runBinary(KBSINK_BINARY, {"--help"}).out, HasSubstr("--max-body SIZE"));

  SinkProcess sink({"--max-body=1K"});
  httplib::Client client("127.0.0.1", sink.port());
  const std::string small = documentJson("small.txt");
  const std::string large = documentJson(std::string(1100, 'x'));
  EXPECT_EQ(client.Post("/api/v2/documents", small, "application/json")->status, 201);
  // 413 is HTTP's answer to a body that is too large; the stop below still has to end with status
  // 0 after such a refusal.
  EXPECT_EQ(client.Post("/api/v2/documents", large, "application/json")->status, 413);
  EXPECT_EQ(sink.stopWith(SIGTERM, 4s), 0);
}

}  // namespace
}  // namespace kbpush::e2e
