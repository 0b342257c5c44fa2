/*
 * Talks to the knowledge service over HTTP: uploads one document as JSON, deletes all documents,
 * and asks the account address which server to use. An upload's JSON is either built whole by
 * encodeDocument() or handed out in pieces by DocumentBody, which keeps a large content from being
 * held in memory a second time as base64. Both ways share documentHead() and kDocumentTail and so
 * give the same layout. The account reply is first made readable for nlohmann's parser, then
 * walked by a SAX reader that keeps a single member. Each request checks its URL before sending,
 * and a refusal by the server comes back as an error carrying the HTTP status.
 */
#include "knowledge/client.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"

namespace kbpush::knowledge {

using base::Error;
using base::HttpRequest;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kDocumentsEndpoint = "/api/v2/documents";
constexpr std::string_view kAllDocumentsEndpoint = "/api/all-documents";
// An account reply is a small object; anything near this is not one.
constexpr std::size_t kAccountReplyLimit = 1024 * 1024;

std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

// A URL that cannot be read is refused before anything is sent.
Status checkURL(const std::string& url) {
  auto parsed = base::parseURL(url);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return {};
}

// A success says all there is to say; its body is read only for the
// connection's sake, and one that stalls is left behind with it rather than
// holding the run for the client's whole time limit.
constexpr std::chrono::milliseconds kSuccessBodySettle{250};

// Builds the rule for how much of a reply to read. Every status gets the error limit with the rest
// cut off, so a long error page still leaves text for statusFailure(); the listed ones also get
// the short settle time.
base::BodyPolicy successIn(std::initializer_list<long> statuses) {
  // The statuses are copied into a vector because the array behind an initializer_list ends with
  // the call, while the policy is run later, during the send.
  return [ok = std::vector<long>(statuses)](long status) {
    base::BodyLimit limit{base::kErrorBodyLimit, base::BodyLimit::Over::kTruncate};
    if (std::ranges::find(ok, status) != ok.end()) {
      limit.settle = kSuccessBodySettle;
    }
    return limit;
  };
}

std::string statusFailure(std::string_view what, const base::HttpResponse& response) {
  return fmt::format("{} failed with status {}: {}", what, response.status,
                     base::bodyForMessage(response));
}

}  // namespace

// The last part of the path, with slashes at the end ignored: "docs/guide/" gives "guide", a name
// without a slash stays whole, and "/" gives an empty title.
std::string titleFromPath(std::string_view filePath) {
  while (!filePath.empty() && filePath.back() == '/') {
    filePath.remove_suffix(1);
  }
  auto slash = filePath.rfind('/');
  return std::string(slash == std::string_view::npos ? filePath : filePath.substr(slash + 1));
}

namespace {

constexpr std::string_view kDocumentTail = "\"}";
// A multiple of 3, so the pieces' base64 joins up without padding between.
constexpr std::size_t kBase64Piece = 48 * 1024;

// Four characters for every three bytes begun, padding included: 0 bytes give 0, 1 and 3 give 4, 4
// give 8. Widened to 64 bits first, so the result does not overflow where size_t is smaller.
std::uint64_t base64Size(std::size_t bytes) {
  return (static_cast<std::uint64_t>(bytes) + 2) / 3 * 4;
}

// Everything before the content's base64: the first five members and the
// content's key with its opening quote.
std::string documentHead(const DocumentRequest& document) {
  std::string out;
  // 160 allows for the keys, quotes and short values. It is only a first guess, as escaping can
  // make the text longer and the string then grows.
  out.reserve(160 + document.SubunitID.size() + document.SourceURI.size() + document.Title.size());
  auto member = [&out](std::string_view key, std::string_view value, bool first = false) {
    if (!first) {
      out.push_back(',');
    }
    out.push_back('"');
    out.append(key);
    out.append("\":");
    base::appendJsonString(out, value);
  };
  out.push_back('{');
  member("subunitId", document.SubunitID, true);
  member("sourceUri", document.SourceURI);
  member("title", document.Title);
  member("mediaType", document.MediaType);
  member("lastUpdateTime", document.LastUpdateTime);
  // base64 needs no escaping, so it goes between the quotes as it is.
  out.append(",\"content\":\"");
  return out;
}

}  // namespace

