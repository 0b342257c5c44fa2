// kbpush with its account endpoint on loopback, so end-to-end tests can
// answer the account lookup with a fake.
#include "cli/entry.h"

int main(int argc, char** argv) {
  return kbpush::cli::kbpushMain(argc, argv, KBPUSH_TEST_ACCOUNT_URL);
}
