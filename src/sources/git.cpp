/*
 * Runs one git command to its end in a given repository and returns its output, or an error that
 * repeats the arguments.
 */
#include "sources/git.h"

#include "base/strings.h"

namespace kbpush::sources {

namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) {
      joined.push_back(' ');
    }
    joined += arg;
  }
  return joined;
}

}  // namespace

base::Result<std::string> runGit(const std::string& repositoryDir,
                                 const std::vector<std::string>& args,
                                 const base::ProcessOptions& options) {
  // With -C git works in the repository while this process keeps its own directory.
  std::vector<std::string> argv = {"git", "-C", repositoryDir};
  argv.insert(argv.end(), args.begin(), args.end());

  auto output = base::runProcess(argv, options);
  if (!output) {
    return std::unexpected(base::Error::withCause(
        fmt::format("git {} failed: {}: ", joinArgs(args), output.error().message()),
        output.error()));
  }
  // Git ran but reported failure: the message quotes its combined output, and the cause holds just
  // the status.
  if (!output->succeeded()) {
    std::string message = fmt::format("git {} failed: {}: {}", joinArgs(args), output->statusText(),
                                      base::trimSpace(output->combined()));
    return std::unexpected(
        base::Error::withCause(std::move(message), base::Error(output->statusText())));
  }
  // Returned untrimmed, so a final newline is still there.
  return std::move(output->out);
}

}  // namespace kbpush::sources
