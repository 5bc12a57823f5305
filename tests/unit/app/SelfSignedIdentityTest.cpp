// Where "-tls" keeps its self-signed pair.
#include <gtest/gtest.h>

#include "app/SelfSignedIdentity.h"

namespace qv {
namespace {

TEST(SelfSignedIdentityFolder, FollowsTheBaseDirectoryRules) {
  EXPECT_EQ(selfSignedIdentityFolder("/cfg", "/home/a"), "/cfg/quorvalis/tls");
  EXPECT_EQ(selfSignedIdentityFolder(nullptr, "/home/a"), "/home/a/.config/quorvalis/tls");
  EXPECT_EQ(selfSignedIdentityFolder("", "/home/a"), "/home/a/.config/quorvalis/tls");
  // A relative value is ignored, as the XDG base directory rules ask.
  EXPECT_EQ(selfSignedIdentityFolder("cfg", "/home/a"), "/home/a/.config/quorvalis/tls");
  EXPECT_EQ(selfSignedIdentityFolder(nullptr, nullptr), "");
}

}  // namespace
}  // namespace qv
