// Which "<ref>:<path>" arguments "git show" reads as the blob at that path
// when the path holds "..", "^@", "^!" or "^-": git first tries such an
// argument as a range or as a commit's parents, and only where the pieces
// it splits off do not resolve that way does it look the path up. The
// pieces of all such paths are resolved together, by one cat-file a round.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/local/git.h"

namespace kbpush::sources {

// Whether the text holds a form that "git show" tries as revisions first.
bool hasRevisionSyntax(std::string_view text);

// What an object name resolves to, as far as the reading of an argument
// depends on it.
enum class NameResolution {
  kNothing,     // no object by that name
  kBlobOrTree,  // an object that is neither a commit nor a tag
  kOther,       // a commit, a tag, or an id whose object is not here
  kUnsure,      // cannot be told without running the command itself
};

enum class ShowReading { kBlob, kSomethingElse };

// How "git show" reads `argument`, splitting it where git does; `resolve`
// answers for each piece, or nullopt while it has not been asked, and the
// reading is then nullopt too. kBlob means git comes to look up the whole
// argument as an object name.
std::optional<ShowReading> showReading(
    std::string_view argument,
    const std::function<std::optional<NameResolution>(std::string_view)>& resolve);

// For each path, whether "git show <ref>:<path>" shows the blob that the
// tree lists at that path, so that its bytes may be read by id instead.
// The ref must hold no revision syntax and split cleanly at its ":".
// isGitlink tells the paths the tree lists as submodule commits. Where git
// cannot be asked, every answer is false.
std::vector<bool> showsTheBlob(const Git& git, const std::string& ref,
                               const std::vector<std::string>& paths,
                               const std::function<bool(std::string_view)>& isGitlink);

}  // namespace kbpush::sources
