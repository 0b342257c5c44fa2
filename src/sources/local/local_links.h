// How the local source turns a git remote into a web link base and builds
// the link of each file from it.
#pragma once

#include <string>
#include <string_view>

namespace kbpush::sources {

// git@host:group/project.git and ssh://git@host/group/project.git become
// https://host/group/project; other remotes only lose a trailing ".git".
std::string normalizeGitRemoteURL(std::string_view remoteURL);

// The link base derived from an origin remote: normalised, and without the
// user name and password of a URL-form remote of any scheme (CI checkouts
// embed tokens there, and deploy keys or git+https remotes carry passwords),
// since the link goes into every uploaded document.
std::string linkBaseFromRemote(std::string_view remoteURL);

// Percent-encodes each "/"-separated segment, keeping the separators.
std::string escapeURLPath(std::string_view path);

std::string buildLocalSourceURI(std::string_view sourceBaseURI, std::string_view ref,
                                std::string_view filePath);

}  // namespace kbpush::sources
