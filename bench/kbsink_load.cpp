// Measures kbsink under load, on this machine: peak memory storing one large
// document, the latency of a plain request while many clients are slow or
// idle, the time to stop on SIGTERM with such clients connected, and the
// time to store a small document over a kept-alive connection.
//   kbsink_load KBSINK_BINARY WORK_DIR [LARGE_MIB]
// Built and run by bench/kbsink_load.sh; not part of the test suite.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// std::exit does not destroy local objects, so a Sink whose drain thread is still running does not
// bring std::terminate down on the way out.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kbsink_load: %s\n", what.c_str());
  std::exit(1);
}

// A kbsink started by this program, its log read (and dropped) on a thread
// so that it never blocks on a full pipe.
struct Sink {
  pid_t pid = -1;
  int port = 0;
  // Must be joined before the Sink is destroyed, which stop() does; destroying a joinable
  // std::thread terminates the program.
  std::thread drain;
};

// Port 0 lets the kernel pick a free port, and the first line kbsink prints tells which. Waiting
// for that line also means that the port is known before a client connects.
void start(Sink& sink, const std::string& binary, const std::vector<std::string>& extra) {
  int out[2];
  if (pipe(out) != 0) {
    die("pipe failed");
  }
  sink.pid = fork();
  if (sink.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // argv holds pointers into these strings, so args must be complete before the first pointer is
    // taken and must live until execv.
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; the parent then reads an empty line and reports that kbsink did not start.
    _exit(127);
  }
  // The parent has to drop its own write end: with it open, reads would not see the end of the
  // pipe once kbsink exits, and the join in stop() would hang.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  // The port follows the last colon, so a line ending in ":40123" gives 40123 whatever colons come
  // before.
  const auto colon = line.rfind(':');
  if (line.rfind("kbsink listening on ", 0) != 0 || colon == std::string::npos) {
    die("kbsink did not start: " + line);
  }
  sink.port = std::stoi(line.substr(colon + 1));
  sink.drain = std::thread([fd = out[0]] {
    char buffer[65536];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
    close(fd);
  });
}

// Milliseconds from SIGTERM to the process having exited.
double stop(Sink& sink) {
  const auto start = Clock::now();
  kill(sink.pid, SIGTERM);
  int status = 0;
  waitpid(sink.pid, &status, 0);
  // Taken before the join, so that the drain thread's last reads are not counted. The join itself
  // ends because the exit of kbsink closed the pipe's write end.
  const double ms = msSince(start);
  sink.drain.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("kbsink did not exit cleanly");
  }
  return ms;
}

// A /proc/PID/status field in KiB (VmHWM is the peak resident set).
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole field name match. stol skips the blanks before the number and
    // stops at the unit; a missing field or a process already gone gives -1.
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// CPU time the process has used (user and system), in milliseconds. The
// machine may be busy with other work: this says what kbsink itself spent.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name, in parentheses, may itself hold blanks or parentheses, so counting starts
  // after the last one. Skipping it and the blank makes the first token field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are the user and system time in clock ticks. At 100 ticks a second, 7 ticks
    // become 70 ms, so short spans show up coarsely.
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    die("cannot connect");
  }
  // Without no-delay the figures would time delayed ACKs, not kbsink.
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    die("cannot set TCP_NODELAY");
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of SIGPIPE.
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      die("send failed");
    }
    at += static_cast<size_t>(n);
  }
}

// The status of the next reply, its body read and dropped.
int readReply(int fd, std::string& pending) {
  size_t end;
  char buffer[65536];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      die("connection ended before a reply");
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
  size_t length = 0;
  // The name is matched in this exact case and counts only inside the head. Without it the body is
  // taken as empty. 16 is the length of the name with its colon and blank.
  if (const auto at = pending.find("Content-Length: "); at != std::string::npos && at < end) {
    length = std::stoul(pending.substr(at + 16));
  }
  while (pending.size() < end + 4 + length) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      die("connection ended inside a reply");
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
  // In "HTTP/1.1 201 Created" the three digits start at offset 9.
  const int status = std::stoi(pending.substr(9, 3));
  pending.erase(0, end + 4 + length);
  return status;
}

std::string postHead(size_t length) {
  return "POST /api/v2/documents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Stops inside the open content string: the caller adds base64, which needs no JSON escaping, then
// a quote and a brace. sourceUri goes in unescaped, so it must hold no quotes or backslashes.
std::string documentPrefix(const std::string& sourceUri) {
  return R"({"subunitId":"bench","sourceUri":")" + sourceUri +
         R"(","title":"t","mediaType":"application/octet-stream",)"
         R"("lastUpdateTime":"2024-01-01T00:00:00Z","content":")";
}

