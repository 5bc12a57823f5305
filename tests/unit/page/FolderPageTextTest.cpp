// The texts of the folder page: names as HTML text, sizes for people.
#include <gtest/gtest.h>

#include <vector>

#include "page/FolderPage.h"
#include "page/HtmlText.h"

namespace qv {
namespace {

TEST(HtmlText, EscapesMarkupAndReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::string html;
  };
  // Valid UTF-8 passes unchanged, and U+FFFD (EF BF BD) stands in for what is not. A sequence cut
  // short gives one replacement, and the "<" that cuts it is still escaped. Overlong forms and
  // surrogates give one for each of their three bytes.
  const Case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xF0\x9F\x93\xB7"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                // cut short at the end
      {"\xC3<", "\xEF\xBF\xBD&lt;"},                             // cut short by markup
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const Case& c : cases) {
    // Starts with a character of its own to show that the function appends and does not overwrite.
    std::string out = "x";
    appendHtmlEscaped(out, c.text);
    EXPECT_EQ(out, "x" + c.html) << c.text;
  }
}

TEST(FolderPageText, SizesForPeople) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // One decimal is shown below 100 and none from there on, decided after rounding: 102348 / 1024
  // is 99.949 and gives 99.9, while 102349 / 1024 is 99.9502 and gives 100. Likewise 1048575 would
  // round to 1024 KiB and moves up to 1.0 MiB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {102348, "99.9 KiB"},
      {102349, "100 KiB"},
      {1022976, "999 KiB"},
      {1048575, "1.0 MiB"},
      {1048576, "1.0 MiB"},
      {uint64_t{5} << 30, "5.0 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanReadableSize(c.bytes), c.text) << c.bytes;
}

TEST(FolderPageText, AReadOnlyPageOffersNothingThatChangesTheShare) {
  std::vector<FolderEntry> entries = {{"a.txt", false, 3, 0}, {"sub", true, 0, 0}};
  const char* kControls[] = {"id=\"upload\"", "id=\"new-folder\"", "data-action=\"rename\"",
                             "data-action=\"delete\"", "data-writable"};
  // The markup only: the style sheet and the script name the controls too.
  auto markupOf = [](const std::string& page) {
    size_t start = page.find("</style>");
    return page.substr(start, page.find("<script>") - start);
  };
  FolderPageOptions writable;
  std::string page = markupOf(renderFolderPage("/docs/", entries, writable));
  // Finding the controls on a writable page first proves that these strings are the ones in use;
  // otherwise their absence below would mean nothing.
  for (const char* control : kControls) EXPECT_NE(page.find(control), std::string::npos) << control;

  FolderPageOptions readOnly;
  readOnly.writable = false;
  page = markupOf(renderFolderPage("/docs/", entries, readOnly));
  for (const char* control : kControls) EXPECT_EQ(page.find(control), std::string::npos) << control;
  // Reading must survive: the file link and the zip download are still offered.
  EXPECT_NE(page.find("href=\"/docs/a.txt\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/docs/?download=zip\""), std::string::npos);
}

}  // namespace
}  // namespace qv