// Builds the whole body in memory. Content that is already base64 goes in unchanged and takes the
// place of Content.
std::string encodeDocument(const DocumentRequest& document) {
  std::string out = documentHead(document);
  out.reserve(out.size() + base64Size(document.Content.size()) + kDocumentTail.size());
  if (document.ContentBase64) {
    out.append(*document.ContentBase64);
  } else {
    base::appendBase64(out, document.Content);
  }
  out.append(kDocumentTail);
  return out;
}

// The body as a stream, from `stream` if there is one and otherwise from the document's Content;
// ContentBase64 is not looked at. The head is the first thing waiting in pending_, so read() needs
// no special case for it.
DocumentBody::DocumentBody(const DocumentRequest& document, ContentStream* stream)
    : stream_(stream),
      contentSize_(stream != nullptr ? stream->size : document.Content.size()),
      content_(document.Content),
      pending_(documentHead(document)) {
  // The full length is fixed before any content is read, so a stream must deliver exactly the size
  // it states. 100,000 bytes of content count as 133,336 characters here, plus head and tail.
  size_ = pending_.size() + base64Size(contentSize_) + kDocumentTail.size();
}

// The stream's next `piece` bytes into raw_, all of them: base64 of a piece
// short of a multiple of 3 would pad in the middle of the content.
bool DocumentBody::readPiece(std::size_t piece) {
  // Sized to the piece exactly, because refill() encodes all of raw_: a shorter last piece must
  // not carry bytes left from the one before.
  raw_.resize(piece);
  std::size_t have = 0;
  while (have < piece) {
    // A stream may give less than asked for, so reading goes on until the piece is full.
    auto got = stream_->read(raw_.data() + have, piece - have);
    // An error, an early end, or a count larger than the room offered all stop the upload. The
    // reason is kept in streamFailure_, since read() itself can only signal an abort.
    if (!got || *got == 0 || *got > piece - have) {
      streamFailure_ = !got ? got.error()
                            : Error(fmt::format("the content ended after {} of its {} bytes",
                                                contentDone_ + have, contentSize_));
      return false;
    }
    have += *got;
  }
  return true;
}

// Puts the next part of the body into pending_, replacing what was there, so it may be called only
// once that has been used up. The order is content pieces, then the tail, then false for good; a
// false with streamFailure_ set means failure instead. Empty content goes straight from head to
// tail.
bool DocumentBody::refill() {
  pending_.clear();
  pendingAt_ = 0;
  if (contentDone_ < contentSize_) {
    // 100,000 bytes are taken as 49,152, 49,152 and 1,696. The first two encode to 65,536
    // characters each without padding, and only the last, not a multiple of 3, ends in "=".
    const auto piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(kBase64Piece, contentSize_ - contentDone_));
    if (stream_ != nullptr) {
      if (!readPiece(piece)) {
        return false;
      }
      base::appendBase64(pending_, raw_);
    } else {
      base::appendBase64(pending_, content_.substr(contentDone_, piece));
    }
    contentDone_ += piece;
    return true;
  }
  // The flag lets the closing quote and brace out once; without it the body would never end.
  if (!tailGiven_) {
    pending_.assign(kDocumentTail);
    tailGiven_ = true;
    return true;
  }
  return false;
}

// Fills the buffer across as many parts as it takes, so a short count means the body is finished,
// and 0 that nothing was left.
std::size_t DocumentBody::read(char* buffer, std::size_t capacity) {
  std::size_t written = 0;
  while (written < capacity) {
    if (pendingAt_ == pending_.size() && !refill()) {
      // On a failed stream, bytes already copied in this call are given up too: the abort stands
      // for the whole request, so that a cut-off document is not taken for a finished one.
      if (streamFailure_) {
        return base::BodyStream::kAbort;
      }
      break;
    }
    const std::size_t step = std::min(capacity - written, pending_.size() - pendingAt_);
    std::memcpy(buffer + written, pending_.data() + pendingAt_, step);
    pendingAt_ += step;
    written += step;
  }
  return written;
}

