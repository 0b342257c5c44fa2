// The HTML of kbsink's pages, made from what the store returns: every text
// that came with a document is escaped, links to documents' sources are
// made only for http and https, and the pages need no script at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kbsink/content_kind.h"
#include "kbsink/document_store.h"

namespace kbpush::kbsink {

inline constexpr std::int64_t kRowsPerPage = 100;
// Search results carry a snippet each: fewer to a page.
inline constexpr std::int64_t kHitsPerPage = 20;
// What a document page shows of a text, and of anything else as hex.
inline constexpr std::int64_t kTextShown = std::int64_t{1} << 20;
inline constexpr std::size_t kHexShown = 256;

extern const std::string_view kStylesheet;

// & < > " ' as entities; each byte outside valid UTF-8, and NUL, as U+FFFD,
// so the page is valid UTF-8 whatever the document held.
std::string escapeHtml(std::string_view text);

// True for an absolute http or https URL (scheme in any letter case): the
// only source URIs that become links.
bool isWebLink(std::string_view uri);

// Up to kHexShown bytes, 16 a line: offset, bytes in hex, printable ASCII.
std::string hexPreview(std::string_view bytes);

// "0 B", "999 B", "1.0 KiB", "12.3 MiB".
std::string formatSize(std::int64_t bytes);
// "1,234,567".
std::string formatCount(std::int64_t count);

// Which page of how many; pages count from 1.
struct Paging {
  std::int64_t page = 1;
  std::int64_t pageCount = 1;
  std::int64_t perPage = kRowsPerPage;
  std::int64_t offset() const { return (page - 1) * perPage; }
};
// The requested page, moved into 1..pageCount (at least one page).
Paging pagingFor(std::int64_t requestedPage, std::int64_t rows,
                 std::int64_t perPage = kRowsPerPage);

std::string_view sortName(SortKey sort);
std::string_view orderName(SortOrder order);

// Links between the pages, with their values form-encoded; defaults are
// left out.
std::string repositoryHref(const DocumentQuery& query, std::int64_t page);
std::string documentHref(std::string_view subunitId, std::string_view sourceUri);
std::string rawHref(std::string_view subunitId, std::string_view sourceUri);
std::string searchHref(std::string_view text, std::int64_t page);

// A search snippet as HTML: its text escaped, each word found in <mark>.
std::string snippetHtml(std::string_view snippet);
// A file name for a download that any system and browser take as it is:
// the title's ASCII letters, digits and - _ . (others become _), never
// starting with a dot; "document" when nothing is left.
std::string downloadName(std::string_view title);
// The Content-Disposition of a download: the name above, and for a title in
// UTF-8 beyond ASCII also the name with those letters (RFC 6266 filename*).
std::string downloadDisposition(std::string_view title);

std::string renderRepositoriesPage(const RepositoryListing& listing, const Paging& paging);
// `text` is what was searched for; empty before any search.
std::string renderSearchPage(std::string_view text, const SearchResults& results,
                             const Paging& paging);
std::string renderDocumentsPage(const RepositorySummary& repository, const DocumentQuery& query,
                                const DocumentListing& listing, const Paging& paging);
// `document.content` holds the start of the content, up to kTextShown bytes.
std::string renderDocumentPage(const StoredDocument& document);
// `next` is where to go after signing in; it must be a path on this server.
// `formKey` goes into the form, so that kbsink knows the form as its own
// when the browser hides where it was sent from (Origin: null).
enum class LoginNotice { none, wrongToken };
std::string renderLoginPage(std::string_view next, LoginNotice notice,
                            std::string_view formKey = "");
// Puts a sign-out button, a form with `formKey`, into a page's header.
void addSignOut(std::string& html, std::string_view formKey);
std::string renderMessagePage(std::string_view heading, std::string_view message);

}  // namespace kbpush::kbsink
