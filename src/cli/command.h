// kbpush's own small command layer: a tree of commands with their flags, the
// choice of a command from the words of a command line, flag parsing, and the
// help, usage and error texts a user sees.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kbpush::cli {

enum class FlagKind { kText, kSwitch };

struct Flag {
  std::string name;
  char shorthand = '\0';  // '\0' when the flag has no one-letter form
  FlagKind kind = FlagKind::kText;
  std::string usage;
  std::vector<std::string> choices;  // values offered by shell completion
  std::string text;                  // current value of a text flag
  bool on = false;                   // current value of a switch
};

class FlagSet {
 public:
  Flag& addText(std::string name, std::string usage);
  Flag& addSwitch(std::string name, std::string usage, char shorthand = '\0');

  const Flag* find(std::string_view name) const;
  const Flag* findShorthand(char letter) const;
  // Sorted by name.
  const std::map<std::string, Flag, std::less<>>& all() const { return flags_; }

  // Sets a text flag's current value from outside the command line (the
  // environment); its default, which help never shows anyway, is unchanged.
  base::Status setText(std::string_view name, std::string value);
  // Current values; empty / false for a name that is not defined.
  std::string text(std::string_view name) const;
  bool isOn(std::string_view name) const;

  // Whether a flag word, written as `word`, carries its value in the next
  // word. Only a flag known to be a switch is sure not to: an unknown flag may
  // be a mistyped text flag, and its value must not pass for a command word.
  bool takesNextWord(std::string_view word) const;

  // Applies the flags among `args` and returns the other words in order. A
  // lone "--" ends the flags; the words after it are returned as they are.
  base::Result<std::vector<std::string>> parse(std::span<const std::string> args);

  // One line per flag, help texts aligned in one column.
  std::string listing() const;

 private:
  base::Status apply(Flag& flag, std::string_view shownName, std::string_view value);

  std::map<std::string, Flag, std::less<>> flags_;
};

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Writes `text` in one piece and flushes, so no half line ever shows.
void writeAll(std::ostream& stream, std::string_view text);

class Command;
using RunOperation = std::function<base::Status(
    Command& command, const std::vector<std::string>& args, const Streams& io)>;

class Command {
 public:
  // `use` starts with the command's name ("help [command]"). Every command
  // gets -h/--help.
  Command(std::string use, std::string shortText, std::string longText = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return name_; }
  const std::string& shortText() const { return short_; }
  // "kbpush", "kbpush completion bash".
  std::string path() const;
  // The path with the rest of the use line, plus " [flags]".
  std::string useLine() const;

  Command* parent() const { return parent_; }
  Command& add(std::unique_ptr<Command> child);
  // Any child of that name, hidden ones included.
  Command* findChild(std::string_view name) const;
  bool hasChildren() const { return !children_.empty(); }
  // Children a user is shown: not hidden, and able to do something. Sorted.
  std::vector<const Command*> visibleChildren() const;
  bool visible() const;

  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }

  void setRun(RunOperation run) { run_ = std::move(run); }
  bool runnable() const { return static_cast<bool>(run_); }
  base::Status run(const std::vector<std::string>& args, const Streams& io);

  void setHidden(bool hidden) { hidden_ = hidden; }
  bool hidden() const { return hidden_; }
  // The command receives its words unparsed (a completion callback receives
  // partial flags as words).
  void setRawArguments(bool raw) { rawArguments_ = raw; }
  bool rawArguments() const { return rawArguments_; }

  std::string usageText() const;
  std::string helpText() const;

 private:
  std::string name_;
  std::string useRest_;  // the use line after the name
  std::string short_;
  std::string long_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  RunOperation run_;
  bool hidden_ = false;
  bool rawArguments_ = false;
};

struct Selection {
  Command* command;
  std::vector<std::string> args;  // all words but the command names
};

// Follows the command names among `args` from `root`. Flags and their values
// are told apart with the root's flags. Fails with "unknown command ..." when
// the first command word names no child of the root.
base::Result<Selection> selectCommand(Command& root, std::span<const std::string> args);

// Visible children of `root` (other than help) near to `word`.
std::vector<std::string> suggestionsFor(const Command& root, std::string_view word);

// One invocation: select, parse, run or show help. Failures are reported on
// io.err as they happen and returned for the caller's own report.
base::Status execute(Command& root, std::span<const std::string> args, const Streams& io);

}  // namespace kbpush::cli