// Drops every slash at the end of the base, because the endpoints begin with one. A path within
// the base is kept.
std::string knowledgeAPIURL(std::string_view baseURL, std::string_view endpoint) {
  while (!baseURL.empty() && baseURL.back() == '/') {
    baseURL.remove_suffix(1);
  }
  std::string url(baseURL);
  url.append(endpoint);
  return url;
}

// The file's contentStream is not carried over, so whoever encodes the result must pass it on
// separately, as the upload below does.
DocumentRequest documentOf(const DocumentFile& file) {
  DocumentRequest document;
  document.SubunitID = file.projectName;
  document.SourceURI = file.fileURL;
  document.Title = titleFromPath(file.filePath);
  document.LastUpdateTime = base::formatRFC3339(file.lastUpdate);
  document.Content = file.content;
  document.ContentBase64 = file.contentBase64;
  return document;
}

// Sends one file and succeeds only on 200 or 201. The body is streamed for a content stream or a
// large plain content, and built whole otherwise.
Status uploadFileToKnowledgeBucket(base::HttpClient& httpClient, const std::string& velmoraToken,
                                   const std::string& knowledgeAPIBaseURL,
                                   const DocumentFile& file) {
  const DocumentRequest document = documentOf(file);

  HttpRequest request;
  request.method = "POST";
  request.url = knowledgeAPIURL(knowledgeAPIBaseURL, kDocumentsEndpoint);
  if (auto ok = checkURL(request.url); !ok) {
    return base::failWrap("failed to create request", ok.error());
  }
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", bearer(velmoraToken)}};
  std::optional<DocumentBody> streamed;
  // A stream always wins. Content that is already base64 is never streamed, as DocumentBody would
  // encode the plain content instead.
  if (file.contentStream != nullptr ||
      (!file.contentBase64 && file.content.size() > kStreamContentAbove)) {
    streamed.emplace(document, file.contentStream);
    // The callback refers to the local `streamed`, which must therefore stay in place until send()
    // has returned.
    request.bodyStream =
        base::BodyStream{streamed->size(), [&streamed](char* buffer, std::size_t capacity) {
                           return streamed->read(buffer, capacity);
                         }};
  } else {
    request.body = encodeDocument(document);
  }

  request.bodyPolicy = successIn({200, 201});

  auto response = httpClient.send(request);
  // Checked before the response: a stream that failed aborts the send, and its own error says why,
  // where the client's would only tell of a broken transfer.
  if (streamed && streamed->streamFailure()) {
    return std::unexpected(*streamed->streamFailure());
  }
  if (!response) {
    return base::failWrap("failed to upload document", response.error());
  }
  if (response->status == 200 || response->status == 201) {
    KB_LOG("Successfully uploaded: {}", base::escapeControls(file.filePath));
    return {};
  }
  Error error(statusFailure("upload", *response));
  // The status is kept as a number besides the text, so callers need not read it out of the
  // message.
  error.setHttpStatus(static_cast<int>(response->status));
  return std::unexpected(std::move(error));
}

// projectName appears in the log line only. The request carries no project, just the token, so it
// is not narrowed to the name given here.
Status deleteAllDocuments(base::HttpClient& httpClient, const std::string& velmoraToken,
                          const std::string& knowledgeAPIBaseURL, const std::string& projectName) {
  HttpRequest request;
  request.method = "DELETE";
  request.url = knowledgeAPIURL(knowledgeAPIBaseURL, kAllDocumentsEndpoint);
  if (auto ok = checkURL(request.url); !ok) {
    return base::failWrap("failed to create delete request", ok.error());
  }
  request.headers = {{"Authorization", bearer(velmoraToken)}};
  // These statuses must match the ones tested after the send, or a success would wait for its body
  // without the short settle time.
  request.bodyPolicy = successIn({200, 204});

  auto response = httpClient.send(request);
  if (!response) {
    return base::failWrap("failed to delete all documents", response.error());
  }
  if (response->status == 200 || response->status == 204) {
    KB_LOG("Knowledge bucket cleared for project: {}", projectName);
    return {};
  }
  Error error(statusFailure("delete", *response));
  error.setHttpStatus(static_cast<int>(response->status));
  return std::unexpected(std::move(error));
}

