#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/ContentGenerations.h"
#include "support/EntityTag.h"
#include "support/FileAttributes.h"
#include "support/HttpDate.h"
#include "support/Preconditions.h"

namespace qv {
namespace {

// 1994-11-06 08:49:37 GMT
constexpr time_t kModified = 784111777;

// The state that the condition tables below are written against: a strong tag, with modification
// and change in the same second. It is returned by value, so a test can alter its copy.
FileValidators current() {
  FileValidators v;
  v.entityTag = "\"abc\"";
  v.lastModified = kModified;
  v.lastModifiedText = httpDateString(kModified);
  v.lastChanged = kModified;
  return v;
}

TEST(EntityTagTest, ChangesWithIdentitySizeAndBothTimes) {
  FileAttributes base;
  base.identity.device = 1;
  base.identity.inode = 2;
  base.size = 3;
  base.modified.tv_sec = kModified;
  base.modified.tv_nsec = 5;
  std::string tag = entityTagFor(base);
  // Its form: the five fields in lower-case hexadecimal, quoted.
  EXPECT_EQ(tag, fmt::format("\"{:x}-{:x}-{:x}-{:x}-{:x}\"", uint64_t(base.identity.device),
                             uint64_t(base.identity.inode), uint64_t(base.size),
                             uint64_t(base.modified.tv_sec) * 1000000000 + base.modified.tv_nsec,
                             uint64_t(base.changed.tv_sec) * 1000000000 + base.changed.tv_nsec));
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(tag, entityTagFor(base));

  FileAttributes other = base;
  other.identity.inode = 9;
  EXPECT_NE(entityTagFor(other), tag);
  other = base;
  other.identity.device = 9;
  EXPECT_NE(entityTagFor(other), tag);
  other = base;
  other.size = 9;
  EXPECT_NE(entityTagFor(other), tag);
  other = base;
  other.modified.tv_nsec = 6;  // same second, rewritten
  EXPECT_NE(entityTagFor(other), tag);
  other = base;
  other.changed.tv_sec = kModified + 60;  // rewritten, modification time put back
  EXPECT_NE(entityTagFor(other), tag);

  FileValidators v = base.validators();
  EXPECT_EQ(v.entityTag, tag);
  EXPECT_EQ(v.lastModified, kModified);
  EXPECT_EQ(v.lastModifiedText, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(v.lastChanged, base.changed.tv_sec);
}

// Bytes changed where none of the attributes shows it get a tag of their own,
// for as long as the file keeps those attributes; every later change counts.
TEST(EntityTagTest, ContentGenerationsGiveUnseenChangesTheirOwnTag) {
  ContentGenerations generations(2);
  FileAttributes file;
  file.identity.device = 1;
  file.identity.inode = 2;
  file.size = 3;
  file.changed.tv_sec = kModified;
  EXPECT_EQ(generations.generationOf(file), 0u);
  generations.recordChange(file);
  uint64_t first = generations.generationOf(file);
  EXPECT_NE(first, 0u);
  generations.recordChange(file);
  EXPECT_GT(generations.generationOf(file), first);

  FileAttributes rewritten = file;
  rewritten.changed.tv_nsec = 1;  // changed the usual way since: its tag differs anyway
  EXPECT_EQ(generations.generationOf(rewritten), 0u);
  FileAttributes another = file;
  another.identity.inode = 3;
  EXPECT_EQ(generations.generationOf(another), 0u);

  // The shared record is what every tag of the file is made with.
  FileAttributes shared = file;
  shared.identity.inode = 0x7fffffff;  // no real file's
  std::string before = entityTagFor(shared);
  ContentGenerations::shared().recordChange(shared);
  std::string after = entityTagFor(shared);
  EXPECT_NE(after, before);
  EXPECT_EQ(shared.validators().entityTag, after);
}

TEST(EntityTagTest, ValidatorsForPathFollowLinksAndAbsentForMissing) {
  EXPECT_FALSE(validatorsForPath("/nonexistent/quorvalis/file").has_value());
  auto root = validatorsForPath("/");
  // A missing path gives an empty optional, so the result has to be tested before it is
  // dereferenced.
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->entityTag.empty());
}

using O = PreconditionOutcome;

TEST(PreconditionsTest, EvaluatesInRfcOrder) {
  // HTTP dates hold whole seconds, so one second either side is the smallest difference a
  // condition can express.
  const std::string before = httpDateString(kModified - 1);
  const std::string same = httpDateString(kModified);
  const std::string after = httpDateString(kModified + 1);
  struct Case {
    const char* name;
    const char* method;
    // Filled by position: If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since. Empty
    // braces mean the field was not sent.
    ConditionFields fields;
    bool exists;
    O expected;
  };
  // If-Match compares strongly, so W/"abc" fails, and on a missing item even a star fails.
  // If-None-Match compares weakly, and a hit gives NotModified for GET and HEAD but
  // PreconditionFailed for other methods. With the file's own date, If-Unmodified-Since passes and
  // If-Modified-Since reports NotModified; a date that can't be read is ignored. When If-Match
  // passes, If-None-Match is still evaluated, as the row before the last shows.
  const Case cases[] = {
      {"no conditions", "GET", {}, true, O::Proceed},
      {"no conditions, missing", "PUT", {}, false, O::Proceed},
      // If-Match
      {"if-match star, exists", "PUT", {"*", {}, {}, {}}, true, O::Proceed},
      {"if-match star, missing", "PUT", {"*", {}, {}, {}}, false, O::PreconditionFailed},
      {"if-match star, missing, GET", "GET", {"*", {}, {}, {}}, false, O::PreconditionFailed},
      {"if-match tag", "DELETE", {"\"abc\"", {}, {}, {}}, true, O::Proceed},
      {"if-match in list", "MOVE", {"\"x\", \"abc\"", {}, {}, {}}, true, O::Proceed},
      {"if-match other tag", "PUT", {"\"x\"", {}, {}, {}}, true, O::PreconditionFailed},
      {"if-match weak never", "PUT", {"W/\"abc\"", {}, {}, {}}, true, O::PreconditionFailed},
      {"if-match tag, missing", "PUT", {"\"abc\"", {}, {}, {}}, false, O::PreconditionFailed},
      {"if-match unquoted", "PUT", {"abc", {}, {}, {}}, true, O::PreconditionFailed},
      {"if-match failing on GET", "GET", {"\"x\"", {}, {}, {}}, true, O::PreconditionFailed},
      // If-None-Match
      {"if-none-match star, exists", "PUT", {{}, "*", {}, {}}, true, O::PreconditionFailed},
      {"if-none-match star, missing", "PUT", {{}, "*", {}, {}}, false, O::Proceed},
      {"if-none-match star, GET", "GET", {{}, "*", {}, {}}, true, O::NotModified},
      {"if-none-match star, HEAD", "HEAD", {{}, "*", {}, {}}, true, O::NotModified},
      {"if-none-match tag GET", "GET", {{}, "\"abc\"", {}, {}}, true, O::NotModified},
      {"if-none-match weak GET", "GET", {{}, "W/\"abc\"", {}, {}}, true, O::NotModified},
      {"if-none-match list", "GET", {{}, "\"x\", W/\"abc\"", {}, {}}, true, O::NotModified},
      {"if-none-match other", "GET", {{}, "\"x\"", {}, {}}, true, O::Proceed},
      {"if-none-match tag COPY", "COPY", {{}, "\"abc\"", {}, {}}, true, O::PreconditionFailed},
      {"if-none-match tag, missing", "GET", {{}, "\"abc\"", {}, {}}, false, O::Proceed},
      // If-Unmodified-Since, ignored under If-Match and on a missing item
      {"ius before", "PUT", {{}, {}, {}, before}, true, O::PreconditionFailed},
      {"ius same", "PUT", {{}, {}, {}, same}, true, O::Proceed},
      {"ius after", "DELETE", {{}, {}, {}, after}, true, O::Proceed},
      {"ius bad date", "PUT", {{}, {}, {}, "garbage"}, true, O::Proceed},
      {"ius missing", "PUT", {{}, {}, {}, before}, false, O::Proceed},
      {"ius under if-match", "PUT", {"\"abc\"", {}, {}, before}, true, O::Proceed},
      // If-Modified-Since, GET and HEAD only, ignored under If-None-Match
      {"ims same", "GET", {{}, {}, same, {}}, true, O::NotModified},
      {"ims after", "HEAD", {{}, {}, after, {}}, true, O::NotModified},
      {"ims before", "GET", {{}, {}, before, {}}, true, O::Proceed},
      {"ims bad date", "GET", {{}, {}, "Sun, 06 Nov 1994", {}}, true, O::Proceed},
      {"ims on PUT", "PUT", {{}, {}, same, {}}, true, O::Proceed},
      {"ims missing", "GET", {{}, {}, same, {}}, false, O::Proceed},
      {"ims under if-none-match", "GET", {{}, "\"x\"", same, {}}, true, O::Proceed},
      // If-Match is decided before If-None-Match
      {"match then none-match", "GET", {"\"abc\"", "\"abc\"", {}, {}}, true, O::NotModified},
      {"match fails first", "GET", {"\"x\"", "\"abc\"", {}, {}}, true, O::PreconditionFailed},
  };
  for (const auto& c : cases) {
    std::optional<FileValidators> state;
    if (c.exists) state = current();
    // A null pointer tells the evaluator that the item does not exist. Otherwise it points into
    // state, which lives until the end of this pass of the loop.
    EXPECT_EQ(evaluatePreconditions(c.method, c.fields, state ? &*state : nullptr), c.expected)
        << c.name;
  }
}

TEST(PreconditionsTest, IfRangeDateFailsOnceTheFileChangedAfterIt) {
  FileValidators restored = current();
  restored.lastChanged = kModified + 60;  // rewritten later, modification time put back
  // The date equals lastModified, which would match for the unaltered state; the later lastChanged
  // alone makes it fail. The tag on the next line still matches, since it does not depend on that
  // comparison.
  EXPECT_FALSE(ifRangeMatches(httpDateString(kModified), restored));
  EXPECT_TRUE(ifRangeMatches(restored.entityTag, restored));
}

TEST(PreconditionsTest, IfRangeNeedsAStrongMatchOrTheExactDate) {
  struct Case {
    std::string field;
    bool matches;
  };
  // A date must be equal: one second later fails too, although If-Unmodified-Since accepts a later
  // date. Spaces around a tag are ignored, but a weak tag fails even with the same opaque part,
  // and so does one without quotes.
  const Case cases[] = {
      {"\"abc\"", true},
      {" \"abc\" ", true},
      {"W/\"abc\"", false},
      {"\"abd\"", false},
      {httpDateString(kModified), true},
      {httpDateString(kModified + 1), false},
      {httpDateString(kModified - 1), false},
      {"", false},
      {"abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ifRangeMatches(c.field, current()), c.matches) << c.field;
  }
}

}  // namespace
}  // namespace qv
