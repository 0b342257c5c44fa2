/*
 * Turns store listings, search results and single documents into complete HTML pages, and builds
 * the links, download names and number formats those pages need. Each render function puts
 * together a body, escapes text values as they go in, and hands the body to page(), which adds the
 * shared head and header. Link builders return plain URLs with raw ampersands, so their results
 * pass through escapeHtml when they are put into an attribute. Paging is worked out first by
 * pagingFor and then given to the renderers, whose pager() calls back into a link builder. Nothing
 * here keeps changeable state between calls; addSignOut is the one function that edits a page
 * after it was rendered.
 */
#include "kbsink/web_html.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/percent.h"
#include "base/strings.h"

namespace kbpush::kbsink {

// Class names here are written out again as literals in the render functions below, so a rename
// has to be made in both places. The css delimiter of the raw string lets quotes and parentheses
// stand in the text unescaped.
const std::string_view kStylesheet = R"css(*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;color:#1d232b;background:#f5f6f8}
header{background:#25313f;color:#dfe6ee;padding:.65rem 1.5rem}
header a{color:#fff;font-weight:600;text-decoration:none}
header .crumb:before{content:"/";margin:0 .5rem;color:#8a99aa}
header{display:flex;justify-content:space-between;align-items:center}
form.signout{margin:0}
main{padding:1.2rem 1.5rem 2rem;max-width:90rem}
h1{font-size:1.4rem;margin:0 0 .4rem;overflow-wrap:anywhere}
h2{font-size:1.1rem;margin:1.4rem 0 .5rem}
a{color:#1559b0}
.summary{margin:0 0 1rem;color:#55606d}
table{border-collapse:collapse;width:100%;background:#fff;border:1px solid #d8dde4}
th,td{text-align:left;padding:.4rem .7rem;border-bottom:1px solid #e7eaef;vertical-align:top}
thead th{background:#edf0f4;white-space:nowrap}
th a{color:inherit;text-decoration:none}
th[aria-sort] a{color:#1559b0}
.num{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
.uri{overflow-wrap:anywhere;font-size:.92em}
.time{white-space:nowrap}
table.meta{width:auto;min-width:40%}
table.meta th{background:#edf0f4;width:9rem}
form.filter{display:flex;gap:.5rem;align-items:center;margin:0 0 1rem}
form.filter input[type=search]{width:22rem;max-width:60vw}
input,button{font:inherit;padding:.3rem .5rem}
pre{margin:0;background:#fff;border:1px solid #d8dde4;padding:.8rem 1rem;overflow:auto;font:13px/1.5 ui-monospace,"DejaVu Sans Mono",monospace;white-space:pre-wrap;overflow-wrap:anywhere}
.pager{display:flex;gap:1.2rem;align-items:center;margin:1rem 0}
.disabled{color:#9aa4b0}
.note{color:#55606d}
.error{color:#a51d2d;font-weight:600}
form.login{display:flex;gap:.5rem;align-items:center;margin-top:1rem}
form.search{display:flex;gap:.5rem;align-items:center;margin:0 0 1rem}
form.search input[type=search]{width:28rem;max-width:60vw}
ol.hits{padding-left:2.2rem}
ol.hits li{margin:0 0 1rem}
.hit{margin:0 0 .3rem}
pre.snippet{padding:.5rem .8rem}
mark{background:#ffe28a;color:inherit}
)css";

namespace {

// Indexed by the numeric value of SortOrder in documentsTableHead, so the up arrow must stay at
// the position of ascending and the down arrow at that of descending. The leading blank sets the
// arrow off from the label.
constexpr std::string_view kSortArrows[] = {" \u25b2", " \u25bc"};

// A sortable column of the documents table. The label goes into the page without escaping, so it
// has to be plain fixed text; an empty cssClass leaves the class attribute out.
struct Column {
  SortKey key;
  const char* label;
  const char* cssClass;
};
// The order has to match the cells that renderDocumentsPage writes for each row, because the head
// is made from this array while the rows are spelled out by hand.
constexpr std::array<Column, 4> kColumns = {{
    {SortKey::title, "Title", ""},
    {SortKey::sourceUri, "Source URI", ""},
    {SortKey::lastUpdateTime, "Last update", ""},
    {SortKey::size, "Size", "num"},
}};

// Only the title is escaped here. The crumbs and the body are inserted as finished HTML, so
// callers must have escaped each value inside them, and must pass the title unescaped or its
// entities would be escaped twice. Braces in the body come out as they are, since fmt does not
// read its arguments as format text.
std::string page(std::string_view title, std::string_view crumbs, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{} \u00b7 kbsink</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n"
      "<body>\n<header><nav><a href=\"/\">kbsink</a>{}</nav></header>\n<main>\n{}</main>\n"
      "</body>\n</html>\n",
      escapeHtml(title), crumbs, body);
}

// An empty key yields no field at all rather than a field with an empty value. The login form and
// the sign-out form both take their hidden field from here.
std::string formKeyField(std::string_view formKey) {
  return formKey.empty() ? std::string()
                         : fmt::format("<input type=\"hidden\" name=\"form\" value=\"{}\">",
                                       escapeHtml(formKey));
}

// The last step names the page itself and is no link.
std::string crumb(std::string_view href, std::string_view text) {
  if (href.empty()) {
    return fmt::format("<span class=\"crumb\">{}</span>", escapeHtml(text));
  }
  return fmt::format("<span class=\"crumb\"><a href=\"{}\">{}</a></span>", escapeHtml(href),
                     escapeHtml(text));
}

// Only http and https addresses become links; a URI with another scheme, or a bare path, is shown
// as text. The same escaped value serves as both the attribute and the visible text.
std::string sourceUriCell(std::string_view uri) {
  if (!isWebLink(uri)) {
    return escapeHtml(uri);
  }
  return fmt::format("<a href=\"{0}\" rel=\"noreferrer noopener\">{0}</a>", escapeHtml(uri));
}

// Writes the whole td, so callers must not wrap it in another. The rounded size is shown and the
// exact count sits in the tooltip: 1536 gives "1.5 KiB" with the title "1,536 bytes".
std::string sizeCell(std::int64_t bytes) {
  return fmt::format("<td class=\"num\" title=\"{} bytes\">{}</td>", formatCount(bytes),
                     formatSize(bytes));
}

// Previous and next links; nothing when everything fits on one page.
std::string pager(const Paging& paging, const auto& hrefOf) {
  // pagingFor reports one page even for zero rows, so this also covers an empty listing.
  if (paging.pageCount <= 1) {
    return "";
  }
  // A step off either end becomes plain text instead of a link, which keeps the layout steady. On
  // page 1 of 3 the previous step asks for page 0 and is disabled, while the next step links to
  // page 2. hrefOf returns an unescaped URL; the escaping happens here.
  const auto step = [&](std::int64_t to, const char* rel, const char* text) {
    if (to < 1 || to > paging.pageCount) {
      return fmt::format("<span class=\"disabled\">{}</span>", text);
    }
    return fmt::format("<a rel=\"{}\" href=\"{}\">{}</a>", rel, escapeHtml(hrefOf(to)), text);
  };
  return fmt::format("<nav class=\"pager\">{}<span>Page {} of {}</span>{}</nav>\n",
                     step(paging.page - 1, "prev", "\u2190 Previous"), formatCount(paging.page),
                     formatCount(paging.pageCount), step(paging.page + 1, "next", "Next \u2192"));
}

std::string documentsTableHead(const DocumentQuery& query) {
  std::string head = "<thead><tr>";
  for (const Column& column : kColumns) {
    // The copy keeps the repository and the path filter, so sorting again does not lose them.
    DocumentQuery resorted = query;
    resorted.sort = column.key;
    const bool current = query.sort == column.key;
    // Only the column that is already sorted ascending links to descending; every other link
    // starts at ascending. With the table sorted by title ascending, the Title link asks for
    // descending and the Size link for size ascending.
    resorted.order = current && query.order == SortOrder::ascending ? SortOrder::descending
                                                                    : SortOrder::ascending;
    // The links lead to page 1, because the current page number would point at different rows
    // under another order.
    head += fmt::format(
        "<th{}{}><a href=\"{}\">{}{}</a></th>",
        *column.cssClass ? fmt::format(" class=\"{}\"", column.cssClass) : "",
        current ? fmt::format(" aria-sort=\"{}\"",
                              query.order == SortOrder::ascending ? "ascending" : "descending")
                : "",
        escapeHtml(repositoryHref(resorted, 1)), column.label,
        current ? kSortArrows[static_cast<int>(query.order)] : "");
  }
  return head + "</tr></thead>\n";
}

std::string searchForm(std::string_view text) {
  return fmt::format(
      "<form class=\"search\" method=\"get\" action=\"/search\" role=\"search\">"
      "<label for=\"q\">Search the contents</label>"
      "<input type=\"search\" id=\"q\" name=\"q\" value=\"{}\">"
      "<button type=\"submit\">Search</button></form>\n",
      escapeHtml(text));
}

// A GET form replaces the query string of its action, so the repository and the sorting travel as
// hidden fields instead of being part of the action URL. The page number is left out on purpose of
// the form's fields, which makes a new filter start at the first page.
std::string filterForm(const DocumentQuery& query) {
  std::string form = fmt::format(
      "<form class=\"filter\" method=\"get\" action=\"/repository\">"
      "<input type=\"hidden\" name=\"subunitId\" value=\"{}\">"
      "<input type=\"hidden\" name=\"sort\" value=\"{}\">"
      "<input type=\"hidden\" name=\"order\" value=\"{}\">"
      "<label for=\"path\">Path contains</label>"
      "<input type=\"search\" id=\"path\" name=\"path\" value=\"{}\">"
      "<button type=\"submit\">Filter</button>",
      escapeHtml(query.subunitId), sortName(query.sort), orderName(query.order),
      escapeHtml(query.sourceUriContains));
  if (!query.sourceUriContains.empty()) {
    // Only the filter text is dropped; the link keeps the chosen sort and order.
    DocumentQuery all = query;
    all.sourceUriContains.clear();
    form += fmt::format("<a href=\"{}\">Show all</a>", escapeHtml(repositoryHref(all, 1)));
  }
  return form + "</form>\n";
}

}  // namespace

// Makes text fit for element content and for quoted attributes, and also repairs it: invalid bytes
// and NUL come out as U+FFFD, so the result is valid UTF-8 whatever was stored. It must be applied
// exactly once to a value, since a second pass would turn "&lt;" into "&amp;lt;".
std::string escapeHtml(std::string_view text) {
  std::string out;
  // An eighth extra leaves room for some entities without growing the string; longer results still
  // work.
  out.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    const base::DecodedRune decoded = base::decodeRune(text);
    switch (decoded.rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case 0:
        base::appendRune(out, base::kReplacementChar);
        break;
      default:
        // An invalid byte decodes as U+FFFD of size 1; a valid sequence is
        // copied as it was.
        if (decoded.rune == base::kReplacementChar && decoded.size == 1) {
          // The size tells the two cases apart: a U+FFFD that was really in the text takes three
          // bytes and goes through the copying branch.
          base::appendRune(out, base::kReplacementChar);
        } else {
          out.append(text.substr(0, decoded.size));
        }
    }
    text.remove_prefix(decoded.size);
  }
  return out;
}

bool isWebLink(std::string_view uri) {
  const auto hasPrefix = [uri](std::string_view prefix) {
    return uri.size() > prefix.size() &&
           base::equalsIgnoreCase(uri.substr(0, prefix.size()), prefix);
  };
  return hasPrefix("http://") || hasPrefix("https://");
}

// Shows at most kHexShown bytes, sixteen to a line, as offset, hex columns and printable
// characters. The result is plain text and may hold characters such as '<', so the caller escapes
// it.
std::string hexPreview(std::string_view bytes) {
  bytes = bytes.substr(0, kHexShown);
  std::string out;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    const std::string_view chunk = bytes.substr(line, 16);
    out += fmt::format("{:08x} ", line);
    // Runs over all sixteen columns even for a short last line, filling the absent ones with
    // blanks so that the character column stays aligned. Column 8 gets one extra blank, splitting
    // the line into two halves.
    for (std::size_t i = 0; i < 16; ++i) {
      out += i == 8 ? "  " : " ";
      // Without the cast a byte from 0x80 up could be a negative char and would print with a minus
      // sign.
      out += i < chunk.size() ? fmt::format("{:02x}", static_cast<unsigned char>(chunk[i])) : "  ";
    }
    out += "  |";
    for (const char c : chunk) {
      // Bytes from 0x80 up become dots whether char is signed or not: they are either negative and
      // fail the first test, or too large and fail the second.
      out += c >= 0x20 && c < 0x7f ? c : '.';
    }
    out += "|\n";
  }
  return out;
}

std::string formatSize(std::int64_t bytes) {
  if (bytes < 1024) {
    return fmt::format("{} B", bytes);
  }
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The limit is 1023.95 and not 1024 because one decimal is printed: anything from there up would
  // round to "1024.0". So 1048575 bytes, about 1023.999 KiB, moves on and prints as "1.0 MiB".
  // Values past the last unit stay in TiB.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string formatCount(std::int64_t count) {
  std::string digits = std::to_string(count < 0 ? -count : count);
  // Works from the right so that earlier insertions do not shift later positions: 1234567 gets a
  // comma at 4, then at 1, giving "1,234,567". The index is signed because it goes to zero or
  // below, as with two digits, where it starts at -1.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return count < 0 ? "-" + digits : digits;
}

// perPage must be above zero, as it is the divisor. The page count is rounded up and is at least
// 1, which keeps the clamp range valid for zero rows. With 101 rows at 50 a page there are 3
// pages, and a request for page 9 gives page 3, one for page 0 gives page 1.
Paging pagingFor(std::int64_t requestedPage, std::int64_t rows, std::int64_t perPage) {
  Paging paging;
  paging.perPage = perPage;
  paging.pageCount = std::max<std::int64_t>(1, (rows + perPage - 1) / perPage);
  paging.page = std::clamp<std::int64_t>(requestedPage, 1, paging.pageCount);
  return paging;
}

// These names go into both the links and the hidden field of the filter form, so whatever reads
// the sort parameter has to know the same spellings.
std::string_view sortName(SortKey sort) {
  switch (sort) {
    case SortKey::title:
      return "title";
    case SortKey::lastUpdateTime:
      return "lastUpdateTime";
    case SortKey::size:
      return "size";
    // Leaves the switch for the shared return at the end, which also gives a value outside the
    // enum a usable name.
    case SortKey::sourceUri:
      break;
  }
  return "sourceUri";
}

std::string_view orderName(SortOrder order) {
  return order == SortOrder::ascending ? "asc" : "desc";
}

// Parameters at their usual value are left out, so a reader of the URL must take a missing sort as
// sourceUri, a missing order as ascending and a missing page as 1. Repository r by title,
// descending, page 2 gives "/repository?subunitId=r&sort=title&order=desc&page=2".
std::string repositoryHref(const DocumentQuery& query, std::int64_t page) {
  std::string href = "/repository?subunitId=" + base::formEncode(query.subunitId);
  if (query.sort != SortKey::sourceUri) {
    href += fmt::format("&sort={}", sortName(query.sort));
  }
  if (query.order != SortOrder::ascending) {
    href += fmt::format("&order={}", orderName(query.order));
  }
  if (!query.sourceUriContains.empty()) {
    href += "&path=" + base::formEncode(query.sourceUriContains);
  }
  if (page > 1) {
    href += fmt::format("&page={}", page);
  }
  return href;
}

// A document is addressed by repository and source URI together. Both are form-encoded, because a
// source URI may itself hold '&', '#' or '?', which would otherwise end or split the parameter.
std::string documentHref(std::string_view subunitId, std::string_view sourceUri) {
  return "/document?subunitId=" + base::formEncode(subunitId) +
         "&sourceUri=" + base::formEncode(sourceUri);
}

std::string rawHref(std::string_view subunitId, std::string_view sourceUri) {
  return "/raw?subunitId=" + base::formEncode(subunitId) +
         "&sourceUri=" + base::formEncode(sourceUri);
}

std::string searchHref(std::string_view text, std::int64_t page) {
  std::string href = "/search?q=" + base::formEncode(text);
  if (page > 1) {
    href += fmt::format("&page={}", page);
  }
  return href;
}

// Turns the match markers in a snippet into mark elements. The text is cut at the markers first
// and each piece escaped on its own, so the tags added here are not escaped along with the stored
// text.
std::string snippetHtml(std::string_view snippet) {
  std::string html;
  bool marked = false;
  while (!snippet.empty()) {
    const auto at = snippet.find(marked ? kMatchEnd : kMatchStart);
    // When no marker is left, the position is npos and substr takes the whole rest, after which
    // the loop ends.
    html += escapeHtml(snippet.substr(0, at));
    if (at == std::string_view::npos) {
      break;
    }
    html += marked ? "</mark>" : "<mark>";
    marked = !marked;
    // Skips one char past the text, so each marker has to be exactly one byte long.
    snippet.remove_prefix(at + 1);
  }
  // A snippet that ends inside a match still gets its closing tag, so the highlight cannot run on
  // into the rest of the page.
  return marked ? html + "</mark>" : html;
}

// Each byte outside the plain set becomes one underscore, so quotes, slashes and line breaks
// cannot reach the header, and a two-byte letter turns into two underscores. Leading dots go last:
// "../a.txt" becomes ".._a.txt" and then "_a.txt".
std::string downloadName(std::string_view title) {
  std::string name;
  for (const char c : title.substr(0, 200)) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    name += safe ? c : '_';
  }
  // For a name of dots alone the search returns npos and everything is erased, which leads to the
  // "document" fallback. An empty name takes the same way.
  name.erase(0, name.find_first_not_of('.'));
  return name.empty() ? "document" : name;
}

std::string downloadDisposition(std::string_view title) {
  std::string disposition = fmt::format("attachment; filename=\"{}\"", downloadName(title));
  // The cast matters where char is signed: a byte from 0x80 up would be negative there and count
  // as ASCII.
  const bool ascii = std::all_of(title.begin(), title.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // For an ASCII title the second form would add nothing, and a title that does not classify as
  // text keeps the plain form only.
  if (ascii || classifyContent(title, false) != ContentKind::text) {
    return disposition;
  }
  // The same name with its letters from beyond ASCII kept, for browsers that
  // read the UTF-8 form; the cut never splits a character.
  std::string name;
  for (const char c : title.substr(0, 200)) {
    const bool safe = static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                      c == '.';
    name += safe ? c : '_';
  }
  while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xc0) == 0x80) {
    name.pop_back();
  }
  if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xc0) {
    name.pop_back();
  }
  name.erase(0, name.find_first_not_of('.'));
  if (!name.empty()) {
    // The extended form is added after the plain one, so a client that does not know it still
    // finds a usable name. If nothing is left of the name, the plain form stands alone.
    disposition += "; filename*=UTF-8''" + base::escapePathSegment(name);
  }
  return disposition;
}

std::string renderRepositoriesPage(const RepositoryListing& listing, const Paging& paging) {
  std::string body = "<h1>Knowledge bucket</h1>\n";
  // An empty bucket returns early, without the search form, table or pager.
  if (listing.documentCount == 0) {
    body +=
        "<p class=\"summary\">The bucket holds no documents yet. Upload some with kbpush, "
        "giving this server's address as --knowledge-api-url.</p>\n";
    return page("Knowledge bucket", "", body);
  }
  body += fmt::format(
      "<p class=\"summary\">{} {}, {} {}, {}</p>\n", formatCount(listing.repositoryCount),
      listing.repositoryCount == 1 ? "repository" : "repositories",
      formatCount(listing.documentCount), listing.documentCount == 1 ? "document" : "documents",
      formatSize(listing.bytes));
  body += searchForm("");
  body +=
      "<table class=\"repositories\">\n<thead><tr><th>Repository</th>"
      "<th class=\"num\">Documents</th><th class=\"num\">Size</th></tr></thead>\n<tbody>\n";
  for (const RepositorySummary& repository : listing.repositories) {
    body += fmt::format("<tr><td><a href=\"{}\">{}</a></td><td class=\"num\">{}</td>{}</tr>\n",
                        escapeHtml(repositoryHref({.subunitId = repository.subunitId}, 1)),
                        escapeHtml(repository.subunitId), formatCount(repository.documents),
                        sizeCell(repository.bytes));
  }
  body += "</tbody>\n</table>\n";
  body += pager(paging, [](std::int64_t to) { return fmt::format("/?page={}", to); });
  return page("Knowledge bucket", "", body);
}

std::string renderSearchPage(std::string_view text, const SearchResults& results,
                             const Paging& paging) {
  std::string body = "<h1>Search</h1>\n" + searchForm(text);
  // The test is on the query derived from the text, not on the text itself, so input that yields
  // nothing to search for gets the hint instead of a "no document" message. The form above still
  // shows what was typed.
  if (searchQuery(text).empty()) {
    body +=
        "<p class=\"note\">Type the words to look for: a document is found when its text "
        "holds them all.</p>\n";
    return page("Search", crumb("", "Search"), body);
  }
  if (results.matching == 0) {
    body += fmt::format("<p class=\"summary\">No document holds \u201c{}\u201d.</p>\n",
                        escapeHtml(text));
    return page("Search", crumb("", "Search"), body);
  }
  body +=
      fmt::format("<p class=\"summary\">{} {} \u201c{}\u201d</p>\n", formatCount(results.matching),
                  results.matching == 1 ? "document holds" : "documents hold", escapeHtml(text));
  // Numbers the hits across pages: the list starts after the hits of the earlier pages instead of
  // at 1 again.
  body += fmt::format("<ol class=\"hits\" start=\"{}\">\n", paging.offset() + 1);
  for (const SearchHit& hit : results.hits) {
    body += fmt::format(
        "<li><p class=\"hit\"><a href=\"{}\">{}</a> \u00b7 <a class=\"uri\" href=\"{}\">{}</a>"
        "</p><pre class=\"snippet\">{}</pre></li>\n",
        escapeHtml(repositoryHref({.subunitId = hit.subunitId}, 1)), escapeHtml(hit.subunitId),
        escapeHtml(documentHref(hit.subunitId, hit.sourceUri)), escapeHtml(hit.sourceUri),
        snippetHtml(hit.snippet));
  }
  body += "</ol>\n";
  body += pager(paging, [text](std::int64_t to) { return searchHref(text, to); });
  // The title is passed as typed because page() escapes it.
  return page(fmt::format("Search: {}", text), crumb("", "Search"), body);
}

std::string renderDocumentsPage(const RepositorySummary& repository, const DocumentQuery& query,
                                const DocumentListing& listing, const Paging& paging) {
  std::string body = fmt::format("<h1>{}</h1>\n", escapeHtml(repository.subunitId));
  // The total for the repository, independent of the filter; listing.matching counts the rows that
  // pass the filter, over all pages.
  const std::string documents = fmt::format("{} {}", formatCount(repository.documents),
                                            repository.documents == 1 ? "document" : "documents");
  if (query.sourceUriContains.empty()) {
    body +=
        fmt::format("<p class=\"summary\">{}, {}</p>\n", documents, formatSize(repository.bytes));
  } else {
    body +=
        fmt::format("<p class=\"summary\">{} of {} with \u201c{}\u201d in the path</p>\n",
                    formatCount(listing.matching), documents, escapeHtml(query.sourceUriContains));
  }
  body += filterForm(query);
  body += "<table class=\"documents\">\n" + documentsTableHead(query) + "<tbody>\n";
  for (const DocumentSummary& document : listing.documents) {
    // The cells follow the order of kColumns. sourceUriCell escapes its own text and sizeCell
    // brings its own td, so neither is wrapped further.
    body += fmt::format(
        "<tr><td><a href=\"{}\">{}</a></td><td class=\"uri\">{}</td>"
        "<td class=\"time\">{}</td>{}</tr>\n",
        escapeHtml(documentHref(document.subunitId, document.sourceUri)),
        document.title.empty() ? "(untitled)" : escapeHtml(document.title),
        sourceUriCell(document.sourceUri), escapeHtml(document.lastUpdateTime),
        sizeCell(document.size));
  }
  body += "</tbody>\n</table>\n";
  if (listing.documents.empty()) {
    body += "<p class=\"note\">No document matches.</p>\n";
  }
  body += pager(paging, [&query](std::int64_t to) { return repositoryHref(query, to); });
  // The crumb link is built from the repository alone, so following it leaves the current filter
  // behind.
  return page(repository.subunitId,
              crumb(repositoryHref({.subunitId = repository.subunitId}, 1), repository.subunitId),
              body);
}

std::string renderDocumentPage(const StoredDocument& document) {
  const DocumentSummary& summary = document.summary;
  // A document without a title is headed by its source URI. The value stays unescaped here,
  // because the h1, the page title and the crumb each escape it themselves.
  const std::string heading = summary.title.empty() ? summary.sourceUri : summary.title;
  const std::string repositoryLink = repositoryHref({.subunitId = summary.subunitId}, 1);
  std::string body = fmt::format("<h1>{}</h1>\n", escapeHtml(heading));
  body += fmt::format(
      "<table class=\"meta\">\n"
      "<tr><th>Repository</th><td><a href=\"{}\">{}</a></td></tr>\n"
      "<tr><th>Source URI</th><td class=\"uri\">{}</td></tr>\n"
      "<tr><th>Media type</th><td>{}</td></tr>\n"
      "<tr><th>Last update</th><td>{}</td></tr>\n"
      "<tr><th>Size</th><td>{} bytes</td></tr>\n"
      "<tr><th>File</th><td><a href=\"{}\" download>Download</a></td></tr>\n"
      "</table>\n<h2>Content</h2>\n",
      escapeHtml(repositoryLink), escapeHtml(summary.subunitId), sourceUriCell(summary.sourceUri),
      escapeHtml(summary.mediaType), escapeHtml(summary.lastUpdateTime), formatCount(summary.size),
      escapeHtml(rawHref(summary.subunitId, summary.sourceUri)));
  // summary.size is the full size, while content may hold only the beginning. The flag also goes
  // to classifyContent, so that it knows the text may stop partway.
  const bool cutShort = static_cast<std::int64_t>(document.content.size()) < summary.size;
  if (summary.size == 0) {
    body += "<p class=\"note\">empty</p>\n";
  } else if (classifyContent(document.content, cutShort) == ContentKind::binary) {
    body += fmt::format(
        "<p class=\"note binary\">binary, {} bytes{}</p>\n<pre class=\"hex\">{}</pre>\n",
        formatCount(summary.size),
        summary.size > static_cast<std::int64_t>(kHexShown)
            ? fmt::format("; the first {} shown", kHexShown)
            : "",
        escapeHtml(hexPreview(document.content)));
  } else {
    if (cutShort) {
      body += fmt::format("<p class=\"note\">The first {} of {} are shown.</p>\n",
                          formatSize(static_cast<std::int64_t>(document.content.size())),
                          formatSize(summary.size));
    }
    body += fmt::format("<pre class=\"content\">{}</pre>\n", escapeHtml(document.content));
  }
  return page(heading, crumb(repositoryLink, summary.subunitId) + crumb("", heading), body);
}

// next is written into a hidden field, so the page to return to comes back with the posted form.
// The token field is always rendered without a value, even after a wrong attempt.
std::string renderLoginPage(std::string_view next, LoginNotice notice, std::string_view formKey) {
  std::string body =
      "<h1>Sign in</h1>\n<p>This kbsink asks for a token: the one it was started with "
      "(<code>--token</code> or <code>KBSINK_TOKEN</code>).</p>\n";
  if (notice == LoginNotice::wrongToken) {
    body +=
        "<p class=\"error\" role=\"alert\">That is not the token kbsink was started with.</p>\n";
  }
  body += fmt::format(
      "<form class=\"login\" method=\"post\" action=\"/login\">{}"
      "<input type=\"hidden\" name=\"next\" value=\"{}\">"
      "<label for=\"token\">Token</label>"
      "<input type=\"password\" id=\"token\" name=\"token\" autocomplete=\"current-password\" "
      "required autofocus>"
      "<button type=\"submit\">Sign in</button></form>\n",
      formKeyField(formKey), escapeHtml(next));
  return page("Sign in", "", body);
}

void addSignOut(std::string& html, std::string_view formKey) {
  // Has to match the end of the header in page() letter for letter. The first hit is the real one,
  // because titles and crumb texts are escaped and cannot contain these tags. A page without this
  // header is left unchanged.
  const std::string_view end = "</nav></header>";
  const auto at = html.find(end);
  if (at == std::string::npos) {
    return;
  }
  // Inserts between the two closing tags: the length of the whole marker less that of "</header>"
  // is the length of "</nav>". That makes the form a second child of the header, which the
  // stylesheet pushes to the far side.
  html.insert(at + end.size() - std::string_view("</header>").size(),
              fmt::format("<form class=\"signout\" method=\"post\" action=\"/logout\">{}"
                          "<button type=\"submit\">Sign out</button></form>",
                          formKeyField(formKey)));
}

// Takes both arguments as plain text; markup in the message would be shown literally.
std::string renderMessagePage(std::string_view heading, std::string_view message) {
  return page(heading, "",
              fmt::format("<h1>{}</h1>\n<p>{}</p>\n", escapeHtml(heading), escapeHtml(message)));
}

}  // namespace kbpush::kbsink