namespace {

// Key comparison as the service's reply format allows: letter case ignored,
// "-" and "_" significant.
bool matchesDocServerURLKey(std::string_view key) {
  // A key of 12 bytes can match only as plain ASCII, since a long s takes two bytes and makes the
  // key longer. This settles the usual spellings, such as "docServerUrl" or "DOCSERVERURL",
  // without making a copy.
  if (key.size() == 12) {
    static constexpr std::string_view kKey = "docserverurl";
    for (size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      if (c != kKey[i]) {
        return false;
      }
    }
    return true;
  }
  // Non-ASCII letters that fold onto ASCII ones (the Kelvin sign, the long s).
  std::string folded = base::toLowerSimple(key);
  // C5 BF is the long s in UTF-8. Written with it the key has 13 bytes and still matches, while
  // "doc_server_url" keeps its underscores and does not.
  for (size_t pos; (pos = folded.find("\xC5\xBF")) != std::string::npos;) {
    folded.replace(pos, 2, "s");
  }
  return folded == "docserverurl";
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape whose backslash stands at `at`.
std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u' ||
      !std::all_of(text.begin() + at + 2, text.begin() + at + 6, isHexDigit)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(std::string(text.substr(at + 2, 4)), nullptr, 16));
}

// The end of the JSON number that starts at `at`, if one does.
std::optional<std::size_t> numberEnd(std::string_view text, std::size_t at) {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i > from;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  // JSON allows no digits after a leading zero, so for "012" the number ends after the "0" and the
  // parser is left to object to the rest.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return std::nullopt;
  }
  // The comma steps over the point before the digits are tested: "1.5" goes on, "1." is no number.
  if (i < text.size() && text[i] == '.' && (++i, !digits())) {
    return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return std::nullopt;
    }
  }
  return i;
}

// The reply with what is valid JSON but beyond nlohmann's reading made
// readable, at the same length: a number becomes 0 (the reader only asks
// whether a value is one, and "1e999" would overflow), and a lone surrogate
// escape becomes U+FFFD. Anything that is not JSON is left for the parser
// to describe.
std::string readableAccountReply(std::string_view body) {
  std::string text(body);
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else if (auto unit = escapedUnit(text, i)) {
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const auto low = high ? escapedUnit(text, i + 6) : std::nullopt;
        if (high && low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i += 12;
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) {
          // Only the four digits change, so the length stays the same. After a lone high surrogate
          // just its own 6 characters are skipped, and whatever follows is judged afresh.
          text.replace(i + 2, 4, "FFFD");
        }
        i += 6;
      } else {
        i += c == '\\' ? 2 : 1;
      }
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (auto end =
                   (c == '-' || (c >= '0' && c <= '9')) ? numberEnd(text, i) : std::nullopt) {
      // "-12.5" becomes "0" and four spaces. Spaces between JSON tokens mean nothing, and with the
      // length unchanged the positions in the parser's messages still fit the reply as received.
      text[i] = '0';
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                text.begin() + static_cast<std::ptrdiff_t>(*end), ' ');
      i = *end;
    } else {
      ++i;
    }
  }
  return text;
}

