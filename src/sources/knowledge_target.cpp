/*
 * Forwards uploads and clears to the Knowledge client with one HTTP client, token and base URL,
 * and counts what arrived. Both upload forms fill a DocumentFile and meet in send(), which counts
 * successes; failures are counted when the caller hands them to fileFailed(). walkOutcome() reads
 * both tallies, so it belongs after the last file.
 */
#include "sources/knowledge_target.h"

#include "base/base64.h"
#include "base/log.h"
#include "knowledge/client.h"

namespace kbpush::sources {

KnowledgeTarget::KnowledgeTarget(const Config& config)
    : httpClient_(knowledge::knowledgeClientOptions()),
      velmoraToken_(config.VelmoraToken),
      baseURL_(config.KnowledgeAPIBaseURL) {}

std::optional<std::string> KnowledgeTarget::encodeAhead(std::string_view content) {
  // A content of exactly the threshold size is still encoded here; one byte more gives nullopt.
  if (content.size() > knowledge::kStreamContentAbove) {
    return std::nullopt;
  }
  return base::base64Encode(content);
}

base::Status KnowledgeTarget::upload(const std::string& projectName, const std::string& filePath,
                                     const std::string& fileURL, std::string_view content,
                                     const base::ZonedTime& lastUpdate,
                                     std::optional<std::string_view> contentBase64) {
  // content and contentBase64 are views, so the caller's buffers have to last until this returns.
  return send({.projectName = projectName,
               .filePath = filePath,
               .fileURL = fileURL,
               .content = content,
               .lastUpdate = lastUpdate,
               .contentBase64 = contentBase64});
}

base::Status KnowledgeTarget::uploadStream(const std::string& projectName,
                                           const std::string& filePath, const std::string& fileURL,
                                           knowledge::ContentStream& content,
                                           const base::ZonedTime& lastUpdate) {
  return send({.projectName = projectName,
               .filePath = filePath,
               .fileURL = fileURL,
               .lastUpdate = lastUpdate,
               .contentStream = &content});
}

base::Status KnowledgeTarget::send(const knowledge::DocumentFile& file) {
  auto uploaded =
      knowledge::uploadFileToKnowledgeBucket(httpClient_, velmoraToken_, baseURL_, file);
  if (uploaded) {
    ++succeeded_;
  }
  return uploaded;
}

base::Status KnowledgeTarget::clear(const std::string& projectName, ClearNotice notice) {
  if (notice == ClearNotice::kMayTakeAWhile) {
    KB_LOG("Clearing knowledge bucket for project: {}. This can take while...", projectName);
  } else {
    KB_LOG("Clearing knowledge bucket for project: {}", projectName);
  }
  return knowledge::deleteAllDocuments(httpClient_, velmoraToken_, baseURL_, projectName);
}

void KnowledgeTarget::fileFailed(const base::Error& error) {
  ++failedFiles_;
  lastFailure_ = error;
}

base::Status KnowledgeTarget::walkOutcome() const {
  // One arrival is enough to pass: 3 failures and no success give "failed to upload any of 3
  // files", while 3 failures and 1 success pass. With no failure recorded, lastFailure_ is empty,
  // so a walk that kept no file passes too.
  if (succeeded_ == 0 && lastFailure_) {
    return base::failWrap(fmt::format("failed to upload any of {} files", failedFiles_),
                          *lastFailure_);
  }
  return {};
}

}  // namespace kbpush::sources
