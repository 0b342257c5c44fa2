#include "cli/entry.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/run_handler.h"

namespace kbpush::cli {

int runCommandLine(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
                   std::ostream& err, const RootRun& run) {
  auto root = buildRootCommand(run);
  for (const auto& binding : environmentFlags()) {
    if (auto value = env(binding.variable); value && !value->empty()) {
      // Every bound flag is a text flag of the root, so this cannot fail.
      (void)root->flags().setText(binding.flag, std::move(*value));
    }
  }
  auto status = execute(*root, args, Streams{out, err});
  if (!status) {
    writeAll(err, fmt::format("Error: {}\n", status.error().message()));
    return 1;
  }
  return 0;
}

int kbpushMain(int argc, char** argv, const std::string& accountAPIURL) {
  // Help and usage go through std::cout while log lines go through stdio;
  // std::cout stays synchronised with stdio so the two keep their order.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  RootRun run = [&accountAPIURL, &env](const RootFlags& flags) -> base::Status {
    auto status = runHandler(flags, defaultRunDependencies(accountAPIURL, hostedFetchFrom(env)));
    if (!status) {
      // An account lookup's reply can bring any byte into this message, and
      // the error lines must stay one line each. The command layer's own
      // messages escape what they quote where they are made, and keep the
      // described line breaks of their suggestions.
      return std::unexpected(
          base::Error::withCause(base::escapeControls(status.error().message()), status.error()));
    }
    return status;
  };
  try {
    return runCommandLine(args, env, std::cout, std::cerr, run);
  } catch (const std::exception& e) {
    writeAll(std::cerr, fmt::format("Error: {}\n", base::escapeControls(e.what())));
    return 1;
  }
}

}  // namespace kbpush::cli
