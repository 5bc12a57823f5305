/*
 * Builds the HTML listing of a folder as one string, and the policy value that admits its inline
 * style and script. Rendering sorts the entries, encodes the folder path once into a base address
 * ending in a slash, then appends breadcrumbs, controls, headings and rows in document order.
 * Heading links carry the sort as a query, which forQuery turns back into options for the next
 * page. Paths and names pass through appendHtmlEscaped on their way in. The policy hashes the same
 * two constants the page embeds, so they must go in unchanged.
 */
#include "page/FolderPage.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "page/HtmlText.h"
#include "support/QvData.h"
#include "support/Url.h"

namespace qv {

// Built into the binary from folder-page.css and folder-page.js.
extern const std::string_view kFolderPageStyle;
extern const std::string_view kFolderPageScript;

namespace {

// A hash source as the policy syntax wants it: the raw digest bytes, not their hex form, in base64
// between single quotes.
std::string sha256Source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" +
         QvData::base64Encoded(std::string_view(reinterpret_cast<const char*>(digest), length)) +
         "'";
}

// Only ASCII letters are folded. Other bytes compare by their unsigned value, so the order depends
// neither on the locale nor on the sign of char.
bool lessByName(const FolderEntry& a, const FolderEntry& b) {
  // Letters without regard to case first, so "b" comes between "A" and "C";
  // the bytes decide between names that differ only in case.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  // Both directions are needed to tell "equal apart from case" from "greater". For "a" and "A"
  // both results are false, so the bytes decide and "A" comes first.
  bool less =
      std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                   [&](char x, char y) { return lower(x) < lower(y); });
  bool greater =
      std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(),
                                   [&](char x, char y) { return lower(x) < lower(y); });
  return less || (!greater && a.name < b.name);
}

// Entries of equal size or time fall back to their names, which gives ties a fixed order although
// std::sort is not stable.
void sortEntries(std::vector<FolderEntry>& entries, const FolderPageOptions& options) {
  auto inOrder = [&](const FolderEntry& a, const FolderEntry& b) {
    switch (options.sortKey) {
      case FolderSortKey::Size:
        if (a.size != b.size) return a.size < b.size;
        break;
      case FolderSortKey::Date:
        if (a.modified != b.modified) return a.modified < b.modified;
        break;
      case FolderSortKey::Name:
        break;
    }
    return lessByName(a, b);
  };
  std::sort(entries.begin(), entries.end(), [&](const FolderEntry& a, const FolderEntry& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;  // folders first, either way
    // Descending swaps the arguments instead of negating the result: negation would put two equal
    // entries each before the other, which std::sort does not allow. Ties by name are reversed
    // too.
    return options.descending ? inOrder(b, a) : inOrder(a, b);
  });
}

std::string withThousands(uint64_t value) {
  std::string digits = std::to_string(value);
  // Working from the right keeps the positions still to come valid, and the signed counter may
  // drop below zero to end the loop. 1234567 gets commas at 4 and then at 1: "1,234,567".
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// The last-modified time in UTC: "2026-12-17T09:36:05Z" for the datetime
// attribute, "2026-12-17 09:36 UTC" for a browser without the script.
std::string utcTime(int64_t seconds, const char* format) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&time, &tm);
  // Both formats in use give 20 characters for a four-digit year. Text that did not fit would make
  // strftime return 0, and the result would be empty.
  char text[40];
  size_t length = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, length);
}

// The words that forQuery reads back from a heading link; the two must change together.
const char* sortKeyName(FolderSortKey key) {
  switch (key) {
    case FolderSortKey::Size:
      return "size";
    case FolderSortKey::Date:
      return "date";
    case FolderSortKey::Name:
      break;
  }
  return "name";
}