// Padding is written at the end of a call, so text built over several calls is one valid base64
// string only if n is a multiple of 3 in all but the last.
void appendBase64(std::string& out, const unsigned char* in, size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < n; i += 3) {
    // Three bytes form 24 bits, cut into four digits; absent bytes count as zero and their digits
    // become '='. A lone 'k' gives "aw==".
    const uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < n ? uint32_t{in[i + 1]} << 8 : 0) |
                       (i + 2 < n ? in[i + 2] : 0);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? alphabet[v & 63] : '=';
  }
}

// One document of `bytes` pseudo-random bytes, its body generated as it is
// sent so that this program's own memory stays small.
void largeDocument(const std::string& binary, const std::string& db, size_t bytes) {
  Sink sink;
  start(sink, binary, {"--db", db});
  const long idle = statusKiB(sink.pid, "VmRSS");
  const std::string prefix = documentPrefix("large.bin");
  const std::string suffix = "\"}";
  // Rounded up to whole groups, so 4 bytes make 8 digits. It goes into Content-Length before any
  // content exists, so it must equal what the loop below sends.
  const size_t encoded = (bytes + 2) / 3 * 4;
  const int fd = connectTo(sink.port);
  const auto begin = Clock::now();
  sendAll(fd, postHead(prefix.size() + encoded + suffix.size()) + prefix);
  // 196608 bytes, a multiple of 3, so that only the last chunk can end in padding.
  std::vector<unsigned char> chunk(3 << 16);
  // Must not be zero, as xorshift would then produce zeros for ever. The fixed start gives the
  // same document on each run.
  uint64_t x = 88172645463325252ull;
  std::string text;
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    const size_t n = std::min(chunk.size(), bytes - sent);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      chunk[i] = static_cast<unsigned char>(x);
    }
    text.clear();
    appendBase64(text, chunk.data(), n);
    sendAll(fd, text);
  }
  sendAll(fd, suffix);
  std::string pending;
  const int status = readReply(fd, pending);
  const double ms = msSince(begin);
  // Read before stop(), since the process's /proc entry is gone once it has been waited for.
  const long peak = statusKiB(sink.pid, "VmHWM");
  close(fd);
  stop(sink);
  std::printf(
      "large document, %zu MiB content (%.1f MiB body), --db %s: %d in %.0f ms; "
      "peak RSS %.1f MiB (%.2f x content, %.1f MiB at idle)\n",
      bytes >> 20, (prefix.size() + encoded + suffix.size()) / 1048576.0, db.c_str(), status, ms,
      peak / 1024.0, peak * 1024.0 / static_cast<double>(bytes), idle / 1024.0);
}

struct Latencies {
  double median, p99, max;
};

