// The program's entry: the environment copied into flags, one run of the
// command layer, and the error line and exit status that close the process.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/root_command.h"
#include "cli/root_flags.h"

namespace kbpush::cli {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// One invocation: args exclude the program name. Returns the exit status (0 or 1).
int runCommandLine(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
                   std::ostream& err, const RootRun& run);

// The process entry: argv and the environment, std::cout/std::cerr, and the
// run handler wired to the account endpoint at accountAPIURL.
int kbpushMain(int argc, char** argv, const std::string& accountAPIURL);

}  // namespace kbpush::cli
