/*
 * Supplies shell completion in two halves: candidates for a partly typed command line, and the
 * scripts that make a shell ask for them. A script runs the program with kCompleteCommandName and
 * the words typed so far, then reads lines in the form formatCandidates writes: a value,
 * optionally followed by a tab and a description. completionCandidates replays the earlier words
 * with walk and uses the resulting position to offer flag values, flag names, help topics or
 * command names. Directories are not listed here; a directive line tells the script to handle them
 * in the shell. The command tree is only read, and no flag is applied.
 */
#include "cli/completion.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kbpush::cli {
namespace {

// Case-sensitive prefix test on the whole word; an empty `typed` lets everything through.
void keepMatching(std::vector<Candidate>& into, std::string value, std::string description,
                  std::string_view typed) {
  if (value.starts_with(typed)) {
    into.push_back({std::move(value), std::move(description)});
  }
}

std::vector<Candidate> commandNames(const Command& command, std::string_view typed) {
  std::vector<Candidate> candidates;
  for (const Command* child : command.visibleChildren()) {
    keepMatching(candidates, child->name(), child->shortText(), typed);
  }
  return candidates;
}

// Flags whose value is a comma-separated list of directories. Local working
// copies are what --repository-path names most often; an owner/repo path on
// GitHub or GitLab has nothing a shell could complete, so directories are
// offered whatever the platform.
constexpr std::array<std::string_view, 1> kDirectoryListFlags = {"repository-path"};

// `prefix` is the "--flag=" in front of the value when both stand in one word.
std::vector<Candidate> flagValues(const Flag* flag, std::string_view prefix,
                                  std::string_view typed) {
  std::vector<Candidate> candidates;
  // Nothing is offered for an unknown flag or for a switch.
  if (flag == nullptr || flag->kind != FlagKind::kText) {
    return candidates;
  }
  if (std::ranges::find(kDirectoryListFlags, flag->name) != kDirectoryListFlags.end()) {
    // `typed` must begin with `prefix`, otherwise this could throw or cut at the wrong place. Both
    // calls ensure it, passing either "" or the front part of `typed` itself.
    std::string_view value = typed.substr(prefix.size());
    // Only the path after the last comma is being completed. For "--repository-path=a,b/c" the
    // value is "a,b/c", the front becomes "--repository-path=a," and the shell is left to complete
    // "b/c".
    auto comma = value.rfind(',');
    std::string front(prefix);
    if (comma != std::string_view::npos) {
      front += value.substr(0, comma + 1);
    }
    candidates.push_back({.value = front, .description = {}, .kind = CandidateKind::kDirectories});
    return candidates;
  }
  for (const auto& choice : flag->choices) {
    // The prefix is put back on each choice because `typed` still contains it: "--platform=github"
    // is compared with "--platform=gi".
    keepMatching(candidates, std::string(prefix) + choice, {}, typed);
  }
  return candidates;
}

std::vector<Candidate> flagNames(const Command& command, std::string_view typed) {
  std::vector<Candidate> candidates;
  for (const auto& [name, flag] : command.flags().all()) {
    keepMatching(candidates, "--" + name, flag.usage, typed);
  }
  // A single "-" matches long and short forms alike. Something like "-h" rules out the long names
  // by itself, since they all start with "--".
  if (!typed.starts_with("--")) {
    for (const auto& [name, flag] : command.flags().all()) {
      if (flag.shorthand != '\0') {
        // The braces build a string of two characters; parentheses would select the constructor
        // that takes a count and a fill character.
        keepMatching(candidates, std::string{'-', flag.shorthand}, flag.usage, typed);
      }
    }
  }
  return candidates;
}

// Where the words before the one being completed leave the command line.
struct Position {
  // Never null: it starts at the root and moves only to children that were found.
  const Command* command;
  std::vector<std::string> arguments;  // words that name no command
  bool valueExpected = false;          // the last word is a flag waiting for its value
  const Flag* pendingFlag = nullptr;   // that flag, when it is known
  bool flagsEnded = false;             // after a lone "--"
};

// Replays the finished words without failing on any of them, since a half-typed line may hold
// mistakes. Flags are looked up in the command reached so far, and the result points into the
// tree, so it must not outlive `root`.
Position walk(const Command& root, std::span<const std::string> words) {
  Position at{.command = &root, .arguments = {}};
  for (const std::string& word : words) {
    // Has to be the first test: a flag's value may look like "--", another flag or a command name,
    // and must be swallowed as a value all the same.
    if (at.valueExpected) {
      at.valueExpected = false;
      at.pendingFlag = nullptr;
    } else if (at.flagsEnded) {
      at.arguments.push_back(word);
    } else if (word == "--") {
      at.flagsEnded = true;
    } else if (word.size() > 1 && word[0] == '-') {
      // A switch or a "--flag=value" word leaves nothing pending.
      if (at.command->flags().takesNextWord(word)) {
        at.valueExpected = true;
        // takesNextWord says yes only to a long form or a two-character word, so word[1] is the
        // flag's letter. An unknown flag leaves this null, and its value is then skipped without
        // suggestions.
        at.pendingFlag = word.starts_with("--") ? at.command->flags().find(word.substr(2))
                                                : at.command->flags().findShorthand(word[1]);
      }
    } else if (word.empty() || word == "-") {
      // neither a flag nor a command word
    } else if (const Command* child = at.command->findChild(word);
               child != nullptr && child->visible() && at.arguments.empty()) {
      // Reached only while no plain argument has been seen: the first one ends the descent, so
      // later words that match a child's name are arguments as well.
      at.command = child;
    } else {
      at.arguments.push_back(word);
    }
  }
  return at;
}

// `help` completes the path of the command it is asked about.
std::vector<Candidate> helpTopics(const Command& root, const std::vector<std::string>& path,
                                  std::string_view typed) {
  const Command* command = &root;
  for (const auto& name : path) {
    // Each name must be a visible child of the one before. After "help completion" the children of
    // completion are offered; an unknown or hidden name on the way yields nothing.
    command = command->findChild(name);
    if (command == nullptr || !command->visible()) {
      return {};
    }
  }
  return commandNames(*command, typed);
}

// The @...@ marks are filled in by completionScript. For "--platform=gi" bash supplies the pieces
// "--platform", "=" and "gi"; the loop joins them into one word, `front` becomes "--platform=",
// and the reply "--platform=github" is cut to "github". On a directives line, the text after the
// tab is the part to keep: with "--repository-path=a,b" typed it is "--repository-path=a,", so the
// helper receives "a," as `kept` and "b" as the path. Descriptions are always dropped, so this
// script has no @DESCRIPTIONS@ mark.
constexpr std::string_view kBashScript = R"(# bash completion for @PROGRAM@
#
# Load it into the current shell with:
#   source <(@PROGRAM@ completion bash)
# or install it as bash-completion/completions/@PROGRAM@ in a data directory.

# Offers the directories that complete the word after `kept`, the part of
# bash's own word in front of the directory (earlier comma-separated paths).
@FUNCTION@_directories() {
    local kept=$1 path=$2 dir quoted
    local -a found dirs
    mapfile -t found < <(compgen -d -- "$path")
    # Hidden directories only when the name being completed starts with a
    # dot, as file name completion does by default.
    for dir in "${found[@]}"; do
        [[ ${dir##*/} == .* && ${path##*/} != .* ]] || dirs+=("$dir")
    done
    if [[ -z $kept ]]; then
        # The word is one path: readline quotes it and adds the "/".
        compopt -o filenames 2>/dev/null
        COMPREPLY+=("${dirs[@]}")
        return 0
    fi
    # Readline would take "a,dir" for one file name, so quote and end each
    # directory here, keeping a leading "~" unquoted for the shell to expand.
    compopt -o nospace 2>/dev/null
    for dir in "${dirs[@]}"; do
        printf -v quoted '%q' "$dir"
        [[ $quoted == '\~'* ]] && quoted=${quoted:1}
        COMPREPLY+=("$kept$quoted/")
    done
}

@FUNCTION@() {
    local cword=$COMP_CWORD
    ((cword > 0)) || return 0
    local program=${COMP_WORDS[0]}
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}

    # Bash splits "--flag=value" at "="; glue the pieces back together so the
    # program sees the words as they were typed.
    local -a words=()
    local i word
    for ((i = 1; i <= cword; i++)); do
        word=${COMP_WORDS[i]}
        if ((${#words[@]} > 0)) && [[ ${words[-1]} == -* ]] &&
            { [[ $word == "=" && ${words[-1]} != *=* ]] ||
                [[ ${COMP_WORDS[i - 1]} == "=" && ${words[-1]} == *= ]]; }; then
            words[-1]+=$word
        else
            words+=("$word")
        fi
    done

    # Candidates come back whole ("--platform=github") but bash replaces only
    # its own last word, so the part in front of that word is dropped.
    # Bash makes a run of word-break characters (the "=" of "--flag=") a word
    # of its own, while readline completes only the text after it.
    local current=${COMP_WORDS[cword]} rest=${COMP_WORDS[cword]}
    while [[ -n $rest && $COMP_WORDBREAKS == *"${rest:0:1}"* ]]; do
        rest=${rest:1}
    done
    [[ -n $rest ]] || current=""
    local typed=${words[-1]}
    local front=${typed:0:${#typed}-${#current}}
    local line candidate
    COMPREPLY=()
    while IFS= read -r line; do
        candidate=${line%%$'\t'*}
        if [[ $candidate == "@DIRECTORIES@" ]]; then
            line=${line#*$'\t'}
            @FUNCTION@_directories "${line:${#front}}" "${typed:${#line}}"
            continue
        fi
        if [[ -n $front ]]; then
            [[ $candidate == "$front"* ]] || continue
            candidate=${candidate:${#front}}
        fi
        COMPREPLY+=("$candidate")
    done < <("$program" @CALLBACK@ "${words[@]}" 2>/dev/null)
    return 0
}

complete -F @FUNCTION@ @PROGRAM@
)";

// Splits the program's output at newlines and keeps two parallel lists: bare values for compadd,
// and "value:description" entries for _describe. Colons inside a value are escaped because
// _describe takes the first unescaped one as the separator. For directories, compset -P moves the
// fixed front part out of the word, and the (b) flag quotes its pattern characters so that it
// matches literally. The function is named after the program itself, so @FUNCTION@ does not occur
// here.
constexpr std::string_view kZshScript = R"(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
#
# Install it as _@PROGRAM@ in a directory of $fpath before compinit runs, or
# load it into the current shell (after compinit) with:
#   source <(@PROGRAM@ completion zsh)

_@PROGRAM@() {
    local -a lines values described
    local line value
    # words[1] is the program as typed; words[CURRENT] is the word being
    # completed, empty after a blank.
    lines=("${(@f)$(${~words[1]} @CALLBACK@ "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        value=${line%%$'\t'*}
        if [[ $value == "@DIRECTORIES@" ]]; then
            # The flag and earlier comma-separated paths stay as typed.
            compset -P "${(b)line#*$'\t'}"
            _directories
            return
        fi
        values+=("$value")
        if [[ $line == *$'\t'* ]]; then
            described+=("${value//:/\\:}:${line#*$'\t'}")
        else
            described+=("${value//:/\\:}")
        fi
    done
    (( ${#values} )) || return 1
    if (( @DESCRIPTIONS@ )); then
        _describe -t candidates '@PROGRAM@' described
    else
        compadd -a values
    fi
}

# Autoloaded from $fpath, this file is the body of _@PROGRAM@: running it
# defines the function above and then completes at once, so the very first
# TAB already works. Sourced, it only registers the function.
if [[ ${funcstack[1]} == _@PROGRAM@ ]]; then
    _@PROGRAM@ "$@"
else
    compdef _@PROGRAM@ @PROGRAM@
fi
)";

// Fish reads candidates as a value, a tab and a description, which is how the program prints them,
// so with descriptions on the lines pass through unchanged; otherwise all from the tab on is
// removed. Directory results get the fixed front part put back, because fish replaces the whole
// current word. The first `complete` line erases earlier rules for the program, so loading the
// script again does not pile them up, and -f turns off fish's ordinary file suggestions.
constexpr std::string_view kFishScript = R"(# fish completion for @PROGRAM@
#
# Load it into the current shell with:
#   @PROGRAM@ completion fish | source
# or install it as fish/vendor_completions.d/@PROGRAM@.fish in a data directory.

function @FUNCTION@
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    # Quoted, so that an empty current word still reaches the program.
    set -l current (commandline -ct)
    set -l found
    for line in ($program @CALLBACK@ $words "$current" 2>/dev/null)
        set -l parts (string split -m 1 \t -- $line)
        if test "$parts[1]" = '@DIRECTORIES@'
            # The flag and earlier comma-separated paths stay as typed.
            set -l front "$parts[2]"
            set -l path (string sub -s (math (string length -- $front) + 1) -- "$current")
            for dir in (__fish_complete_directories "$path")
                set -a found "$front$dir"
            end
        else
            set -a found $line
        end
    end
    set -q found[1]; or return
    if test @DESCRIPTIONS@ -eq 1
        printf '%s\n' $found
    else
        string replace -r '\t.*$' '' -- $found
    end
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -a '(@FUNCTION@)'
)";

// Words are collected up to the first element that ends at or after the cursor, and the word being
// completed is then added separately, so it is passed on even when empty. String constants
// contribute their value without the quotes, other elements their source text. Splitting into at
// most two parts keeps any further tab inside the description. The tip falls back to the value
// when descriptions are off or the line has none.
constexpr std::string_view kPowerShellScript = R"(# powershell completion for @PROGRAM@
#
# Load it into the current session with:
#   @PROGRAM@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@PROGRAM@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = $CommandAst.CommandElements
    $program = $elements[0].Extent.Text
    # The words before the one being completed, as the program would get them.
    $words = @()
    foreach ($element in ($elements | Select-Object -Skip 1)) {
        if ($element.Extent.EndOffset -ge $CursorPosition) { break }
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $words += $element.Value
        } else {
            $words += $element.Extent.Text
        }
    }
    $words += $WordToComplete

    # Older PowerShell drops empty arguments to native programs; quotes keep them.
    if ($PSVersionTable.PSVersion -lt [version]'7.3.0' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
        $words = @($words | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }

    $showDescriptions = @DESCRIPTIONS@ -eq 1
    & $program @CALLBACK@ @words 2>$null | ForEach-Object {
        if ($_ -eq '') { return }
        $parts = $_ -split "`t", 2
        # Offering nothing for a directory leaves it to PowerShell's own
        # path completion.
        if ($parts[0] -eq '@DIRECTORIES@') { return }
        $value = $parts[0]
        $tip = $value
        if ($showDescriptions -and $parts.Count -gt 1 -and $parts[1] -ne '') { $tip = $parts[1] }
        [System.Management.Automation.CompletionResult]::new($value, $value, 'ParameterValue', $tip)
    }
}
)";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, as an empty pattern would match at every position
  // and the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A shell function name made from the program name.
std::string functionName(std::string_view programName) {
  std::string name = "__";
  for (char c : programName) {
    // Everything but ASCII letters and digits becomes "_", so "kb-push" gives
    // "__kb_push_complete". The fixed "__" in front also keeps a program name that starts with a
    // digit from leading the function name.
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += word ? c : '_';
  }
  return name + "_complete";
}

}  // namespace

// The last of `words` is the one being completed, and it is an empty string after a blank. An
// empty span is treated like one empty word at the root. The order of the tests below decides what
// a word means.
std::vector<Candidate> completionCandidates(const Command& root,
                                            std::span<const std::string> words) {
  std::string_view typed = words.empty() ? std::string_view() : std::string_view(words.back());
  // The empty case is separate because size() - 1 would wrap around to a huge count.
  Position at = walk(root, words.empty() ? words : words.first(words.size() - 1));

  // Comes before the dash tests, because the value of a waiting flag may itself begin with "-".
  if (at.valueExpected) {
    return flagValues(at.pendingFlag, "", typed);
  }
  if (at.flagsEnded) {
    return {};
  }
  if (typed.starts_with("--")) {
    if (auto equals = typed.find('='); equals != std::string_view::npos) {
      // In "--platform=gi" the "=" is at index 10, so the name is the 8 characters from index 2
      // and the prefix is the first 11, "--platform=".
      const Flag* flag = at.command->flags().find(typed.substr(2, equals - 2));
      return flagValues(flag, typed.substr(0, equals + 1), typed);
    }
  }
  if (typed.starts_with("-")) {
    return flagNames(*at.command, typed);
  }
  // Must precede the test for arguments below, since the topic names typed after help are
  // themselves collected as arguments. Only a help command directly under the root is treated this
  // way.
  if (at.command->name() == "help" && at.command->parent() == &root) {
    return helpTopics(root, at.arguments, typed);
  }
  // Once a plain argument has been typed, no command name can follow.
  if (!at.arguments.empty()) {
    return {};
  }
  return commandNames(*at.command, typed);
}

std::string formatCandidates(std::span<const Candidate> candidates) {
  std::string text;
  for (const auto& candidate : candidates) {
    if (candidate.kind == CandidateKind::kDirectories) {
      // The tab is written even when the value is empty: the bash and zsh scripts strip everything
      // through it, and without one they would take the directive itself for the part to keep.
      text += std::string(kDirectoriesDirective) + "\t" + candidate.value + "\n";
      continue;
    }
    text += candidate.value;
    if (!candidate.description.empty()) {
      text += "\t" + candidate.description;
    }
    text += "\n";
  }
  return text;
}

std::string completionScript(Shell shell, std::string_view programName, Descriptions descriptions) {
  std::string script;
  switch (shell) {
    case Shell::kBash:
      script = kBashScript;
      break;
    case Shell::kZsh:
      script = kZshScript;
      break;
    case Shell::kFish:
      script = kFishScript;
      break;
    case Shell::kPowerShell:
      script = kPowerShellScript;
      break;
  }
  // Each mark is replaced wherever it occurs, and one that a script does not use is simply not
  // found. The scripts and the program thus share the same callback name and directive text, so
  // changing either constant updates both sides, though a script already installed keeps the old
  // one.
  replaceAll(script, "@FUNCTION@", functionName(programName));
  replaceAll(script, "@PROGRAM@", programName);
  replaceAll(script, "@CALLBACK@", kCompleteCommandName);
  replaceAll(script, "@DIRECTORIES@", kDirectoriesDirective);
  // The scripts compare this with 1 or evaluate it as a number, so it has to be a digit rather
  // than a word such as "true".
  replaceAll(script, "@DESCRIPTIONS@", descriptions == Descriptions::kShow ? "1" : "0");
  return script;
}

}  // namespace kbpush::cli
