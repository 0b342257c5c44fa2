#include "cli/command.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/quoting.h"
#include "base/strings.h"

namespace kbpush::cli {
namespace {

// Help texts of the command list start at least this far in, so short
// command names still leave a visible gap before their descriptions.
constexpr std::size_t kMinCommandNameWidth = 11;
constexpr std::size_t kFlagColumnGap = 3;
// Swapping two neighbouring letters counts as two edits here, so "versoin" is still near enough to
// "version".
constexpr std::size_t kMaxSuggestionDistance = 2;

std::string trimRight(std::string text) {
  // For "ab \n" the last kept index is 1 and erasing starts at 2. Text that is empty or all
  // whitespace gives npos and is erased from 0, which leaves an empty string.
  auto end = text.find_last_not_of(" \t\n\r\v\f");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string padded(text);
  // The width counts bytes, not screen columns. Text that is already wide enough comes back whole,
  // never cut.
  if (padded.size() < width) {
    padded.append(width - padded.size(), ' ');
  }
  return padded;
}

// The letters of a text, for counting edits letter by letter rather than
// byte by byte.
std::u32string lettersOf(std::string_view text) {
  std::u32string letters;
  while (!text.empty()) {
    const base::DecodedRune decoded = base::decodeRune(text);
    letters.push_back(decoded.rune);
    text.remove_prefix(decoded.size);
  }
  return letters;
}

std::size_t editDistance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The bytes of the character that starts at `at`: a whole UTF-8 sequence when
// one is there, else the single byte.
std::string_view characterAt(std::string_view text, std::size_t at) {
  // `at` must be inside the text. The cast matters because a plain char may be signed, and a lead
  // byte such as 0xC3 would then shift as a negative number; unsigned, 0xC3 >> 5 is 6 and gives a
  // length of 2.
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80         ? 1
                       : lead >> 5 == 0x6  ? 2
                       : lead >> 4 == 0xE  ? 3
                       : lead >> 3 == 0x1E ? 4
                                           : 1;
  // A sequence cut off by the end of the text falls back to its first byte, which also keeps the
  // loop below within bounds.
  if (at + length > text.size()) {
    return text.substr(at, 1);
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
      return text.substr(at, 1);
    }
  }
  return text.substr(at, length);
}

// A character in single quotes, escaped the way a double-quoted text would be
// except that the single quote is the one that needs a backslash.
std::string quoteCharacter(std::string_view character) {
  // Both quote characters are settled before base::quote is used, since its escaping suits double
  // quotes and would be the wrong way round inside single ones.
  if (character == "'") {
    return "'\\''";
  }
  if (character == "\"") {
    return "'\"'";
  }
  std::string quoted = base::quote(character);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Accepts just these spellings; anything else, such as "yes" or "tRUE", gives nullopt, which apply
// turns into an error.
std::optional<bool> parseTruth(std::string_view value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, value) != std::end(kTrue)) {
    return true;
  }
  if (std::ranges::find(kFalse, value) != std::end(kFalse)) {
    return false;
  }
  return std::nullopt;
}

std::string flagLeftPart(const Flag& flag) {
  // Both forms are eight characters long up to and including the "--", so long names line up
  // whether or not a flag has a letter.
  std::string left = flag.shorthand != '\0' ? fmt::format("  -{}, --", flag.shorthand) : "      --";
  left += flag.name;
  if (flag.kind == FlagKind::kText) {
    left += " string";
  }
  return left;
}

}  // namespace

