// The sources' one door to git: which git runs (found once), which
// repository it reads, and the environment it sees. Every git child of the
// sources is started here, so none can be pointed at another repository by
// the caller's environment, and none carries a secret on its command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/pipe_process.h"
#include "base/process.h"

namespace kbpush::sources {

// The git that every command runs: the first in the absolute directories of
// PATH, looked up once.
const base::Result<std::string>& gitProgram();

// The variables that make git read another repository, index or object
// store, or take configuration from the environment (GIT_DIR,
// GIT_WORK_TREE, GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT, ...): what
// "git rev-parse --local-env-vars" prints, asked once, together with the
// list git has printed for years, so a git that cannot answer still gets
// the known ones removed and a newer git's additions are removed too.
const std::vector<std::string>& gitLocalEnvironment();

class Git {
 public:
  // How the repository is named on the command line.
  enum class Layout {
    kWorkingCopy,  // "-C dir": dir or any directory inside a working copy
    kBare,         // "--git-dir=dir": a bare repository, never discovered
  };

  explicit Git(std::string dir, Layout layout = Layout::kWorkingCopy,
               std::vector<std::pair<std::string, std::string>> env = {});

  const std::string& dir() const { return dir_; }
  // The same git for another directory (the top level once it is known).
  Git at(std::string dir) const;

  // "git <repository> args...".
  std::vector<std::string> commandLine(const std::vector<std::string>& args) const;
  // The caller's repository-selecting variables removed, this door's own
  // variables set, then the command's.
  base::ProcessOptions environment(const base::ProcessOptions& command = {}) const;

  // Gives git's standard output unchanged; a failure carries the command,
  // the exit status and what git said: "git ARGS failed: STATUS: WORDS".
  base::Result<std::string> run(const std::vector<std::string>& args,
                                const base::ProcessOptions& options = {}) const;
  // Whatever git ended with; fails only when git cannot be started.
  base::Result<base::ProcessOutput> collect(const std::vector<std::string>& args,
                                            const base::ProcessOptions& options = {}) const;
  // A git that runs beside us, its errors going to /dev/null.
  base::Result<base::PipeProcess> start(const std::vector<std::string>& args,
                                        base::ChildInput input,
                                        const base::ProcessOptions& options = {}) const;

 private:
  std::string dir_;
  Layout layout_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace kbpush::sources
