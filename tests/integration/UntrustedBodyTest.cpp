// Request bodies from clients that are not trusted: credentials are checked
// before any body byte is read, and a body that stops arriving is dropped
// together with its partial temporary file.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "Eventually.h"
#include "TestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Regular files anywhere below a folder (the server may keep its temporary
// files in a folder of its own there, with a lock file and a journal that are
// no bodies).
std::vector<fs::path> filesBelow(const std::string& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec) && it->path().filename() != ".lock" &&
        it->path().filename() != "journal")
      found.push_back(it->path());
  return found;
}

using test::eventually;

// An upload the way `curl -T` sends it: a body of `size` zero bytes, announced
// by length, with libcurl's "Expect: 100-continue".
struct Upload {
  long status = 0;
  bool sawContinue = false;
  curl_off_t bytesSent = 0;
};

Upload curlUpload(const std::string& url, curl_off_t size,
                  const std::optional<std::pair<std::string, std::string>>& credentials) {
  struct Source {
    curl_off_t left;
  } source{size};
  Upload result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
  curl_easy_setopt(
      curl, CURLOPT_READFUNCTION, +[](char* buffer, size_t n, size_t count, void* data) -> size_t {
        auto* s = static_cast<Source*>(data);
        size_t take = std::min<size_t>(n * count, static_cast<size_t>(s->left));
        std::memset(buffer, 0, take);
        s->left -= static_cast<curl_off_t>(take);
        return take;
      });
  curl_easy_setopt(curl, CURLOPT_READDATA, &source);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t n, size_t count, void* out) -> size_t {
        if (std::string_view(data, n * count).starts_with("HTTP/1.1 100"))
          static_cast<Upload*>(out)->sawContinue = true;
        return n * count;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  if (credentials) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(curl, CURLOPT_USERNAME, credentials->first.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials->second.c_str());
  }
  curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &result.bytesSent);
  curl_easy_cleanup(curl);
  return result;
}

class UntrustedBody : public ::testing::Test {
 protected:
  UntrustedBody() {
    dir.mkdir("share");
    dir.mkdir("tmp");
  }
  std::map<std::string, std::string> environment(const std::string& bodyTimeout = "") const {
    std::map<std::string, std::string> env = {{"TMPDIR", dir.file("tmp")}};
    if (!bodyTimeout.empty()) env["QUORVALIS_BODY_TIMEOUT"] = bodyTimeout;
    return env;
  }
  // A raw connection whose next request carries valid credentials.
  std::string authorize(test::RawClient& raw, const std::string& method, const std::string& uri) {
    std::string nonce = test::fetchNonce(raw);
    if (nonce.empty()) return "";
    return "Authorization: " + test::digestAuthorization("user", "secret", method, uri, nonce, 1);
  }

  test::TempDir dir;
};

TEST_F(UntrustedBody, UploadWithoutCredentialsIsRefusedBeforeItsBody) {
  test::BinaryServer server(dir.file("share"), "user", "secret", {}, environment());
  constexpr curl_off_t k100MB = 100 * 1000 * 1000;

  Upload refused = curlUpload(server.url("/big.bin"), k100MB, std::nullopt);
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.sawContinue) << "no go-ahead for a client without credentials";
  EXPECT_LT(refused.bytesSent, k100MB / 100) << "the body was not taken";
  EXPECT_TRUE(filesBelow(dir.file("tmp")).empty());
  EXPECT_TRUE(filesBelow(dir.file("share")).empty());

  // Without Expect the refusal comes as soon as the head is complete, and the
  // connection closes, since the body announced after it will not be read.
  test::RawClient raw(server.port());
  raw.send("PUT /big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  auto r = raw.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(raw.waitForClose());

  // A client that sends its body straight after the head still reads the 401:
  // what it sends meanwhile is discarded, not stored, and not answered with a
  // reset that could take the reply with it.
  test::RawClient eager(server.port());
  eager.send("PUT /big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
             std::string(256 << 10, 'e'));
  auto early = eager.readResponse();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 401);
  EXPECT_TRUE(eager.waitForClose());
  EXPECT_TRUE(filesBelow(dir.file("tmp")).empty());

  // With credentials the same upload goes through, 100 Continue included.
  Upload accepted = curlUpload(server.url("/big.bin"), 3 << 20, std::make_pair("user", "secret"));
  EXPECT_TRUE(accepted.status == 201 || accepted.status == 204) << accepted.status;
  EXPECT_TRUE(accepted.sawContinue);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(dir.file("share/big.bin"), ec), 3u << 20);
  EXPECT_TRUE(eventually([&] { return filesBelow(dir.file("tmp")).empty(); }));
}

