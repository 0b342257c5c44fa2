// Times reading the remote sources' replies two ways: as the clients read
// them now (a whole nlohmann tree, then the fields) and with the lean reader
// (a check, then the fields in place). CPU time of this thread, best of the
// rounds, per reply.
//   kbpush_json_scan_bench [ROUNDS]
// Built by the bench targets (KBPUSH_BUILD_BENCH); not part of the test suite.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_scan.h"
#include "support/base64_lines.h"

namespace {

using kbpush::base::JsonElements;
using kbpush::base::JsonValue;
using nlohmann::json;

// This clock advances only while the calling thread runs on a processor, so time spent waiting or
// preempted is left out of the result.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The best CPU time of one call, over rounds of `calls` calls.
double best(int rounds, int calls, const std::function<void()>& work) {
  // Larger than any real measurement, in seconds, so the first round always replaces it. With
  // rounds at 0 or below the loop is skipped and this value is returned.
  double fastest = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const double start = threadSeconds();
    for (int i = 0; i < calls; ++i) {
      work();
    }
    // Interruptions and cold caches can only add time, so the fastest round is the one nearest the
    // true cost. Dividing by calls spreads the two clock readings over the whole round.
    fastest = std::min(fastest, (threadSeconds() - start) / calls);
  }
  return fastest;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kbpush_json_scan_bench: %s\n", what.c_str());
  std::exit(2);
}

// Ends the program on text that fails the check, so callers can use the value directly and no
// timing comes from a failed read.
JsonValue read(const std::string& text) {
  auto value = kbpush::base::readJson(text);
  if (!value) {
    die(value.error().message());
  }
  return *value;
}

// The size counts the decoded bytes; the reply itself is longer. For 2500 bytes the base64 text is
// 3336 characters, cut into 56 lines, and each line adds two characters, which gives 3448 for the
// content field.
std::string contentReply(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) {
    // Steps of 7 pass through all 26 letters, and i / 61 shifts the pattern by one letter every 61
    // bytes: the text begins a, h, o, and byte 61 is m where it would otherwise be l.
    bytes.push_back(static_cast<char>('a' + (i * 7 + i / 61) % 26));
  }
  const std::string encoded = kbpush::base::base64Encode(bytes);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 60) {
    // Appends a backslash and the letter n, not a newline, because a JSON string may not hold a
    // raw one. Both readers therefore have an escape to handle on each line.
    wrapped += encoded.substr(i, 60) + "\\n";
  }
  return fmt::format(R"({{"name":"f.txt","path":"d/f.txt","sha":"{0}","size":{1},"type":"file",)"
                     R"("content":"{2}","encoding":"base64","_links":{{"self":"https://x/{0}"}}}})",
                     std::string(40, 'a'), size, wrapped);
}

std::string treeReply(int entries) {
  std::string out = R"({"sha":"t","tree":[)";
  for (int i = 0; i < entries; ++i) {
    // The product wraps at 32 bits, so at most eight digits are significant and zeros fill the
    // rest. The odd multiplier keeps the values distinct: entry 1 ends in 9e3779b1.
    const std::string sha = fmt::format("{:040x}", i * 2654435761u);
    out += fmt::format(
        R"({}{{"path":"icon{:05}.png","mode":"100644","type":"blob","sha":"{}","size":2345,)"
        R"("url":"https://api.github.com/repos/acme/tools/git/blobs/{}"}})",
        i == 0 ? "" : ",", i, sha, sha);
  }
  return out + R"(],"truncated":false})";
}

