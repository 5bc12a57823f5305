// A relative -root names one folder, taken against the working folder the
// binary was started in, for every method.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(RelativeRoot, EveryMethodActsInsideTheShare) {
  struct Case {
    const char* root;   // as given on the command line
    const char* share;  // the folder it names, relative to the working folder
  };
  for (const Case& c : {Case{"sub", "sub"}, Case{".", "."}, Case{"./sub/../sub/", "sub"}}) {
    SCOPED_TRACE(c.root);
    TempDir work;
    work.mkdir("sub");
    const std::string share = work.path() + "/" + c.share;
    BinaryServer server(c.root, "user", "secret", {}, {}, work.path());
    CurlClient curl;
    const std::string destination = "Destination: " + server.url("/folder/moved.txt");

    EXPECT_EQ(curl.request("PUT", server.url("/put.txt"), {}, "uploaded").status, 201);
    EXPECT_TRUE(fs::is_regular_file(share + "/put.txt"));

    CurlResponse listing = curl.request("PROPFIND", server.url("/"), {"Depth: 1"});
    EXPECT_EQ(listing.status, 207);
    EXPECT_NE(listing.body.find("<D:href>/put.txt</D:href>"), std::string::npos) << listing.body;
    // Not the machine's own root folder.
    EXPECT_EQ(listing.body.find("<D:href>/etc"), std::string::npos);

    EXPECT_EQ(curl.request("MKCOL", server.url("/folder")).status / 100, 2);
    EXPECT_TRUE(fs::is_directory(share + "/folder"));

    EXPECT_EQ(curl.request("MOVE", server.url("/put.txt"), {destination}).status / 100, 2);
    EXPECT_TRUE(fs::is_regular_file(share + "/folder/moved.txt"));
    EXPECT_FALSE(fs::exists(share + "/put.txt"));

    CurlResponse download = curl.request("GET", server.url("/folder/moved.txt"));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "uploaded");
    // Nothing landed beside the process, outside the share.
    if (std::string(c.share) == "sub") {
      EXPECT_FALSE(fs::exists(work.path() + "/folder"));
      EXPECT_FALSE(fs::exists(work.path() + "/put.txt"));
    }
    EXPECT_FALSE(fs::exists("/folder"));
    EXPECT_EQ(server.stop(), 0);
  }
}

}  // namespace
}  // namespace qv::test
