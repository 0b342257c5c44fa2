#include "sources/rest.h"

#include <fmt/format.h>

namespace kbpush::sources {

namespace {

// The kind with its article, for "reply is a list, not an object".
std::string kindOf(const Json& value) {
  const std::string_view kind = jsonKindName(value);
  if (value.is_null()) {
    return std::string(kind);
  }
  return fmt::format("{} {}", kind == "object" || kind == "unknown value" ? "an" : "a", kind);
}

}  // namespace

std::string_view jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "unknown value";
  }
}

std::string compactJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> JsonReply::header(std::string_view name) const {
  base::HttpResponse view;
  view.headers = headers;
  return view.header(name);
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

std::string jsonErrorText(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

base::Result<Json> decodeJsonReply(const base::HttpResponse& response) {
  if (!response.complete) {
    return std::unexpected(statusError(
        fmt::format("reply cut short after {} bytes", response.body.size()), response.status));
  }
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Json::object();
  }
  try {
    return Json::parse(response.body);
  } catch (const std::exception& e) {
    return std::unexpected(
        statusError(fmt::format("invalid JSON in reply: {}", jsonErrorText(e)), response.status));
  }
}

base::Status expectObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return base::failf("{} is {}, not an object", what, kindOf(value));
  }
  return {};
}

base::Result<std::string> textField(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return base::failf("reply is {}, not an object", kindOf(object));
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return base::failf("reply field \"{}\" is {}, not a text", key, kindOf(*it));
  }
  return it->get<std::string>();
}

base::Result<Json> objectField(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return base::failf("reply is {}, not an object", kindOf(object));
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Json::object();
  }
  if (!it->is_object()) {
    return base::failf("reply field \"{}\" is {}, not an object", key, kindOf(*it));
  }
  return *it;
}

}  // namespace kbpush::sources
