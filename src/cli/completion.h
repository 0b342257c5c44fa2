// Shell completion for kbpush: the scripts for bash, zsh, fish and PowerShell,
// and the candidates they ask the program for through a hidden command, so
// the scripts never need to know the command tree themselves.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace kbpush::cli {

// The hidden command the scripts call back: `kbpush __complete WORD...`,
// where the last word is the one being completed (empty after a blank).
inline constexpr std::string_view kCompleteCommandName = "__complete";

// The line that tells a script to complete directories itself, followed by
// a tab and the part of the word in front of the directory being typed (a
// "--flag=", earlier comma-separated paths), which the shell keeps as typed.
// The shells know best how to list, quote and expand ("~") paths. No command,
// flag or value begins with a colon, so the line cannot be mistaken for one.
inline constexpr std::string_view kDirectoriesDirective = ":directories";

enum class Shell { kBash, kZsh, kFish, kPowerShell };
enum class Descriptions { kShow, kHide };

enum class CandidateKind { kWord, kDirectories };

struct Candidate {
  // For kDirectories: the part of the word in front of the directory.
  std::string value;
  std::string description;
  CandidateKind kind = CandidateKind::kWord;

  bool operator==(const Candidate&) const = default;
};

// What may stand in the last of `words` (the words after the program name).
std::vector<Candidate> completionCandidates(const Command& root,
                                            std::span<const std::string> words);

// One line per candidate: the value, and a tab and the description when
// there is one; a Directories candidate as the directive line.
std::string formatCandidates(std::span<const Candidate> candidates);

// A script that registers completion for `programName`; it calls back the
// program the way the shell found it.
std::string completionScript(Shell shell, std::string_view programName, Descriptions descriptions);

}  // namespace kbpush::cli
