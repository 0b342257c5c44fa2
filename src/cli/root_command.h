// kbpush's command tree: the root command with its eleven flags, `version`,
// and the `help`, `completion` and hidden completion-callback commands.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/root_flags.h"

namespace kbpush::cli {

// The root command's work, given the flag values once parsed.
using RootRun = std::function<base::Status(const RootFlags&)>;

// An environment variable that stands in for a flag when set and not empty.
struct EnvironmentFlag {
  std::string_view variable;
  std::string_view flag;
};

// In the order they are copied.
std::span<const EnvironmentFlag> environmentFlags();

std::unique_ptr<Command> buildRootCommand(RootRun run);

// The values of the root command's flags as they stand.
RootFlags rootFlagValues(const FlagSet& flags);

}  // namespace kbpush::cli