void writeAll(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

// ---------------------------------------------------------------------------
// FlagSet

Flag& FlagSet::addText(std::string name, std::string usage) {
  Flag flag;
  flag.name = name;
  flag.usage = std::move(usage);
  return flags_.insert_or_assign(std::move(name), std::move(flag)).first->second;
}

Flag& FlagSet::addSwitch(std::string name, std::string usage, char shorthand) {
  Flag flag;
  flag.name = name;
  flag.shorthand = shorthand;
  flag.kind = FlagKind::kSwitch;
  flag.usage = std::move(usage);
  return flags_.insert_or_assign(std::move(name), std::move(flag)).first->second;
}

const Flag* FlagSet::find(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::findShorthand(char letter) const {
  for (const auto& [name, flag] : flags_) {
    // The '\0' test keeps a search for '\0' from matching the flags that have no letter.
    if (flag.shorthand != '\0' && flag.shorthand == letter) {
      return &flag;
    }
  }
  return nullptr;
}

base::Status FlagSet::setText(std::string_view name, std::string value) {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.kind != FlagKind::kText) {
    return base::failf("no such text flag: --{}", name);
  }
  it->second.text = std::move(value);
  return {};
}

std::string FlagSet::text(std::string_view name) const {
  const Flag* flag = find(name);
  return flag ? flag->text : std::string();
}

bool FlagSet::isOn(std::string_view name) const {
  const Flag* flag = find(name);
  return flag && flag->on;
}

// Judges by the spelling alone and changes nothing, so both selectCommand and the completion code
// can call it ahead of any parsing. A word containing "=" carries its value with it.
bool FlagSet::takesNextWord(std::string_view word) const {
  if (word.find('=') != std::string_view::npos) {
    return false;
  }
  const Flag* flag = nullptr;
  if (word.starts_with("--")) {
    flag = find(word.substr(2));
  } else if (word.size() == 2) {
    // A two-character word is expected to start with a dash; the callers check that before asking.
    flag = findShorthand(word[1]);
  } else {
    return false;  // a group of letters, or a lone "-"
  }
  return !(flag && flag->kind == FlagKind::kSwitch);
}

// Stores a value according to the flag's kind. `shownName` is used only in the error text, so that
// it names the flag in the form parse prepared; a switch whose value is refused keeps its old
// state.
base::Status FlagSet::apply(Flag& flag, std::string_view shownName, std::string_view value) {
  if (flag.kind == FlagKind::kText) {
    flag.text = value;
    return {};
  }
  auto truth = parseTruth(value);
  if (!truth) {
    return base::failf("invalid argument {} for {} flag: invalid syntax", base::quote(value),
                       base::quote(shownName));
  }
  flag.on = *truth;
  return {};
}

base::Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }

    if (word[1] == '-') {
      std::string_view body = std::string_view(word).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return base::failf("bad flag syntax: {}", base::escapeControls(word));
      }
      auto equals = body.find('=');
      std::string_view name = body.substr(0, equals);
      auto it = flags_.find(name);
      if (it == flags_.end()) {
        return base::failf("unknown flag: --{}", base::escapeControls(name));
      }
      Flag& flag = it->second;
      std::string shownName = "--" + flag.name;
      std::string_view value;
      if (equals != std::string_view::npos) {
        value = body.substr(equals + 1);
      } else if (flag.kind == FlagKind::kSwitch) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::failf("flag needs an argument: --{}", base::escapeControls(name));
      }
      if (auto applied = apply(flag, shownName, value); !applied) {
        return std::unexpected(applied.error());
      }
      continue;
    }

    // A single dash starts a group of one-letter flags; a text flag among
    // them takes the rest of the group, or else the next word, as its value.
    std::string_view group = std::string_view(word).substr(1);
    for (std::size_t at = 0; at < group.size();) {
      auto it = std::ranges::find_if(flags_, [&](const auto& entry) {
        return entry.second.shorthand != '\0' && entry.second.shorthand == group[at];
      });
      if (it == flags_.end()) {
        return base::failf("unknown shorthand flag: {} in -{}",
                           quoteCharacter(characterAt(group, at)), base::escapeControls(group));
      }
      Flag& flag = it->second;
      // Named as its long form, however it was written.
      std::string shownName = "--" + flag.name;
      std::string_view rest = group.substr(at + 1);
      std::string_view value;
      if (rest.starts_with('=')) {
        value = rest.substr(1);
        at = group.size();
      } else if (flag.kind == FlagKind::kSwitch) {
        value = "true";
        ++at;
      } else if (!rest.empty()) {
        value = rest;
        at = group.size();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        at = group.size();
      } else {
        return base::failf("flag needs an argument: {} in -{}", quoteCharacter(group.substr(at, 1)),
                           base::escapeControls(group));
      }
      if (auto applied = apply(flag, shownName, value); !applied) {
        return std::unexpected(applied.error());
      }
    }
  }
  return positional;
}

