/*
 * Turns an HTTP response into a JsonReply that owns the body and holds a parsed value pointing
 * into it. restBodyPolicy sets by status how much of a body is kept; decodeJsonReply then parses
 * it, and failures there carry the HTTP status.
 */
#include "sources/rest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kbpush::sources {

std::string compactJson(const Json& value) {
  // An indent of -1 keeps the output on one line. The library's default handler would throw on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonReply::~JsonReply() {
  // Moving a reply copies lender_ but empties text_, so the test of text_ ensures that the body is
  // given back once, by the last holder.
  if (lender_ != nullptr && text_ != nullptr) {
    lender_->reuseBody(std::move(*text_));
  }
}

std::optional<std::string> JsonReply::header(std::string_view name) const {
  return base::findHeader(headers, name);
}

base::Error statusError(std::string message, long status) {
  base::Error error(std::move(message));
  error.setHttpStatus(static_cast<int>(status));
  return error;
}

base::BodyPolicy restBodyPolicy(std::function<bool(long)> isSuccess, std::size_t successLimit) {
  return [isSuccess = std::move(isSuccess), successLimit](long status) {
    if (isSuccess(status)) {
      return base::BodyLimit{successLimit, base::BodyLimit::Over::kFail};
    }
    return base::BodyLimit{base::kErrorBodyLimit, base::BodyLimit::Over::kTruncate};
  };
}

base::Result<JsonReply> decodeJsonReply(base::HttpResponse response, base::HttpClient* lender) {
  // Checked before parsing, because a shortened body can still be valid JSON: "123" cut to "12"
  // would read as another number.
  if (!response.complete) {
    return std::unexpected(statusError(
        fmt::format("reply cut short after {} bytes", response.body.size()), response.status));
  }
  JsonReply reply;
  reply.status = response.status;
  reply.headers = std::move(response.headers);
  // The string is held apart, so that moving the reply leaves the views
  // into it where they are, however short it is.
  reply.text_ = std::make_unique<std::string>(std::move(response.body));
  // Set before parsing, so a body that turns out not to be JSON also goes back to the lender when
  // reply is destroyed.
  reply.lender_ = lender;
  const std::string& text = *reply.text_;
  reply.emptyBody = text.find_first_not_of(" \t\r\n") == std::string::npos;
  // Empty text is not valid JSON, so "{}" is parsed in its place; as a literal it outlives any
  // view into it.
  auto value = base::readJson(reply.emptyBody ? std::string_view("{}") : std::string_view(text));
  if (!value) {
    return std::unexpected(statusError(
        fmt::format("invalid JSON in reply: {}", value.error().message()), reply.status));
  }
  reply.value_ = *value;
  return reply;
}

}  // namespace kbpush::sources
