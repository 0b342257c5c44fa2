/*
 * Hands the arguments and the built-in account endpoint to kbpushMain, whose result becomes the
 * exit status.
 */
#include "cli/entry.h"
#include "kbpush/build_info.h"

int main(int argc, char** argv) {
  return kbpush::cli::kbpushMain(argc, argv, kbpush::build::kAccountAPIURL);
}
