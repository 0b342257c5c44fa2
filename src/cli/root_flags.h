// The values of the root command's flags after the environment and the
// command line have been applied.
#pragma once

#include <string>

namespace kbpush::cli {

struct RootFlags {
  std::string platform;
  std::string gitlabToken;
  std::string githubToken;
  std::string velmoraToken;
  std::string knowledgeAPIURL;
  std::string repositoryPath;
  std::string gitlabURL;
  std::string githubURL;
  std::string sourceBaseURI;
  std::string branch;
  bool clean = false;
};

}  // namespace kbpush::cli
