// kbsink: a local stand-in for the Knowledge API, for trying kbpush and for
// pipelines without an account. Parses the command line, opens the store,
// serves on loopback until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "kbpush/build_info.h"
#include "kbsink/document_store.h"
#include "kbsink/line_log.h"
#include "kbsink/sink_server.h"

namespace {

using kbpush::kbsink::DocumentStore;
using kbpush::kbsink::SinkOptions;
using kbpush::kbsink::SinkServer;

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
// SQLite keeps no value over 1,000,000,000 bytes; the content of a 1 GiB body
// decodes to about 805 MB.
constexpr std::size_t kMaxBodyLimit = std::size_t{1} << 30;

// The figures here repeat values set elsewhere: 512M is SinkLimits::maxBody, 1G is kMaxBodyLimit,
// and twice SIZE is what SinkServer takes when maxBodiesInFlight is 0.
constexpr std::string_view kUsage =
    "Usage: kbsink [--listen [HOST:]PORT] [--db FILE] [--token TOKEN] [--max-body SIZE]\n"
    "\n"
    "A local stand-in for the Knowledge API. It stores the documents that\n"
    "kbpush uploads and lists them at GET /api/v2/documents. Its page at \"/\"\n"
    "(http://127.0.0.1:PORT/ in a browser) shows the repositories it holds,\n"
    "their documents and each document's content.\n"
    "\n"
    "  --listen [HOST:]PORT  where to listen (default 127.0.0.1:8788); HOST must be\n"
    "                        a loopback address (127.x.x.x, localhost or ::1), and\n"
    "                        PORT 0 picks a free port\n"
    "  --db FILE             SQLite file to keep documents in, created if missing\n"
    "                        (default: in memory)\n"
    "  --token TOKEN         require \"Authorization: Bearer TOKEN\" on every request;\n"
    "                        the page at \"/\" asks for it once, in a form at /login;\n"
    "                        KBSINK_TOKEN sets it without showing it in the process list\n"
    "  --max-body SIZE       refuse request bodies larger than SIZE bytes with 413\n"
    "                        (default 512M; K, M and G suffixes count in 1024s;\n"
    "                        at most 1G); at most twice SIZE of bodies are taken\n"
    "                        in at once, further uploads wait briefly or get 503\n"
    "  --version             print the version\n"
    "  --help                show this help\n";

// The two flags are only recorded while parsing; main acts on them once the whole line has proved
// valid, so "--help --bogus" is still a usage error.
struct Arguments {
  SinkOptions sink;
  std::string db = ":memory:";
  bool help = false;
  bool version = false;
};

int usageError(std::string_view message) {
  fmt::print(stderr, "kbsink: {}\nRun 'kbsink --help' for usage.\n", message);
  return kExitUsage;
}

// Returns the exit status when the command line is not one to run with.
std::optional<int> parseArguments(int argc, char** argv, Arguments& args) {
  // Kept apart from args so that the end of the function can tell whether the flag was given; of
  // several, the last one counts.
  std::optional<std::string> token;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.help = true;
      continue;
    }
    if (arg == "--version") {
      args.version = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "--db=a=b" names the file "a=b".
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Checked before a value is fetched, so an unknown flag at the end of the line is reported as
    // unknown and not as lacking its argument.
    if (name != "--listen" && name != "--db" && name != "--token" && name != "--max-body") {
      return usageError(arg.starts_with("-") ? fmt::format("unknown flag: {}", name)
                                             : fmt::format("unexpected argument: {}", arg));
    }
    if (!value) {
      if (i + 1 == argc) {
        return usageError(fmt::format("flag needs an argument: {}", name));
      }
      // Takes the next argument whatever it looks like: "--db --help" opens a file named "--help".
      value = argv[++i];
    }
    if (name == "--listen") {
      auto listen = kbpush::kbsink::parseListenAddress(*value);
      if (!listen) {
        return usageError("--listen: " + listen.error().message());
      }
      args.sink.listen = *listen;
    } else if (name == "--max-body") {
      auto size = kbpush::kbsink::parseByteSize(*value);
      if (!size) {
        return usageError("--max-body: " + size.error().message());
      }
      // 1G itself passes; "1025M" is 1,074,790,400 bytes, over the limit of 1,073,741,824, and is
      // refused.
      if (*size == 0 || *size > kMaxBodyLimit) {
        return usageError(fmt::format("--max-body: must be between 1 and 1G, got {}", *value));
      }
      args.sink.limits.maxBody = *size;
    } else if (name == "--db") {
      if (value->empty()) {
        return usageError("--db: empty file name");
      }
      args.db = *value;
    } else {
      // SinkServer reads an empty token as "no authorization needed", so an empty flag value must
      // not get that far.
      if (value->empty()) {
        return usageError("--token: empty token");
      }
      token = *value;
    }
  }
  // The flag wins; the environment is read only without it.
  if (token) {
    args.sink.token = *token;
  } else if (const char* env = std::getenv("KBSINK_TOKEN"); env != nullptr) {
    args.sink.token = env;
  }
  return std::nullopt;
}

// Declaration order matters here: the server refers to the store and, through its log callback, to
// the LineLog, so both are declared first and destroyed after it.
int run(Arguments args) {
  // Every thread started from here on inherits this mask, so the two signals
  // reach only the waiting thread below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before the LineLog, whose constructor starts a thread; a thread without this mask
  // could take the signal and end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a closed pipe then fails with EPIPE instead of killing the process, which LineLog
  // needs to count the lines it loses.
  signal(SIGPIPE, SIG_IGN);

  auto store = DocumentStore::open(args.db);
  if (!store) {
    fmt::print(stderr, "kbsink: {}\n", store.error().message());
    return kExitFailure;
  }
  kbpush::kbsink::LineLog log(STDOUT_FILENO);
  args.sink.log = [&log](std::string_view line) { log.write(line); };
  SinkServer server(**store, std::move(args.sink));
  // Comes before the waiter thread starts, so this return leaves no thread to join. baseURL()
  // needs it too: with port 0 the real port is known only now.
  if (auto bound = server.bind(); !bound) {
    fmt::print(stderr, "kbsink: {}\n", bound.error().message());
    return kExitFailure;
  }
  fmt::print("kbsink listening on {}\n", server.baseURL());
  // Into a pipe, stdio would hold this line back, and LineLog writes to the descriptor directly,
  // so request lines could overtake it.
  std::fflush(stdout);

  // sigwait hands the signal to an ordinary thread, so stop() runs free of the limits on signal
  // handlers.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
  });
  const bool stopped = server.serve();
  // Wakes the waiter when serving ended on its own; harmless otherwise.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The thread uses the server and the signal set on this stack, so it must end before they do.
  waiter.join();
  if (const std::uint64_t dropped = log.close(); dropped > 0) {
    fmt::print(stderr, "kbsink: {} log lines were dropped: standard output took no more\n",
               dropped);
  }
  if (!stopped) {
    fmt::print(stderr, "kbsink: the server stopped unexpectedly\n");
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  // A status here means the usage error is already printed; no value means carry on, with --help
  // taking precedence over --version.
  if (auto status = parseArguments(argc, argv, args)) {
    return *status;
  }
  if (args.help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (args.version) {
    fmt::print("kbsink version {}\n", kbpush::build::kVersion);
    return 0;
  }
  return run(std::move(args));
}
