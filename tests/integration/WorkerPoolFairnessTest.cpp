// Long tree work on a real server: one client's queue of big COPYs does not
// hold another client's small PROPFIND, and the COPYs of clients that hung
// up before their turn never run. Clients are told apart by their address:
// 127.0.0.1 and 127.0.0.2 both reach the loopback listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "WebDavTestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCopies = 12;
// Enough files that a deep copy takes far longer than a small listing.
constexpr int kTreeFiles = 1500;

class WorkerPoolFairnessSerial : public ::testing::Test {
 protected:
  WorkerPoolFairnessSerial() : server(connectionClassOf<DAVConnection>(), root.path()) {
    root.mkdir("tree");
    std::string content(2048, 'x');
    for (int i = 0; i < kTreeFiles; ++i) root.write("tree/f" + std::to_string(i), content);
    root.mkdir("copies");
    root.mkdir("small");
    root.write("small/one.txt", "1");
  }

  std::unique_ptr<AuthenticatedRawClient> client(const std::string& address = "127.0.0.1") {
    auto c = std::make_unique<AuthenticatedRawClient>(server.port(), address);
    EXPECT_TRUE(c->ready());
    return c;
  }

  // The Destination names the request's own Host (the client's "127.0.0.1").
  std::string copyRequest(AuthenticatedRawClient& c, const std::string& destination) {
    return c.head("COPY", "/tree/",
                  {"Depth: infinity", "Destination: http://127.0.0.1/copies/" + destination});
  }

  bool copied(const std::string& destination) const {
    return fs::exists(root.file("copies/" + destination));
  }

  // How many COPYs have started: each makes its item under copies/ first.
  size_t copiesStarted() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root.file("copies"))) ++count;
    return count;
  }

  bool waitFor(const std::function<bool()>& condition) const {
    for (int i = 0; i < 6000 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
  }

  TempDir root;
  TestServer server;
};

TEST_F(WorkerPoolFairnessSerial, AnotherClientsPropfindIsAnsweredWhileOneClientsCopiesQueue) {
  std::vector<std::unique_ptr<AuthenticatedRawClient>> copiers;
  for (int i = 0; i < kCopies; ++i) copiers.push_back(client());
  for (int i = 0; i < kCopies; ++i)
    copiers[i]->raw().send(copyRequest(*copiers[i], "c" + std::to_string(i)));
  ASSERT_TRUE(waitFor([&] { return copiesStarted() >= 1; }));

  auto other = client("127.0.0.2");
  other->raw().send(other->head("PROPFIND", "/small/", {"Depth: 1", "Content-Length: 0"}));
  std::optional<RawResponse> listing = other->raw().readResponse(false, 60000);
  int copiesDone = 0;
  for (int i = 0; i < kCopies; ++i) copiesDone += copied("c" + std::to_string(i)) ? 1 : 0;
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 207);
  EXPECT_NE(listing->body.find("one.txt"), std::string::npos);
  // Two at a time, the first COPYs may be through; never the whole queue,
  // as when the listing waited behind it.
  EXPECT_LE(copiesDone, 4) << "the PROPFIND waited behind the other client's COPYs";

  // Every COPY is still done, in turn.
  for (int i = 0; i < kCopies; ++i) {
    std::optional<RawResponse> reply = copiers[i]->raw().readResponse(false, 120000);
    ASSERT_TRUE(reply) << "COPY " << i;
    EXPECT_EQ(reply->status, 201) << "COPY " << i;
    EXPECT_TRUE(copied("c" + std::to_string(i)));
  }
}

TEST_F(WorkerPoolFairnessSerial, CopiesOfClientsThatHungUpBeforeTheirTurnNeverRun) {
  auto first = client();
  auto second = client();
  std::vector<std::unique_ptr<AuthenticatedRawClient>> leaving;
  for (int i = 0; i < kCopies; ++i) leaving.push_back(client());

  // Two COPYs take all of this client's running turns while the others are
  // queued behind them.
  first->raw().send(copyRequest(*first, "kept1"));
  second->raw().send(copyRequest(*second, "kept2"));
  ASSERT_TRUE(waitFor([&] { return copiesStarted() >= 2; }));
  for (int i = 0; i < kCopies; ++i) {
    leaving[i]->raw().send(copyRequest(*leaving[i], "gone" + std::to_string(i)));
    leaving[i]->raw().close();
  }
  ASSERT_FALSE(copied("kept1") || copied("kept2"))
      << "the first COPYs ended before the others were queued: the tree is too small";

  for (auto* kept : {first.get(), second.get()}) {
    std::optional<RawResponse> reply = kept->raw().readResponse(false, 120000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
  }
  // A later COPY of the same client comes after the abandoned ones: once it
  // is answered, each of them has had its turn.
  auto last = client();
  last->raw().send(copyRequest(*last, "last"));
  std::optional<RawResponse> lastReply = last->raw().readResponse(false, 120000);
  ASSERT_TRUE(lastReply);
  EXPECT_EQ(lastReply->status, 201);

  for (int i = 0; i < kCopies; ++i)
    EXPECT_FALSE(copied("gone" + std::to_string(i))) << "COPY " << i << " ran for nobody";
  EXPECT_TRUE(copied("kept1") && copied("kept2") && copied("last"));
  // The abandoned connections are closed, not left waiting.
  EXPECT_TRUE(server.waitForConnections(3, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qv::test
