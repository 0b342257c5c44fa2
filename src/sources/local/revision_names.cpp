#include "sources/local/revision_names.h"

#include <charconv>
#include <map>
#include <utility>

#include "base/pipe_process.h"

namespace kbpush::sources {

namespace {

bool isFullObjectId(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "^-<n>" excludes parent n; anything after "^-" but a plain positive
// number makes git refuse the argument as a revision, or read it in a way
// (a sign, blanks) not worth telling apart here.
bool isParentNumber(std::string_view text) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && number >= 1;
}

// "<commit>^@", "<commit>^!" and "<commit>^-<n>" stand for parents of the
// commit before the mark; anything else there leaves the argument whole.
std::optional<ShowReading> parentsForm(
    std::string_view before,
    const std::function<std::optional<NameResolution>(std::string_view)>& resolve) {
  const std::optional<NameResolution> resolved = resolve(before);
  if (!resolved) {
    return std::nullopt;
  }
  if (*resolved == NameResolution::kNothing || *resolved == NameResolution::kBlobOrTree) {
    return ShowReading::kBlob;
  }
  return ShowReading::kSomethingElse;
}

}  // namespace

bool hasRevisionSyntax(std::string_view text) {
  for (std::string_view form : {"..", "^@", "^!", "^-"}) {
    if (text.find(form) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// git tries the forms in this order, each at the first place it occurs,
// and goes on to the next one wherever a form does not apply.
std::optional<ShowReading> showReading(
    std::string_view argument,
    const std::function<std::optional<NameResolution>(std::string_view)>& resolve) {
  if (const std::size_t dots = argument.find(".."); dots != std::string_view::npos) {
    // "A..B" and "A...B"; an empty side is HEAD. A range needs both sides.
    std::string_view to = argument.substr(dots + 2);
    if (to.starts_with('.')) {
      to.remove_prefix(1);
    }
    const std::string_view sides[] = {argument.substr(0, dots), to};
    for (std::size_t side = 0; side < 2; ++side) {
      const std::optional<NameResolution> resolved =
          resolve(sides[side].empty() ? "HEAD" : sides[side]);
      if (!resolved) {
        return std::nullopt;
      }
      if (*resolved == NameResolution::kUnsure) {
        return ShowReading::kSomethingElse;
      }
      if (*resolved == NameResolution::kNothing) {
        break;
      }
      if (side == 1) {
        return ShowReading::kSomethingElse;
      }
    }
  }
  for (std::string_view mark : {"^@", "^!"}) {
    const std::size_t at = argument.find(mark);
    if (at != std::string_view::npos && at + 2 == argument.size()) {
      auto reading = parentsForm(argument.substr(0, at), resolve);
      if (reading != ShowReading::kBlob) {
        return reading;
      }
    }
  }
  if (const std::size_t at = argument.find("^-"); at != std::string_view::npos) {
    const std::string_view number = argument.substr(at + 2);
    if (!number.empty() && !isParentNumber(number)) {
      return ShowReading::kSomethingElse;
    }
    auto reading = parentsForm(argument.substr(0, at), resolve);
    if (reading != ShowReading::kBlob) {
      return reading;
    }
  }
  return ShowReading::kBlob;
}

namespace {

// One "cat-file --batch-check" answering one name at a time.
class NameChecker {
 public:
  explicit NameChecker(const Git& git) {
    auto started = git.start({"cat-file", "--batch-check"}, base::ChildInput::kPipe);
    if (started) {
      git_.emplace(std::move(*started));
    }
  }

  // The answer line without its newline; nullopt once git has stopped.
  std::optional<std::string> check(std::string_view name) {
    if (!git_ || !git_->write(std::string(name) + "\n")) {
      git_.reset();
      return std::nullopt;
    }
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[4096];
      auto got = git_->read(buffer, sizeof buffer);
      if (!got || *got == 0) {
        git_.reset();
        return std::nullopt;
      }
      pending_.append(buffer, *got);
    }
  }

 private:
  std::optional<base::PipeProcess> git_;
  std::string pending_;
};

// Names git might resolve in ways that one answer of cat-file cannot show:
// an index or tree path given without our ref, a search of commit
// messages, a branch's upstream (which can end git), a name across lines.
bool askable(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view(":\n\r\0", 4)) == std::string::npos &&
         name.find("@{") == std::string_view::npos;
}

NameResolution fromAnswer(std::string_view answer, std::string_view name) {
  // "<id> <type> <size>", or "<name> missing" / "<name> ambiguous".
  if (answer.size() > name.size() && answer.starts_with(name) && answer[name.size()] == ' ') {
    const std::string_view word = answer.substr(name.size() + 1);
    if (word == "missing") {
      return NameResolution::kNothing;
    }
    if (word.find(' ') == std::string_view::npos) {
      return NameResolution::kUnsure;  // "ambiguous", or what a newer git says
    }
  }
  const std::size_t blank = answer.find(' ');
  if (blank == std::string_view::npos || !isFullObjectId(answer.substr(0, blank))) {
    return NameResolution::kUnsure;
  }
  const std::string_view type = answer.substr(blank + 1, answer.find(' ', blank + 1) - blank - 1);
  if (type == "blob" || type == "tree") {
    return NameResolution::kBlobOrTree;
  }
  return NameResolution::kOther;
}

}  // namespace

std::vector<bool> showsTheBlob(const Git& git, const std::string& ref,
                               const std::vector<std::string>& paths,
                               const std::function<bool(std::string_view)>& isGitlink) {
  const std::string treePrefix = ref + ":";
  std::map<std::string, NameResolution, std::less<>> known;
  // What is known of a name without asking git, if anything.
  auto settled = [&](std::string_view name) -> std::optional<NameResolution> {
    if (name.starts_with(treePrefix)) {
      const std::string_view path = name.substr(treePrefix.size());
      // A submodule's commit is named by the tree but is not here, which
      // cat-file reports as it reports no object at all. A path of empty
      // parts may be looked up otherwise than the tree lists it.
      if (isGitlink(path)) {
        return NameResolution::kOther;
      }
      if (path.empty()) {
        return NameResolution::kBlobOrTree;  // the ref's own tree
      }
      if (path.starts_with('/') || path.ends_with('/') ||
          path.find("//") != std::string_view::npos || !askable(path)) {
        return NameResolution::kUnsure;
      }
      return std::nullopt;
    }
    // A whole object id names an object whether or not it is here.
    if (isFullObjectId(name)) {
      return NameResolution::kOther;
    }
    return askable(name) ? std::nullopt : std::optional(NameResolution::kUnsure);
  };

  std::vector<std::optional<ShowReading>> readings(paths.size());
  std::optional<NameChecker> checker;
  for (;;) {
    std::vector<std::string> asked;
    auto resolve = [&](std::string_view name) -> std::optional<NameResolution> {
      if (auto found = known.find(name); found != known.end()) {
        return found->second;
      }
      if (auto answer = settled(name)) {
        return answer;
      }
      asked.emplace_back(name);
      return std::nullopt;
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!readings[i]) {
        readings[i] = showReading(treePrefix + paths[i], resolve);
      }
    }
    if (asked.empty()) {
      break;
    }
    if (!checker) {
      checker.emplace(git);
    }
    for (const std::string& name : asked) {
      if (known.contains(name)) {
        continue;
      }
      auto answer = checker->check(name);
      known.emplace(name, answer ? fromAnswer(*answer, name) : NameResolution::kUnsure);
    }
  }
  std::vector<bool> blobs;
  blobs.reserve(paths.size());
  for (const auto& reading : readings) {
    blobs.push_back(reading == ShowReading::kBlob);
  }
  return blobs;
}

}  // namespace kbpush::sources
