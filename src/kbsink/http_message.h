// A request and its reply as kbsink's routes see them, apart from the
// library that reads and writes them on the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kbpush::kbsink {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  // Percent-decoded, without the query.
  std::string path;
  // As the client sent it: path and query, still encoded.
  std::string target;
  HeaderList headers;
  // The query's pairs, '+' and percent escapes decoded, in their order.
  HeaderList params;
  std::string body;

  // Header names compare in any letter case.
  bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
  std::size_t headerCount(std::string_view name) const;
  // The first value, or "" when there is none.
  std::string header(std::string_view name) const;
  bool hasParam(std::string_view key) const;
  // The first value, or "" when there is none.
  std::string param(std::string_view key) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Appended to the request's log line; never sent.
  std::string logNote;

  void setHeader(std::string_view name, std::string_view value);
  void setContent(std::string content, std::string_view type);
  std::string header(std::string_view name) const;
};

// The pairs of "k1=v1&k2" ('+' is a space; an invalid escape stays as sent).
HeaderList parseQuery(std::string_view query);

// Percent escapes resolved (and '+' as a blank when `plusIsSpace`); an
// invalid escape stays as sent.
std::string decodeRequestText(std::string_view text, bool plusIsSpace);

}  // namespace kbpush::kbsink
