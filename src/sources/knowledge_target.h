// One source's Knowledge API: the HTTP client with its 30-second limit, the
// service token and the base URL, behind the upload and clear that every
// source forwards to. It also keeps the tally that tells a walk whose every
// upload failed from one that succeeded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "sources/repository.h"

namespace kbpush::sources {

// How a source announces the clear: GitHub warns that it may take a while.
enum class ClearNotice { kPlain, kMayTakeAWhile };

class KnowledgeTarget {
 public:
  explicit KnowledgeTarget(const Config& config);

  base::Status upload(const std::string& projectName, const std::string& filePath,
                      const std::string& fileURL, std::string_view content,
                      const base::ZonedTime& lastUpdate,
                      std::optional<std::string_view> contentBase64 = {});
  base::Status clear(const std::string& projectName, ClearNotice notice);

  // What a finished walk amounts to: a failure when it tried to upload at
  // least one file and none arrived, so a wrong token or a stopped service
  // does not pass as a processed repository.
  base::Status walkOutcome() const;

  base::HttpClient& httpClient() { return httpClient_; }

 private:
  base::HttpClient httpClient_;
  std::string velmoraToken_;
  std::string baseURL_;
  int attempted_ = 0;
  int succeeded_ = 0;
  std::optional<base::Error> lastFailure_;
};

}  // namespace kbpush::sources
