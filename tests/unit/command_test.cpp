// The command layer on its own: flag parsing, command selection,
// suggestions and the layout of usage text.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/root_command.h"

namespace kbpush::cli {
namespace {

using base::Status;
using ::testing::ElementsAreArray;

// A flag set with every shape the parser knows: a long text flag, and a
// switch and a text flag with one-letter forms.
FlagSet sampleFlags() {
  FlagSet flags;
  flags.addText("name", "a name");
  // addText hands back the flag it added, so the one-letter form can be set on it here, whereas
  // addSwitch takes the letter as an argument. The name flag gets no letter at all.
  flags.addText("out", "where to").shorthand = 'o';
  flags.addSwitch("verbose", "say more", 'v');
  return flags;
}

// Rows are filled in by position, so the order of the fields matters. Those after error have
// defaults, which lets a row stop at the last value it cares about.
struct ParseCase {
  std::vector<std::string> args;
  std::string error;  // empty when the parse succeeds
  std::vector<std::string> positional = {};
  std::string name = {};
  std::string out = {};
  // False is expected both when the switch was never given and when a later --verbose=0 turned it
  // off again.
  bool verbose = false;
};

TEST(FlagSetParse, ValuesAndErrors) {
  // A text flag takes the next word whatever it looks like: in "--name --verbose" the name becomes
  // "--verbose" and the switch stays off. Letters can share one dash: in "-vo file" v is switched
  // on and o takes "file", while in "-ofile" the rest of the word is the value. Only the first
  // equals sign splits, so "--name=a=b" gives "a=b". A lone dash and an empty word are positional,
  // and after "--" everything is. An unknown letter is quoted whole, even when it is two bytes
  // long.
  const std::vector<ParseCase> cases = {
      {{"--name", "n", "word", "--verbose"}, "", {"word"}, "n", "", true},
      {{"--name=a=b"}, "", {}, "a=b"},
      {{"--name", "--verbose"}, "", {}, "--verbose"},
      {{"--name="}, "", {}, ""},
      {{"-vo", "file"}, "", {}, "", "file", true},
      {{"-ofile"}, "", {}, "", "file"},
      {{"-o=file", "-vv"}, "", {}, "", "file", true},
      {{"--verbose", "--verbose=0"}, "", {}, "", "", false},
      {{"-v=F"}, "", {}, "", "", false},
      {{"a", "--", "--name", "-v"}, "", {"a", "--name", "-v"}},
      {{"-", "", "x"}, "", {"-", "", "x"}},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      // What was typed stays on the error's one line.
      {{"-\n"}, "unknown shorthand flag: '\\n' in -\\n"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--verbose=yes"}, "invalid argument \"yes\" for \"--verbose\" flag: invalid syntax"},
      {{"-v="}, "invalid argument \"\" for \"--verbose\" flag: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Parsing leaves its values in the set, so each row needs a new one. With a shared set, the
    // first row's --verbose would still be on in the second.
    FlagSet flags = sampleFlags();
    auto parsed = flags.parse(c.args);
    // Rows that expect an error check the message alone and not what the flags hold afterwards.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.positional);
    EXPECT_EQ(flags.text("name"), c.name);
    EXPECT_EQ(flags.text("out"), c.out);
    EXPECT_EQ(flags.isOn("verbose"), c.verbose);
  }
}

// Gives a command something to run, which it needs to be listed in its parent's help.
Status noOp(Command&, const std::vector<std::string>&, const Streams&) {
  return {};
}

TEST(CommandUsage, PadsNamesAndLeavesOutWhatCannotBeUsed) {
  Command root("tool", "Does things");
  root.setRun(noOp);
  // The line break in this description checks that the second line is indented to the description
  // column.
  root.flags().addText("a", "first\nsecond line");
  root.flags().addSwitch("zzz-long-switch", "last");
  // The longest name sets the column. This one has 18 characters, so "b" is followed by 18 spaces
  // to line up with it.
  root.add(std::make_unique<Command>("a-rather-long-name", "Long one")).setRun(noOp);
  root.add(std::make_unique<Command>("b", "Short one")).setRun(noOp);
  // With neither a run function nor children of its own, this command must not be listed.
  root.add(std::make_unique<Command>("empty-group", "Nothing to run"));
  auto& secret = root.add(std::make_unique<Command>("secret", "Hidden"));
  // It can be run, so only the hidden mark set next can be what keeps it out of the list.
  secret.setRun(noOp);
  secret.setHidden(true);

  // The help flag is expected though the test never added it, and it sorts by name between the
  // other two.
  EXPECT_EQ(root.helpText(),
            "Does things\n\n"
            "Usage:\n"
            "  tool [flags]\n"
            "  tool [command]\n\n"
            "Available Commands:\n"
            "  a-rather-long-name Long one\n"
            "  b                  Short one\n\n"
            "Flags:\n"
            "      --a string          first\n"
            "                          second line\n"
            "  -h, --help              help for tool\n"
            "      --zzz-long-switch   last\n\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

struct SelectCase {
  std::vector<std::string> args;
  std::string path;  // the selected command's path, or the error message
  // What is left of args once the command words are taken out, in the original order and with
  // flags kept.
  std::vector<std::string> rest = {};
};

TEST(SelectCommand, FollowsCommandWordsPastFlags) {
  auto root = buildRootCommand([](const RootFlags&) { return Status(); });
  // "--platform" takes a value, so "version" after it is that value and the root stays selected.
  // "--clean" is a switch, so the search goes on past it, and past "-" and the empty word, to
  // "version". An unknown flag or "--" ends the search. A word that matches no command is an error
  // at the root, but under "completion" it is left as an argument.
  const std::vector<SelectCase> cases = {
      {{}, "kbpush"},
      {{"-h", "version"}, "kbpush version", {"-h"}},
      {{"--platform", "version"}, "kbpush", {"--platform", "version"}},
      {{"--unknown", "version"}, "kbpush", {"--unknown", "version"}},
      {{"--clean", "-", "", "version", "x"}, "kbpush version", {"--clean", "-", "", "x"}},
      {{"--", "version"}, "kbpush", {"--", "version"}},
      {{"version", "help"}, "kbpush version", {"help"}},
      {{"completion", "bash", "zsh"}, "kbpush completion bash", {"zsh"}},
      {{"completion", "nope"}, "kbpush completion", {"nope"}},
      {{"nope", "version"}, "unknown command \"nope\" for \"kbpush\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto selection = selectCommand(*root, c.args);
    if (!selection) {
      EXPECT_EQ(selection.error().message(), c.path);
      continue;
    }
    EXPECT_EQ(selection->command->path(), c.path);
    EXPECT_EQ(selection->args, c.rest);
  }
}

TEST(Suggestions, NearOrPrefixedVisibleCommands) {
  auto root = buildRootCommand([](const RootFlags&) { return Status(); });
  // Two edits are near enough and three are not: "vrsn" lacks three letters of "version" and gets
  // nothing. "versiöö" differs in two letters but would be four edits if bytes were counted. A
  // prefix matches at any distance, as "c" does for "completion".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"versoin", {"version"}},
      {"VERSION", {"version"}},
      {"vrsion", {"version"}},
      {"vrsn", {}},
      {"Comp", {"completion"}},
      {"c", {"completion"}},
      {"completions", {"completion"}},
      {"hlp", {}},
      // Edits count letters, not their bytes, and case folds beyond ASCII.
      {"versiöö", {"version"}},
      {"VERSİON", {"version"}},
      {"vérsiöñ", {}},
      {"__complet", {}},
      {"x", {}},
  };
  for (const auto& [word, expected] : cases) {
    // The whole list is compared in order, so an extra suggestion fails, and an empty list means
    // that none may be given.
    EXPECT_THAT(suggestionsFor(*root, word), ElementsAreArray(expected)) << word;
  }
}

TEST(Execute, RunFailureShowsTheSelectedCommandsUsage) {
  Command root("tool", "Does things");
  root.setRun(noOp);
  auto& child = root.add(std::make_unique<Command>("sub", "A child"));
  // The argument count in the message shows that "sub" was taken off first: three words go in and
  // the command sees two.
  child.setRun([](Command&, const std::vector<std::string>& args, const Streams&) -> Status {
    return base::failf("bad {}", args.size());
  });
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> args = {"sub", "a", "b"};
  auto status = execute(root, args, Streams{out, err});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "bad 2");
  EXPECT_EQ(out.str(), "");
  // The usage has to be the child's and not the root's, and it goes to the error stream together
  // with the message.
  EXPECT_EQ(err.str(), "Error: bad 2\n" + child.usageText() + "\n");
}

}  // namespace
}  // namespace kbpush::cli
