// Everything kbpush says to the Velmora service: upload one document, delete
// all documents of the knowledge bucket, and look up the account's document
// server URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/time.h"

namespace kbpush::knowledge {

// The clients the sources own for the Knowledge API: 30 seconds per request,
// everything else the HTTP client's default.
inline base::HttpClientOptions knowledgeClientOptions() {
  base::HttpClientOptions options;
  options.totalTimeout = std::chrono::seconds(30);
  return options;
}

struct DocumentRequest {
  std::string SubunitID;
  std::string SourceURI;
  std::string Title;
  std::string MediaType = "text/plain";
  std::string LastUpdateTime;
  std::string_view Content;  // raw bytes; written as base64
  // The content's base64, when the caller encoded it ahead of the upload.
  std::optional<std::string_view> ContentBase64{};
};

// Bodies with a content up to this size are sent from memory, where libcurl
// can send them again by itself (a 307/308 redirect, a kept-alive connection
// found closed); a larger content is encoded as it is sent, so the file is
// held only once. Only a content this small is worth encoding ahead.
inline constexpr std::size_t kStreamContentAbove = 8 * 1024 * 1024;

// The wire form: compact JSON, keys in field order, HTML-safe escapes.
std::string encodeDocument(const DocumentRequest& document);

// A file's bytes read as its upload sends them, so that a file of any size
// is never held whole: `size` bytes in all, known before the first one.
// read fills at most capacity bytes and gives how many; it fails (or gives
// 0 before the end) when the bytes cannot be had.
struct ContentStream {
  std::uint64_t size = 0;
  std::function<base::Result<std::size_t>(char* buffer, std::size_t capacity)> read;
};

// The same bytes as encodeDocument, produced piece by piece as the request
// is sent, so a large file's base64 never sits in memory beside the file.
// The document's content (or the stream, when given) must outlive the body.
class DocumentBody {
 public:
  explicit DocumentBody(const DocumentRequest& document, ContentStream* stream = nullptr);
  std::uint64_t size() const { return size_; }
  // Fills at most capacity bytes; 0 once everything has been given, and
  // base::BodyStream::kAbort once the content stream has failed.
  std::size_t read(char* buffer, std::size_t capacity);
  // Why the content stream failed, once it has.
  const std::optional<base::Error>& streamFailure() const { return streamFailure_; }

 private:
  bool refill();
  bool readPiece(std::size_t piece);

  ContentStream* stream_ = nullptr;
  std::uint64_t contentSize_ = 0;
  std::optional<base::Error> streamFailure_;
  std::string raw_;  // a piece of the stream's bytes, before its base64
  std::string_view content_;
  std::size_t contentDone_ = 0;
  std::string pending_;  // the head at first, then base64 pieces, then the tail
  std::size_t pendingAt_ = 0;
  bool tailGiven_ = false;
  std::uint64_t size_ = 0;
};

// The text after the last "/" of the path, trailing "/" dropped first.
std::string titleFromPath(std::string_view filePath);

// The base URL with every trailing "/" removed, followed by the endpoint.
std::string knowledgeAPIURL(std::string_view baseURL, std::string_view endpoint);

// One file as a source hands it to the upload.
struct DocumentFile {
  std::string_view projectName{};
  std::string_view filePath{};
  std::string_view fileURL{};
  std::string_view content{};  // raw bytes
  base::ZonedTime lastUpdate{};
  // The content's base64, when the caller encoded it ahead of the upload.
  std::optional<std::string_view> contentBase64{};
  // The content read as it is sent, instead of `content`. When it fails,
  // the request is cut off before its end, so the service stores nothing,
  // and the upload fails with the stream's own error.
  ContentStream* contentStream = nullptr;
};

// The document that uploading the file sends.
DocumentRequest documentOf(const DocumentFile& file);

base::Status uploadFileToKnowledgeBucket(base::HttpClient& httpClient,
                                         const std::string& velmoraToken,
                                         const std::string& knowledgeAPIBaseURL,
                                         const DocumentFile& file);

// Sends the delete and logs the outcome line; the caller logs its own start
// line, since the sources word it differently.
base::Status deleteAllDocuments(base::HttpClient& httpClient, const std::string& velmoraToken,
                                const std::string& knowledgeAPIBaseURL,
                                const std::string& projectName);

// The account's document server URL, trimmed and non-empty. The deadline
// bounds the whole lookup.
base::Result<std::string> fetchDefaultKnowledgeAPIBaseURL(base::Deadline deadline,
                                                          base::HttpClient& httpClient,
                                                          const std::string& velmoraToken,
                                                          const std::string& accountAPIURL);

// Reads an account reply body: the first JSON value only, "docServerUrl"
// matched without regard to case, the last string occurrence winning. An
// empty result means the key was absent or null.
base::Result<std::string> decodeAccountResponse(std::string_view body);

}  // namespace kbpush::knowledge