std::string FlagSet::listing() const {
  std::size_t widest = 0;
  for (const auto& [name, flag] : flags_) {
    widest = std::max(widest, flagLeftPart(flag).size());
  }
  // With "  -h, --help" as the widest left part, 12 characters, the usage texts start after 15.
  const std::size_t column = widest + kFlagColumnGap;
  std::string continuation = "\n" + std::string(column, ' ');
  std::string text;
  for (const auto& [name, flag] : flags_) {
    std::string usage = flag.usage;
    for (auto at = usage.find('\n'); at != std::string::npos; at = usage.find('\n', at + 1)) {
      usage.replace(at, 1, continuation);
      // Moves to the last inserted space. The continuation itself begins with a newline, and
      // searching from there again would find the same one forever.
      at += continuation.size() - 1;
    }
    text += padRight(flagLeftPart(flag), column) + usage + "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Command

Command::Command(std::string use, std::string shortText, std::string longText)
    : short_(std::move(shortText)), long_(std::move(longText)) {
  auto space = use.find(' ');
  name_ = use.substr(0, space);
  useRest_ = space == std::string::npos ? std::string() : use.substr(space);
  flags_.addSwitch("help", "help for " + name_, 'h');
}

std::string Command::path() const {
  return parent_ ? parent_->path() + " " + name_ : name_;
}

std::string Command::useLine() const {
  std::string line = path() + useRest_;
  // A use text that places "[flags]" itself is left alone, so the marker does not appear twice.
  if (!flags_.all().empty() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// Takes ownership; `child` must not be null. The child keeps a plain pointer back to this command,
// so the parent has to stay at its address. The returned reference survives later additions, since
// the vector holds pointers to the commands.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::findChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name_ == name) {
      return child.get();
    }
  }
  return nullptr;
}

std::vector<const Command*> Command::visibleChildren() const {
  std::vector<const Command*> shown;
  for (const auto& child : children_) {
    if (child->visible()) {
      shown.push_back(child.get());
    }
  }
  std::ranges::sort(shown, {}, &Command::name);
  return shown;
}

// Calls itself through visibleChildren: a command without an operation shows only if some command
// below it is runnable and no command on the way there, itself included, is hidden.
bool Command::visible() const {
  return !hidden_ && (runnable() || !visibleChildren().empty());
}

base::Status Command::run(const std::vector<std::string>& args, const Streams& io) {
  // Calling an empty std::function would throw. execute shows help for a command that cannot run,
  // but a raw-argument command skips that step and relies on this check.
  if (!run_) {
    return base::failf("{} cannot be run", path());
  }
  return run_(*this, args, io);
}

std::string Command::usageText() const {
  std::string text = "Usage:";
  if (runnable()) {
    text += "\n  " + useLine();
  }
  auto children = visibleChildren();
  if (!children.empty()) {
    text += "\n  " + path() + " [command]";
    std::size_t width = kMinCommandNameWidth;
    for (const Command* child : children) {
      // Names longer than the minimum widen the column for the whole list. With the minimum of 11,
      // "help" is followed by 7 spaces of padding and one separator.
      width = std::max(width, child->name().size());
    }
    text += "\n\nAvailable Commands:";
    for (const Command* child : children) {
      text += "\n  " + padRight(child->name(), width) + " " + child->shortText();
    }
  }
  if (!flags_.all().empty()) {
    // The listing ends in a newline; trimming it lets the next section supply its own blank line
    // and leaves the text with a single newline at the end.
    text += "\n\nFlags:\n" + trimRight(flags_.listing());
  }
  if (!children.empty()) {
    text += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                        path());
  }
  return text + "\n";
}

