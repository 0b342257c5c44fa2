#include "kbsink/reply_compression.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>

namespace kbpush::kbsink {
namespace {

// "gzip" among the codings, with no "q=0" after it.
bool acceptsGzip(std::string_view accepted) {
  while (!accepted.empty()) {
    const auto comma = accepted.find(',');
    std::string_view coding = accepted.substr(0, comma);
    accepted = comma == std::string_view::npos ? std::string_view() : accepted.substr(comma + 1);
    coding.remove_prefix(std::min(coding.find_first_not_of(' '), coding.size()));
    const auto semicolon = coding.find(';');
    std::string_view name = coding.substr(0, semicolon);
    name.remove_suffix(name.size() - std::min(name.find_last_not_of(' ') + 1, name.size()));
    if (name != "gzip") {
      continue;
    }
    std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : coding.substr(semicolon + 1);
    const auto q = parameters.find("q=");
    if (q == std::string_view::npos) {
      return true;
    }
    // q=0, q=0.0 and the like refuse it.
    return parameters.substr(q + 2).find_first_of("123456789") != std::string_view::npos;
  }
  return false;
}

bool isText(std::string_view type) {
  return type.starts_with("application/json") || type.starts_with("text/html") ||
         type.starts_with("text/css");
}

// A larger reply (one document's content, as base64) would need a second
// buffer as large; it goes out as it is.
constexpr std::size_t kMaxCompressed = 16 << 20;

}  // namespace

void maybeCompress(const Request& req, Response& res) {
  if ((req.method != "GET" && req.method != "HEAD") || res.body.empty() ||
      res.body.size() > kMaxCompressed || !isText(res.header("Content-Type")) ||
      !acceptsGzip(req.header("Accept-Encoding"))) {
    return;
  }
  z_stream stream{};
  // 15 bits of window, plus 16 for a gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return;
  }
  std::string out(deflateBound(&stream, res.body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(res.body.data());
  stream.avail_in = static_cast<uInt>(res.body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return;
  }
  res.body = std::move(out);
  res.setHeader("Content-Encoding", "gzip");
  res.setHeader("Vary", "Accept-Encoding");
}

}  // namespace kbpush::kbsink
