/*
 * Looks up and edits the name/value lists that requests and replies carry, and turns a raw query
 * string into such a list. Lookups scan in order and answer with the first match; header names
 * match in any letter case, parameter keys only exactly. parseQuery splits before it decodes and
 * leaves the escapes to decodeRequestText.
 */
#include "kbsink/http_message.h"

#include <algorithm>

#include "base/percent.h"
#include "base/strings.h"

namespace kbpush::kbsink {

// Lets a caller refuse repeats, which header() would hide by showing only the first value.
std::size_t Request::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(),
      [&](const auto& header) { return base::equalsIgnoreCase(header.first, name); }));
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalsIgnoreCase(key, name)) {
      return value;
    }
  }
  return {};
}

bool Request::hasParam(std::string_view key) const {
  return std::any_of(params.begin(), params.end(),
                     [&](const auto& param) { return param.first == key; });
}

std::string Request::param(std::string_view key) const {
  for (const auto& [name, value] : params) {
    if (name == key) {
      return value;
    }
  }
  return {};
}

void Response::setHeader(std::string_view name, std::string_view value) {
  for (auto& header : headers) {
    if (base::equalsIgnoreCase(header.first, name)) {
      // Keeps the entry's place and the spelling of its name, so setting a header twice leaves one
      // entry.
      header.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void Response::setContent(std::string content, std::string_view type) {
  body = std::move(content);
  setHeader("Content-Type", type);
}

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalsIgnoreCase(key, name)) {
      return value;
    }
  }
  return {};
}

std::string decodeRequestText(std::string_view text, bool plusIsSpace) {
  return base::decodePercent(text, {.plusIsSpace = plusIsSpace, .keepBadEscapes = true})
      .value_or(std::string(text));
}

HeaderList parseQuery(std::string_view query) {
  HeaderList pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const auto eq = pair.find('=');
    // Decoding after the split keeps an escaped separator as data: "a=1&&b&c=x%26y=z" gives (a,
    // "1"), (b, "") and (c, "x&y=z").
    pairs.emplace_back(decodeRequestText(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string()
                                                    : decodeRequestText(pair.substr(eq + 1), true));
  }
  return pairs;
}

}  // namespace kbpush::kbsink