// A column heading that sorts by its key: ascending first, reversed when
// the column is already the one sorted by ascending.
void appendSortHeading(std::string& page, const char* cssClass, const char* label,
                       FolderSortKey key, const FolderPageOptions& options) {
  bool current = options.sortKey == key;
  // Sorted by size ascending, the Size link asks for desc and the other two for asc. Once
  // descending, the Size link asks for asc again.
  bool nextDescending = current && !options.descending;
  page += fmt::format("<th class=\"{}\"", cssClass);
  if (current)
    page += options.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
  // An address of just a query keeps the browser on the current folder's path. The label goes in
  // unescaped, so it must be fixed text without markup.
  page += fmt::format("><a href=\"?sort={}&amp;order={}\">{}", sortKeyName(key),
                      nextDescending ? "desc" : "asc", label);
  if (current) page += options.descending ? " &#9660;" : " &#9650;";
  page += "</a></th>";
}

void appendBreadcrumbs(std::string& page, std::string_view folderPath) {
  page += "<nav class=\"crumbs\" aria-label=\"Folder path\"><a href=\"/\">Home</a>";
  // Starts past the leading slash, so "/" yields Home alone. For "/a/b" the links are built from
  // the prefixes "/a" and "/a/b".
  size_t start = 1;
  while (start < folderPath.size()) {
    size_t end = folderPath.find('/', start);
    if (end == std::string_view::npos) end = folderPath.size();
    // A doubled slash leaves an empty segment, which gets no link.
    if (end > start) {
      page += "<span class=\"sep\">/</span><a href=\"";
      // Encoding for the address comes first, escaping for the attribute second; the visible name
      // below is escaped only.
      std::string href = percentEncodePath(folderPath.substr(0, end));
      appendHtmlEscaped(page, href + "/");
      page += "\">";
      appendHtmlEscaped(page, folderPath.substr(start, end - start));
      page += "</a>";
    }
    start = end + 1;
  }
  page += "</nav>";
}

// `folderHref` must already be percent-encoded and end in a slash, since the entry's name is
// joined straight onto it.
void appendRow(std::string& page, const FolderEntry& entry, std::string_view folderHref,
               bool writable) {
  std::string href(folderHref);
  appendPercentEncodedPath(href, entry.name);
  if (entry.isFolder) href += '/';
  page += entry.isFolder ? "<tr class=\"folder\">" : "<tr class=\"file\">";
  page += "<td class=\"name\"><a href=\"";
  appendHtmlEscaped(page, href);
  page += "\">";
  appendHtmlEscaped(page, entry.name);
  if (entry.isFolder) page += '/';
  page += "</a></td>";
  if (entry.isFolder) {
    page += "<td class=\"size\"></td>";
  } else {
    // For 1536 bytes the title says "1,536 bytes", data-bytes holds the plain 1536, and the cell
    // shows "1.5 KiB".
    page += fmt::format("<td class=\"size\" title=\"{} bytes\" data-bytes=\"{}\">{}</td>",
                        withThousands(entry.size), entry.size, humanReadableSize(entry.size));
  }
  page += fmt::format("<td class=\"date\"><time datetime=\"{}\">{}</time></td>",
                      utcTime(entry.modified, "%Y-%m-%dT%H:%M:%SZ"),
                      utcTime(entry.modified, "%Y-%m-%d %H:%M UTC"));
  if (writable) {
    page +=
        "<td class=\"actions js-only\"><button type=\"button\" data-action=\"rename\">Rename"
        "</button><button type=\"button\" data-action=\"delete\">Delete</button></td>";
  }
  page += "</tr>\n";
}

}  // namespace

// An absent parameter compares unequal to every word, so it needs no check of its own. The match
// is exact: "DESC" leaves the order ascending.
FolderPageOptions FolderPageOptions::forQuery(const std::optional<std::string>& sort,
                                              const std::optional<std::string>& order) {
  FolderPageOptions options;
  if (sort == "size") options.sortKey = FolderSortKey::Size;
  if (sort == "date") options.sortKey = FolderSortKey::Date;
  options.descending = order == "desc";
  return options;
}