// Walks the first JSON value of the reply and applies every top-level
// "docServerUrl" member in order.
class AccountReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string docServerURL;
  std::optional<std::string> failure;

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("bool", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& value) override { return scalar("string", &value); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }

  // An object is accepted as the reply itself, or as the value of some other member, whose
  // contents are then walked without effect.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      sawValue_ = true;
    } else if (!enterValue("object")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    // Depth 1 is the inside of the outermost object, so a key of the same name further in is
    // ignored. The flag holds for the one value that follows.
    targetNext_ = depth_ == 1 && matchesDocServerURLKey(key);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      failure = "json: cannot read an array as an account reply";
      return false;
    }
    if (!enterValue("array")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // Returning false stops the parser. Every callback here that does so sets `failure` first,
    // which is why the caller can go by `failure` alone.
    failure = error.what();
    return false;
  }

  bool sawValue() const { return sawValue_; }

 private:
  // Takes every value that is not an object or array; `value` is set for strings only. As the
  // whole reply, null is accepted and leaves the URL empty, and any other scalar is refused.
  bool scalar(const char* kind, string_t* value) {
    if (depth_ == 0) {
      sawValue_ = true;
      if (value != nullptr || std::string_view(kind) != "null") {
        failure = fmt::format("json: cannot read a {} as an account reply", kind);
        return false;
      }
      return true;
    }
    if (!targetNext_) {
      return true;
    }
    targetNext_ = false;
    if (value != nullptr) {
      // A later member replaces an earlier one, so of two strings the last counts.
      docServerURL = std::move(*value);
      return true;
    }
    // A null leaves the URL as it was, even one set by an earlier member of the same name.
    if (std::string_view(kind) == "null") {
      return true;
    }
    failure = fmt::format("json: cannot read a {} as the string docServerUrl", kind);
    return false;
  }

  // Refuses an object or array where the URL is expected. Otherwise it clears the flag, so that
  // nothing inside the nested value is taken for the URL.
  bool enterValue(const char* kind) {
    if (depth_ == 1 && targetNext_) {
      failure = fmt::format("json: cannot read an {} as the string docServerUrl", kind);
      return false;
    }
    targetNext_ = false;
    return true;
  }

  int depth_ = 0;
  bool targetNext_ = false;
  bool sawValue_ = false;
};

}  // namespace

// Returns the URL as written in the reply, or an empty string if there was none; telling an empty
// one from a usable one is left to the caller. A blank body is refused up front with a message of
// its own.
Result<std::string> decodeAccountResponse(std::string_view body) {
  if (base::trimSpace(body).empty()) {
    return base::fail("unexpected end of JSON input");
  }
  AccountReader reader;
  const std::string readable = readableAccountReply(body);
  try {
    // Not strict: whatever follows the first value is left unread.
    nlohmann::json::sax_parse(readable.begin(), readable.end(), &reader,
                              nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  // The result of sax_parse is not needed: a stopped parse has left its reason in the reader.
  if (reader.failure) {
    return base::fail(*reader.failure);
  }
  return reader.docServerURL;
}

// Asks the account address for the server to use and returns it trimmed. Only a status of 200 is
// read as an answer.
Result<std::string> fetchDefaultKnowledgeAPIBaseURL(base::Deadline deadline,
                                                    base::HttpClient& httpClient,
                                                    const std::string& velmoraToken,
                                                    const std::string& accountAPIURL) {
  HttpRequest request;
  request.method = "GET";
  request.url = accountAPIURL;
  request.deadline = deadline;
  if (auto ok = checkURL(request.url); !ok) {
    return base::failWrap("failed to create account request", ok.error());
  }
  request.headers = {{"Authorization", bearer(velmoraToken)}, {"Accept", "application/json"}};
  request.bodyPolicy = [](long status) {
    // The two cases treat a body that is too long differently: a cut-off account reply could not
    // be decoded and so fails, while a cut-off error text is still good enough for a message.
    return status == 200 ? base::BodyLimit{kAccountReplyLimit, base::BodyLimit::Over::kFail}
                         : base::BodyLimit{base::kErrorBodyLimit, base::BodyLimit::Over::kTruncate};
  };

  auto response = httpClient.send(request);
  if (!response) {
    return base::failWrap("failed to fetch account details", response.error());
  }
  if (response->status != 200) {
    Error error(statusFailure("account request", *response));
    error.setHttpStatus(static_cast<int>(response->status));
    return std::unexpected(std::move(error));
  }
  // Caught before decoding, so that a broken connection is reported as one and not as a mistake in
  // the JSON.
  if (!response->complete) {
    return base::failWrap(
        "failed to decode account response",
        Error(fmt::format("reply cut short after {} bytes", response->body.size())));
  }
  auto url = decodeAccountResponse(response->body);
  if (!url) {
    return base::failWrap("failed to decode account response", url.error());
  }
  std::string_view trimmed = base::trimSpace(*url);
  // Covers an absent member, a null and a string of nothing but spaces alike, since all of them
  // end up empty here.
  if (trimmed.empty()) {
    return base::fail("account response did not include docServerUrl");
  }
  return std::string(trimmed);
}

}  // namespace kbpush::knowledge
