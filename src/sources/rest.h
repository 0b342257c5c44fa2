// JSON over HTTP for the hosting services' REST APIs: one GET whose reply is
// read as JSON, errors that carry the reply's status so a caller can look for
// it, and readers for reply fields that say what was wrong with a reply of
// the wrong shape instead of crashing on it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http.h"

namespace kbpush::sources {

using Json = nlohmann::json;

struct JsonReply {
  long status = 0;
  base::Headers headers;
  Json body;  // an empty body reads as an empty object
  // The body held nothing but white space, which a listing reads as no
  // entries at all.
  bool emptyBody = false;

  std::optional<std::string> header(std::string_view name) const;
};

// An error for a reply that has a status: the status stays findable through
// Error::findHttpStatus, also after wrapping.
base::Error statusError(std::string message, long status);

// Keeps up to successLimit bytes of a reply whose status isSuccess accepts
// (a longer one fails the request) and an error message's worth of others.
base::BodyPolicy restBodyPolicy(std::function<bool(long)> isSuccess, std::size_t successLimit);

// A success reply's body as JSON. A reply cut short or not JSON fails with
// the reply's status attached.
base::Result<Json> decodeJsonReply(const base::HttpResponse& response);

// The parser's own description of a JSON error, without its library's
// bracketed prefix.
std::string jsonErrorText(const std::exception& error);

// A value as messages show it: compact, with bad UTF-8 replaced.
std::string compactJson(const Json& value);

// What kind of value it is, as messages name it: "null", "object", "list",
// "text", "boolean" or "number".
std::string_view jsonKindName(const Json& value);

// Reply fields. Absent and null read as empty; any other kind of value than
// the one asked for fails with a message naming the field and what it held.
base::Result<std::string> textField(const Json& object, std::string_view key);
// An object member that must itself be an object (or absent/null: empty).
base::Result<Json> objectField(const Json& object, std::string_view key);
// The value must be an object.
base::Status expectObject(const Json& value, std::string_view what);

}  // namespace kbpush::sources
