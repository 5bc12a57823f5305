// Paths sent in one Unicode normalization form, looked up component by
// component in the form the file system holds.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "webdav/NameNormalization.h"

namespace qv::test {
namespace {

const std::string kCafeNFC = "caf\xC3\xA9";
const std::string kCafeNFD = "cafe\xCC\x81";
const std::string kNaiveNFC = "na\xC3\xAFve";
const std::string kNaiveNFD = "nai\xCC\x88ve";
const std::string kResumeNFC = "R\xC3\xA9sum\xC3\xA9";
const std::string kResumeNFD = "Re\xCC\x81sume\xCC\x81";

TEST(NameNormalization, EachComponentTakesTheFormOnDisk) {
  TempDir dir;
  dir.write("share/" + kCafeNFC, "composed");
  dir.write("share/" + kResumeNFC + "/" + kNaiveNFD, "decomposed");
  // Both forms of one name: each is its own item.
  dir.write("share/both/" + kCafeNFC, "composed");
  dir.write("share/both/" + kCafeNFD, "decomposed");
  const std::string root = dir.file("share");

  struct Case {
    const char* name;
    std::string path;      // below the root
    std::string expected;  // below the root
  } cases[] = {
      {"decomposed finds composed", kCafeNFD, kCafeNFC},
      {"as sent when it exists", kCafeNFC, kCafeNFC},
      {"each form its own when both exist", "both/" + kCafeNFD, "both/" + kCafeNFD},
      {"folder and file in other forms", kResumeNFD + "/" + kNaiveNFC,
       kResumeNFC + "/" + kNaiveNFD},
      {"a new name below a found folder stays as sent", kResumeNFD + "/new " + kCafeNFD,
       kResumeNFC + "/new " + kCafeNFD},
      {"nothing below a missing folder", "missing " + kResumeNFD + "/" + kCafeNFD,
       "missing " + kResumeNFD + "/" + kCafeNFD},
      {"ASCII stays", "plain.txt", "plain.txt"},
      {"bytes that are not UTF-8 stay", "caf\xE9", "caf\xE9"},
      {"a trailing separator is kept", kResumeNFD + "/", kResumeNFC + "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(existingNormalizationOf(root + "/" + c.path, root), root + "/" + c.expected)
        << c.name;
    EXPECT_EQ(existingNormalizationOf(root + "/" + c.path, root + "/"), root + "/" + c.expected)
        << c.name << " (root with a separator)";
  }
  // Outside the root nothing is looked up.
  EXPECT_EQ(existingNormalizationOf(dir.file(kCafeNFD), root), dir.file(kCafeNFD));
}

}  // namespace
}  // namespace qv::test