// One commit in an array, with the wanted date three objects deep among fields that neither reader
// asks for.
std::string commitListing() {
  return R"([{"sha":"5a1e","node_id":"C_1","commit":{"author":{"name":"Dev","email":)"
         R"("dev@example.com","date":"2026-11-02T10:20:30Z"},"committer":{"name":"Dev",)"
         R"("email":"dev@example.com","date":"2026-11-02T10:20:30Z"},"message":"Change",)"
         R"("tree":{"sha":"77","url":"https://api.github.com/repos/acme/tools/git/trees/77"},)"
         R"("url":"https://api.github.com/repos/acme/tools/git/commits/5a1e","comment_count":0,)"
         R"("verification":{"verified":false,"reason":"unsigned","signature":null,"payload":)"
         R"(null}},"url":"https://api.github.com/repos/acme/tools/commits/5a1e","author":)"
         R"({"login":"dev","id":101,"type":"User","site_admin":false},"committer":{"login":)"
         R"("dev","id":101,"type":"User","site_admin":false},"parents":[{"sha":"77"}]}])";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;

  const std::string big = contentReply(std::size_t{20} << 20);
  const std::string small = contentReply(2500);
  // Decoding is timed on both sides, since a client needs the bytes. The reference from get_ref
  // spares this side a copy of the content string.
  const auto nlohmannContent = [](const std::string& reply) {
    const json tree = json::parse(reply);
    auto bytes = kbpush::base::base64DecodeLines(tree["content"].get_ref<const std::string&>());
    if (!bytes || tree["encoding"] != "base64") {
      die("content");
    }
  };
  const auto leanContent = [](const std::string& reply) {
    const JsonValue value = read(reply);
    // The slots of found follow the order of these keys: 0 is the encoding, 1 the content. They
    // are dereferenced unchecked because contentReply writes both fields.
    const std::string_view keys[] = {"encoding", "content"};
    std::optional<JsonValue> found[2];
    value.findMembers(keys, found);
    auto bytes = kbpush::base::decodeBase64Lines(*found[1]);
    if (!bytes || found[0]->text() != "base64") {
      die("content");
    }
  };
  for (const auto* reply : {&small, &big}) {
    // One pass over the small reply is too short to time alone, so 2000 passes share one
    // measurement. Comparing addresses tells the two replies apart.
    const int calls = reply == &big ? 1 : 2000;
    std::printf("content reply of %zu bytes: nlohmann %.3f ms, lean %.3f ms\n", reply->size(),
                1e3 * best(rounds, calls, [&] { nlohmannContent(*reply); }),
                1e3 * best(rounds, calls, [&] { leanContent(*reply); }));
  }

  const std::string tree = treeReply(50000);
  const std::string smallTree = treeReply(20);
  for (const auto* reply : {&smallTree, &tree}) {
    const int calls = reply == &tree ? 1 : 2000;
    const double heavy = best(rounds, calls, [&] {
      const json parsed = json::parse(*reply);
      std::size_t n = 0;
      for (const auto& entry : parsed["tree"]) {
        // Adding up the lengths makes this side reach the same three strings of each entry as the
        // lean side, and the check on n keeps the sum in use.
        n += entry["path"].get_ref<const std::string&>().size() +
             entry["type"].get_ref<const std::string&>().size() +
             entry["sha"].get_ref<const std::string&>().size();
      }
      if (n == 0) {
        die("tree");
      }
    });
    const double lean = best(rounds, calls, [&] {
      JsonElements entries(*read(*reply).find("tree"));
      std::size_t n = 0;
      const std::string_view keys[] = {"path", "type", "sha"};
      while (auto entry = entries.next()) {
        // Declared inside the loop so that each entry starts with empty slots and cannot show a
        // field of the entry before it.
        std::optional<JsonValue> found[3];
        entry->findMembers(keys, found);
        n += found[0]->text().size() + found[1]->text().size() + found[2]->text().size();
      }
      if (n == 0) {
        die("tree");
      }
    });
    std::printf("tree reply of %zu bytes: nlohmann %.3f ms, lean %.3f ms\n", reply->size(),
                1e3 * heavy, 1e3 * lean);
  }

  const std::string listing = commitListing();
  std::printf(
      "commit listing of %zu bytes: nlohmann %.4f ms, lean %.4f ms\n", listing.size(),
      1e3 * best(rounds, 5000,
                 [&] {
                   const json parsed = json::parse(listing);
                   // The date is copied into a string of its own here, while the lean side only
                   // looks at its text.
                   if (parsed[0]["commit"]["committer"]["date"].get<std::string>().empty()) {
                     die("listing");
                   }
                 }),
      1e3 * best(rounds, 5000, [&] {
        auto first = JsonElements(read(listing)).next();
        if (first->find("commit")->find("committer")->find("date")->text().empty()) {
          die("listing");
        }
      }));
}
