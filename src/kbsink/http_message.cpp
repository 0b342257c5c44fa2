#include "kbsink/http_message.h"

#include <algorithm>

#include "base/percent.h"

namespace kbpush::kbsink {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::size_t Request::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const auto& header) { return sameHeaderName(header.first, name); }));
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameHeaderName(key, name)) {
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
    if (sameHeaderName(header.first, name)) {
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
    if (sameHeaderName(key, name)) {
      return value;
    }
  }
  return {};
}

std::string decodePercent(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && base::hexDigitValue(text[i + 1]) >= 0 &&
        base::hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(base::hexDigitValue(text[i + 1]) * 16 +
                               base::hexDigitValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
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
    pairs.emplace_back(
        decodePercent(pair.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : decodePercent(pair.substr(eq + 1), true));
  }
  return pairs;
}

}  // namespace kbpush::kbsink