TEST_F(UntrustedBody, StalledBodyIsDroppedWithItsTemporaryFile) {
  test::BinaryServer server(dir.file("share"), "user", "secret", {}, environment("1"));
  test::RawClient raw(server.port());
  std::string auth = authorize(raw, "PUT", "/stalled.bin");
  ASSERT_FALSE(auth.empty());
  // Large enough to go to a temporary file; half of it, then silence.
  raw.send("PUT /stalled.bin HTTP/1.1\r\nHost: x\r\n" + auth +
           "\r\nContent-Length: 4194304\r\n\r\n" + std::string(2 << 20, 'x'));
  // An upload arrives in a hidden file beside its destination.
  auto bodyFiles = [&] {
    return filesBelow(dir.file("tmp")).size() + filesBelow(dir.file("share")).size();
  };
  EXPECT_TRUE(eventually([&] { return bodyFiles() == 1; }))
      << "the partial body is kept in a temporary file meanwhile";
  auto stalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(raw.waitForClose(10000)) << "a body that stops arriving is not waited for";
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, std::chrono::milliseconds(500));
  EXPECT_TRUE(eventually([&] { return bodyFiles() == 0; }))
      << "the partial temporary file is removed";
  EXPECT_FALSE(dir.exists("share/stalled.bin"));
}

TEST_F(UntrustedBody, ALargeBodyArrivingInPartsIsStoredWholeAndAGoneClientLeavesNothing) {
  test::BinaryServer server(dir.file("share"), "user", "secret", {}, environment("2"));
  int idleDescriptors = server.openDescriptors();
  // Bytes that tell their own position, so that a lost, repeated or moved
  // part shows; the head comes with the body's first bytes, the rest in
  // parts with pauses shorter than the time-out.
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  {
    test::RawClient raw(server.port());
    std::string auth = authorize(raw, "PUT", "/whole.bin");
    ASSERT_FALSE(auth.empty());
    raw.send("PUT /whole.bin HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 100000));
    for (size_t at = 100000; at < body.size(); at += 700000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      raw.send(body.substr(at, 700000));
    }
    auto r = raw.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_TRUE(dir.read("share/whole.bin") == body) << "the stored file differs from the body";
  }
  {
    test::RawClient raw(server.port());
    std::string auth = authorize(raw, "PUT", "/gone.bin");
    ASSERT_FALSE(auth.empty());
    raw.send("PUT /gone.bin HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 2 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }  // the client goes away mid-body
  EXPECT_TRUE(eventually([&] { return filesBelow(dir.file("tmp")).size() == 0; }));
  EXPECT_TRUE(eventually([&] { return filesBelow(dir.file("share")).size() == 1; }))
      << "only the whole upload stays";
  EXPECT_FALSE(dir.exists("share/gone.bin"));
  EXPECT_TRUE(eventually([&] { return server.openDescriptors() <= idleDescriptors; }))
      << "descriptors open: " << server.openDescriptors() << ", idle: " << idleDescriptors;
}

// Paced by the clock: alone, so that a busy machine does not stretch the gaps.
class UntrustedBodySerial : public UntrustedBody {};

TEST_F(UntrustedBodySerial, SlowButSteadyBodyIsNotCutOff) {
  test::BinaryServer server(dir.file("share"), "user", "secret", {}, environment("1"));
  test::RawClient raw(server.port());
  std::string auth = authorize(raw, "PUT", "/slow.txt");
  ASSERT_FALSE(auth.empty());
  // Three seconds in all, never more than a third of the time-out apart: the
  // time-out counts from the last byte, not from the start of the body.
  constexpr int kPieces = 10;
  raw.send("PUT /slow.txt HTTP/1.1\r\nHost: x\r\n" + auth +
           "\r\nContent-Length: " + std::to_string(kPieces) + "\r\n\r\n");
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw.send("s");
  }
  auto r = raw.readResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status == 201 || r->status == 204) << r->status;
  EXPECT_EQ(dir.read("share/slow.txt"), std::string(kPieces, 's'));
}

}  // namespace
}  // namespace qv