// Each request on a new connection, as a client that just arrived.
Latencies plainRequests(int port, int count) {
  const std::string request = "GET /api/v1/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    const int fd = connectTo(port);
    sendAll(fd, request);
    std::string pending;
    if (readReply(fd, pending) != 200) {
      die("plain request failed");
    }
    ms.push_back(msSince(begin));
    close(fd);
  }
  std::sort(ms.begin(), ms.end());
  // With 200 requests these are the sorted entries 100, 198 and 199. count must be above zero, or
  // there is no entry to take.
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// Clients that hold a connection: half say nothing, half send a request head
// one byte every 500 ms; one more sends part of a body and stops.
class HostileClients {
 public:
  HostileClients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      fds_.push_back(connectTo(port));
    }
    const int stalled = connectTo(port);
    // The head promises 1000 body bytes and 16 follow, so kbsink is left waiting for the rest.
    sendAll(stalled, postHead(1000) + R"({"subunitId":"x")");
    fds_.push_back(stalled);
    // Started after the last push_back, because the thread reads fds_ without a lock. It serves
    // the odd indexes; the even ones stay silent.
    trickler_ = std::thread([this, count] {
      const std::string head = "GET /api/v1/accounts HTTP/1.1\r\nX-Slow: ";
      for (size_t at = 0; !done_; ++at) {
        for (int i = 1; i < count; i += 2) {
          // Once the head text is used up, more 'a's lengthen the X-Slow value, so the request
          // head does not end.
          const char c = at < head.size() ? head[at] : 'a';
          // The result is ignored because kbsink may have dropped the connection; MSG_DONTWAIT
          // keeps one full socket from holding up the others.
          send(fds_[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        // The 500 ms are slept in 50 short steps, so the destructor waits about 10 ms rather than
        // half a second.
        for (int slept = 0; slept < 50 && !done_; ++slept) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  ~HostileClients() {
    done_ = true;
    // Joined before the descriptors are closed, as the thread still sends on them.
    trickler_.join();
    for (int fd : fds_) {
      close(fd);
    }
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::thread trickler_;
};

void slowClients(const std::string& binary) {
  Sink sink;
  start(sink, binary, {});
  const Latencies quiet = plainRequests(sink.port, 200);
  std::printf("plain request, no other clients: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              quiet.median, quiet.p99, quiet.max);
  HostileClients hostile(sink.port, 100);
  // Let every hostile connection be accepted and start its request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const Latencies busy = plainRequests(sink.port, 200);
  std::printf(
      "plain request, 100 slow or idle clients connected: median %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      busy.median, busy.p99, busy.max);
  // hostile is still in scope here and closes its connections only when the function returns,
  // after the exit has been timed.
  std::printf("SIGTERM to exit, those clients still connected: %.1f ms\n", stop(sink));
}

void keptAlive(const std::string& binary, const std::string& db, int count) {
  Sink sink;
  start(sink, binary,
        db.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--db", db});
  std::vector<unsigned char> bytes(1024, 'k');
  std::string content;
  appendBase64(content, bytes.data(), bytes.size());
  const int fd = connectTo(sink.port);
  std::string pending;
  // Taken after start, so that kbsink's own start-up is left out of the difference.
  const double cpuBefore = cpuMs(sink.pid);
  const auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string body = documentPrefix("file" + std::to_string(i) + ".txt") + content + "\"}";
    sendAll(fd, postHead(body.size()) + body);
    if (readReply(fd, pending) != 201) {
      die("upload failed");
    }
  }
  const double ms = msSince(begin);
  const double cpu = cpuMs(sink.pid) - cpuBefore;
  close(fd);
  stop(sink);
  std::printf(
      "%d documents of 1 KiB on one kept-alive connection, --db %s: %.1f us a document "
      "(round trip), kbsink's CPU %.1f us a document\n",
      count, db.empty() ? ":memory:" : db.c_str(), ms * 1000 / count, cpu * 1000 / count);
}

// Documents of 1 KiB from `clients` kept-alive connections at once for
// `seconds`: documents a second, and the CPU the server process spent on
// each. Measures any server on loopback, so that kbsink stands beside a
// plain sink that stores nothing.
void throughput(const std::string& name, int port, pid_t pid, int clients, int seconds) {
  std::vector<unsigned char> bytes(1024, 'k');
  std::string content;
  appendBase64(content, bytes.data(), bytes.size());
  std::atomic<bool> done{false};
  std::atomic<long> stored{0};
  std::vector<std::thread> threads;
  const double cpuBefore = cpuMs(pid);
  const auto begin = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connectTo(port);
      std::string pending;
      for (long i = 0; !done; ++i) {
        const std::string body =
            documentPrefix("c" + std::to_string(c) + "/file" + std::to_string(i) + ".txt") +
            content + "\"}";
        sendAll(fd, postHead(body.size()) + body);
        if (readReply(fd, pending) != 201) {
          die("upload failed");
        }
        ++stored;
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  done = true;
  for (auto& thread : threads) {
    thread.join();
  }
  const double ms = msSince(begin);
  const double cpu = cpuMs(pid) - cpuBefore;
  std::printf(
      "%s: %d connections uploading 1 KiB documents: %.0f documents/s, server CPU %.1f us a "
      "document\n",
      name.c_str(), clients, static_cast<double>(stored) * 1000 / ms,
      cpu * 1000 / static_cast<double>(stored));
}

void sinkThroughput(const std::string& binary, const std::string& db, int clients) {
  Sink sink;
  start(sink, binary,
        db.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--db", db});
  throughput("kbsink --db " + (db.empty() ? std::string(":memory:") : db), sink.port, sink.pid,
             clients, 3);
  stop(sink);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && std::string(argv[1]) == "--other") {
    // Another server already running: --other NAME PORT PID.
    throughput(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), 4, 3);
    return 0;
  }
  if (argc < 3) {
    die("usage: kbsink_load KBSINK_BINARY WORK_DIR [LARGE_MIB] | --other NAME PORT PID");
  }
  const std::string binary = argv[1];
  const std::string work = argv[2];
  const size_t largeMiB = argc > 3 ? std::stoul(argv[3]) : 200;
  std::printf("%u cores\n", std::thread::hardware_concurrency());
  keptAlive(binary, "", 5000);
  keptAlive(binary, work + "/kept.db", 5000);
  sinkThroughput(binary, "", 4);
  sinkThroughput(binary, work + "/throughput.db", 4);
  slowClients(binary);
  largeDocument(binary, work + "/large.db", largeMiB << 20);
  largeDocument(binary, ":memory:", largeMiB << 20);
}