std::string Command::helpText() const {
  std::string about = trimRight(long_.empty() ? short_ : long_);
  return about.empty() ? usageText() : about + "\n\n" + usageText();
}

// ---------------------------------------------------------------------------
// Selection and execution

std::vector<std::string> suggestionsFor(const Command& root, std::string_view word) {
  const std::string lowerWord = base::toLowerSimple(word);
  const std::u32string wordLetters = lettersOf(lowerWord);
  std::vector<std::string> names;
  for (const Command* child : root.visibleChildren()) {
    // Asking for help is never what a mistyped command meant.
    if (child->name() == "help") {
      continue;
    }
    const std::string lowerName = base::toLowerSimple(child->name());
    if (editDistance(wordLetters, lettersOf(lowerName)) <= kMaxSuggestionDistance ||
        lowerName.starts_with(lowerWord)) {
      names.push_back(child->name());
    }
  }
  return names;
}

base::Result<Selection> selectCommand(Command& root, std::span<const std::string> args) {
  Command* current = &root;
  // Marks positions rather than names, so a later argument that happens to equal a command name is
  // kept.
  std::vector<bool> isCommandWord(args.size(), false);
  std::size_t next = 0;
  // Each round looks for one command word, starting behind the last one, and the descent stops at
  // a command without children. Flags passed over on the way are not checked here; they stay in
  // the result for parse to judge.
  while (current->hasChildren()) {
    std::optional<std::size_t> word;
    for (; next < args.size(); ++next) {
      const std::string& arg = args[next];
      if (arg == "--") {
        break;
      }
      if (arg.size() > 1 && arg[0] == '-') {
        if (root.flags().takesNextWord(arg)) {
          // Steps over the flag's value. `next` may end up past the end of `args`, which the loop
          // condition handles.
          ++next;
        }
        continue;
      }
      if (!arg.empty() && arg != "-") {
        word = next;
        break;
      }
    }
    if (!word) {
      break;
    }
    Command* child = current->findChild(args[*word]);
    if (!child) {
      if (current != &root) {
        break;  // an argument of the command found so far
      }
      std::string block;
      if (auto names = suggestionsFor(root, args[*word]); !names.empty()) {
        block = "\n\nDid you mean this?\n";
        for (const auto& name : names) {
          block += "\t" + name + "\n";
        }
      }
      return base::failf("unknown command {} for {}{}", base::quote(args[*word]),
                         base::quote(root.path()), block);
    }
    isCommandWord[*word] = true;
    current = child;
    next = *word + 1;
  }

  Selection selection{.command = current, .args = {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!isCommandWord[i]) {
      selection.args.push_back(args[i]);
    }
  }
  return selection;
}

base::Status execute(Command& root, std::span<const std::string> args, const Streams& io) {
  // A failed selection gets a short hint instead of a usage text, as there is no chosen command
  // whose usage could be shown.
  auto selection = selectCommand(root, args);
  if (!selection) {
    writeAll(io.err, fmt::format("Error: {}\nRun '{} --help' for usage.\n",
                                 selection.error().message(), root.path()));
    return std::unexpected(selection.error());
  }
  Command& command = *selection->command;
  auto report = [&](const base::Error& error) -> base::Status {
    writeAll(io.err, fmt::format("Error: {}\n{}\n", error.message(), command.usageText()));
    return std::unexpected(error);
  };

  std::vector<std::string> words;
  // Raw commands get every word that is not a command name, "--help" included, so no help is shown
  // for them here.
  if (command.rawArguments()) {
    words = std::move(selection->args);
  } else {
    auto parsed = command.flags().parse(selection->args);
    if (!parsed) {
      return report(parsed.error());
    }
    // Checked after parsing, so a malformed flag is reported even when help was asked for. Help
    // goes to io.out and counts as success, also for a command that only groups others.
    if (command.flags().isOn("help") || !command.runnable()) {
      writeAll(io.out, command.helpText());
      return {};
    }
    words = std::move(*parsed);
  }
  if (auto ran = command.run(words, io); !ran) {
    return report(ran.error());
  }
  return {};
}

}  // namespace kbpush::cli
