// The records and the interface every repository source is built around;
// the run loop drives sources only through these.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace kbpush::sources {

// The settings of one repository; within one run they differ only in
// RepositoryPath.
struct Config {
  std::string Platform;
  std::string GitLabToken;
  std::string GitHubToken;
  std::string VelmoraToken;
  std::string KnowledgeAPIBaseURL;
  std::string RepositoryPath;
  std::string GitLabBaseURL;
  std::string GitHubBaseURL;
  std::string SourceBaseURI;
  std::string Branch;
  bool Clean = false;
};

struct RepositoryInfo {
  std::string Name;
  std::string FullName;
  std::string DefaultBranch;
  std::string WebURL;
};

class RepositoryUploader {
 public:
  virtual ~RepositoryUploader() = default;
  virtual base::Result<RepositoryInfo> GetRepositoryInfo() = 0;
  virtual base::Status Run() = 0;
  virtual base::Status TraverseAndUpload() = 0;
  virtual base::Status UploadFileToKnowledgeBucket(const std::string& projectName,
                                                   const std::string& filePath,
                                                   const std::string& fileURL,
                                                   std::string_view content,
                                                   const base::ZonedTime& lastUpdate) = 0;
};

}  // namespace kbpush::sources
