// Runs one git command in a working copy and turns a failure into a message
// that carries the command, the exit status and what git said.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace kbpush::sources {

// The git that every command runs: the first in the absolute directories of
// PATH, looked up once.
const base::Result<std::string>& gitProgram();

// "git -C repositoryDir args..."; gives git's standard output unchanged.
// git is the one found in the absolute directories of PATH when first needed.
base::Result<std::string> runGit(const std::string& repositoryDir,
                                 const std::vector<std::string>& args,
                                 const base::ProcessOptions& options = {});

}  // namespace kbpush::sources
