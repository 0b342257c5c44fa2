#include "kbsink/document_json.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_scan.h"

namespace kbpush::kbsink {
namespace {

constexpr std::array<std::string_view, 6> kDocumentKeys = {
    "subunitId", "sourceUri", "title", "mediaType", "lastUpdateTime", "content"};

// A key other than the document's own, with its escapes resolved: rare, and
// only for the reply that names it.
std::string keyText(std::string_view rawKey) {
  return nlohmann::json::parse("\"" + std::string(rawKey) + "\"").get<std::string>();
}

}  // namespace

// The body is checked by the base layer's JSON reader, the one the API
// clients use, as strictly as nlohmann::json::parse, which this route used
// once. The checks come in the order the route has always made them:
// missing or non-string keys in the order of kDocumentKeys, then the first
// unexpected key by name, then the first repeated key, then the content. A
// repeated key counts with its last value, as a parsed JSON object would
// hold it.
base::Result<Document> parseDocument(std::span<char> body) {
  auto root = base::readJson(std::string_view(body.data(), body.size()));
  if (!root) {
    return base::fail("body is not valid JSON");
  }
  if (!root->isObject()) {
    return base::fail("body is not a JSON object");
  }
  std::array<std::optional<base::JsonValue>, kDocumentKeys.size()> fields;
  std::optional<std::string> unexpected;
  std::optional<std::string> repeated;
  std::set<std::string> seen;
  base::JsonMembers members(*root);
  while (const auto member = members.next()) {
    const auto known = std::find_if(kDocumentKeys.begin(), kDocumentKeys.end(),
                                    [&](std::string_view key) { return member->keyIs(key); });
    std::string name;
    if (known == kDocumentKeys.end()) {
      name = keyText(member->rawKey);
      if (!unexpected || name < *unexpected) {
        unexpected = name;
      }
    } else {
      name = *known;
      fields[static_cast<std::size_t>(known - kDocumentKeys.begin())] = member->value;
    }
    if (!seen.insert(name).second && !repeated) {
      repeated = name;
    }
  }
  for (std::size_t i = 0; i < kDocumentKeys.size(); ++i) {
    if (!fields[i]) {
      return base::failf("missing key: {}", kDocumentKeys[i]);
    }
    if (!fields[i]->isString()) {
      return base::failf("key {} must be a string", kDocumentKeys[i]);
    }
  }
  if (unexpected) {
    return base::failf("unexpected key: {}", *unexpected);
  }
  if (repeated) {
    return base::failf("repeated key: {}", *repeated);
  }
  const auto text = [&](std::size_t i) { return fields[i]->text(); };
  Document document{text(0), text(1), text(2), text(3), text(4), {}};
  // Base64 needs no escapes, and kbpush writes none: such a content is
  // decoded where it lies in the body, which it overwrites, so a large
  // document is held once. One with escapes is resolved into a copy first.
  const std::string_view raw = fields[5]->raw();
  char* const begin = body.data() + (raw.data() + 1 - body.data());
  std::size_t size = raw.size() - 2;
  if (raw.find('\\') != std::string_view::npos) {
    const std::string resolved = fields[5]->text();
    size = resolved.size();
    std::copy(resolved.begin(), resolved.end(), begin);
  }
  const auto decoded = base::base64DecodeInPlace(begin, size);
  if (!decoded) {
    return base::fail("content is not valid base64");
  }
  document.content = std::string_view(begin, *decoded);
  return document;
}

}  // namespace kbpush::kbsink
