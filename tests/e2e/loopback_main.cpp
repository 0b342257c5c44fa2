// kbpush with its account endpoint on loopback, so end-to-end tests can
// answer the account lookup with a fake. The test names the endpoint when it
// starts the program, so each test's fake listens on a port of its own.
#include <cstdlib>

#include "cli/entry.h"

int main(int argc, char** argv) {
  const char* accountURL = std::getenv("KBPUSH_TEST_ACCOUNT_URL");
  return kbpush::cli::kbpushMain(argc, argv, accountURL != nullptr ? accountURL : "");
}
