// One source's Knowledge API, the sources' one door to the Knowledge client:
// the HTTP client with its 30-second limit, the service token and the base
// URL, behind the upload and clear that every source forwards to. It also
// keeps the tally that tells a walk whose every upload failed from one that
// succeeded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "knowledge/client.h"
#include "sources/repository.h"

namespace kbpush::sources {

// How a source announces the clear: GitHub warns that it may take a while.
enum class ClearNotice { kPlain, kMayTakeAWhile };

class KnowledgeTarget {
 public:
  explicit KnowledgeTarget(const Config& config);

  // The content's base64 when it is small enough to be sent from memory,
  // made ahead of the upload (on another thread, say) so that upload() only
  // sends; nullopt for a content the upload encodes as it streams it.
  static std::optional<std::string> encodeAhead(std::string_view content);

  // contentBase64, when given, is encodeAhead's result for content.
  base::Status upload(const std::string& projectName, const std::string& filePath,
                      const std::string& fileURL, std::string_view content,
                      const base::ZonedTime& lastUpdate,
                      std::optional<std::string_view> contentBase64 = {});
  // The same for a content read as it is sent, in a bounded memory
  // whatever its size; a stream that fails fails the upload with its error.
  base::Status uploadStream(const std::string& projectName, const std::string& filePath,
                            const std::string& fileURL, knowledge::ContentStream& content,
                            const base::ZonedTime& lastUpdate);
  base::Status clear(const std::string& projectName, ClearNotice notice);

  // A kept file that did not arrive, at whatever step it failed: reading
  // its content counts as much as its upload.
  void fileFailed(const base::Error& error);

  // What a finished walk amounts to: a failure when it kept at least one
  // file and none arrived, so a wrong token, a stopped service or content
  // that cannot be read does not pass as a processed repository.
  base::Status walkOutcome() const;

 private:
  base::Status send(const knowledge::DocumentFile& file);

  base::HttpClient httpClient_;
  std::string velmoraToken_;
  std::string baseURL_;
  int failedFiles_ = 0;
  int succeeded_ = 0;
  std::optional<base::Error> lastFailure_;
};

}  // namespace kbpush::sources
