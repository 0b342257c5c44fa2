// Runs the local source on one working copy in either reading form, for the
// benchmark: "batched" is what kbpush runs, "per-file" the git show and git
// log of every file that it replaced. Not part of the program or its tests.
//   local_reading batched|per-file REPOSITORY KNOWLEDGE_API_URL
#include <cstdio>
#include <string_view>

#include "sources/bucket_clearance.h"
#include "sources/local/local.h"

int main(int argc, char** argv) {
  using kbpush::sources::GitReading;
  if (argc != 4) {
    std::fprintf(stderr, "usage: local_reading batched|per-file REPOSITORY KNOWLEDGE_API_URL\n");
    return 2;
  }
  kbpush::sources::Config config;
  config.Platform = "local";
  config.VelmoraToken = "bench";
  config.RepositoryPath = argv[2];
  config.KnowledgeAPIBaseURL = argv[3];
  kbpush::sources::BucketClearance clearance;
  const GitReading reading =
      std::string_view(argv[1]) == "per-file" ? GitReading::kPerFile : GitReading::kBatched;
  auto uploader = kbpush::sources::NewLocalUploader(config, clearance, reading);
  if (!uploader) {
    std::fprintf(stderr, "%s\n", uploader.error().message().c_str());
    return 1;
  }
  auto ran = (*uploader)->Run();
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().message().c_str());
    return 1;
  }
  return 0;
}
