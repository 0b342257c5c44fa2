// JSON over HTTP for the hosting services' REST APIs: one GET whose reply is
// read as JSON, errors that carry the reply's status so a caller can look for
// it, and the reply kept whole while its fields are read in place.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http.h"
#include "base/json_scan.h"

namespace kbpush::sources {

using Json = nlohmann::json;

// A success reply read as JSON. Its value, and every value read from it, is
// a view of the body, so the body stays where it is for the reply's life;
// then it goes back to the client that read it, for the next reply to be
// read into. A reply must not outlive that client.
class JsonReply {
 public:
  JsonReply(JsonReply&&) noexcept = default;
  JsonReply& operator=(JsonReply&&) = delete;
  ~JsonReply();

  long status = 0;
  base::Headers headers;
  // The body held nothing but white space, which a listing reads as no
  // entries at all; the value is then an empty object.
  bool emptyBody = false;

  const base::JsonValue& body() const { return value_; }
  // The body's own text, for a reader that decodes a value in place.
  std::string& text() { return *text_; }
  std::optional<std::string> header(std::string_view name) const;

 private:
  friend base::Result<JsonReply> decodeJsonReply(base::HttpResponse response,
                                                 base::HttpClient* lender);
  JsonReply() = default;

  std::unique_ptr<std::string> text_;
  base::JsonValue value_;
  base::HttpClient* lender_ = nullptr;
};

// An error for a reply that has a status: the status stays findable through
// Error::findHttpStatus, also after wrapping.
base::Error statusError(std::string message, long status);

// Keeps up to successLimit bytes of a reply whose status isSuccess accepts
// (a longer one fails the request) and an error message's worth of others.
base::BodyPolicy restBodyPolicy(std::function<bool(long)> isSuccess, std::size_t successLimit);

// A success reply's body as JSON; lender, when given, is the client that
// read it and gets the body back. A reply cut short or not JSON fails with
// the reply's status attached.
base::Result<JsonReply> decodeJsonReply(base::HttpResponse response,
                                        base::HttpClient* lender = nullptr);

// A value as messages show it: compact, with bad UTF-8 replaced.
std::string compactJson(const Json& value);

}  // namespace kbpush::sources