std::string humanReadableSize(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  // Counts from KiB, as the value is already divided once. 1,023,488 bytes are 999.5 KiB, which
  // would round to 1000, so the loop divides again and the result is "1.0 MiB".
  size_t unit = 0;
  // Never four digits: 1000 KiB and more are shown in MiB.
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Three significant digits at most: "1.5 MiB", "15.2 MiB", "152 MiB".
  if (value < 99.95) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  // From 99.95 on, one decimal would round to "100.0", so the decimal is dropped: 102,400 bytes
  // give "100 KiB".
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

const std::string& folderPageContentSecurityPolicy() {
  // Built once, on the first call; threads arriving meanwhile wait for it, and the reference
  // returned stays valid while the program runs.
  static const std::string policy =
      "default-src 'none'; script-src " + sha256Source(kFolderPageScript) + "; style-src " +
      sha256Source(kFolderPageStyle) +
      "; connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'";
  return policy;
}

std::string renderFolderPage(std::string_view folderPath, std::vector<FolderEntry> entries,
                             const FolderPageOptions& options) {
  sortEntries(entries, options);
  std::string folderHref = percentEncodePath(folderPath);
  // "/docs" gains its slash here; the root must not become "//".
  if (!folderHref.ends_with('/')) folderHref += '/';

  std::string page;
  // An estimate to spare regrowth, not a limit.
  page.reserve(kFolderPageStyle.size() + kFolderPageScript.size() + 2048 + entries.size() * 400);
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  appendHtmlEscaped(page, folderPath);
  page += "</title>\n<style>";
  // Nothing may be escaped or added between the tags, not even a line feed: the browser hashes
  // exactly this text and refuses the style if it differs from the policy.
  page += kFolderPageStyle;
  page += "</style>\n</head>\n<body data-folder=\"";
  appendHtmlEscaped(page, folderHref);
  page += options.writable ? "\" data-writable=\"true\">\n<header>" : "\">\n<header>";
  appendBreadcrumbs(page, folderPath);
  page += "</header>\n<main>\n<div class=\"bar\">";
  if (options.writable) {
    page +=
        "<label class=\"button js-only\">Upload files<input type=\"file\" id=\"upload\" "
        "multiple></label><button type=\"button\" class=\"js-only\" id=\"new-folder\">New "
        "folder</button>";
  }
  page += "<a class=\"button\" href=\"";
  appendHtmlEscaped(page, folderHref);
  page += "?download=zip\">Download all as zip</a></div>\n";
  if (options.writable) {
    page +=
        "<p class=\"hint js-only\">Or drop files anywhere on this page.</p>\n"
        "<section id=\"transfers\" hidden><label class=\"overall\">All uploads<progress "
        "id=\"overall\" max=\"1\" value=\"0\"></progress></label><ul id=\"transfer-list\">"
        "</ul></section>\n";
  }
  page += "<p id=\"message\" role=\"status\" aria-live=\"polite\"></p>\n<div id=\"entries\">";
  page += "<table>\n<thead><tr>";
  appendSortHeading(page, "name", "Name", FolderSortKey::Name, options);
  appendSortHeading(page, "size", "Size", FolderSortKey::Size, options);
  appendSortHeading(page, "date", "Modified", FolderSortKey::Date, options);
  if (options.writable) page += "<th class=\"actions js-only\"><span>Actions</span></th>";
  page += "</tr></thead>\n<tbody>\n";
  for (const FolderEntry& entry : entries) appendRow(page, entry, folderHref, options.writable);
  page += "</tbody>\n</table>\n";
  if (entries.empty()) page += "<p class=\"empty\">This folder is empty.</p>\n";
  page += "</div>\n</main>\n<script>";
  // Placed last so that the elements above exist when it runs, and kept byte for byte like the
  // style.
  page += kFolderPageScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace qv
