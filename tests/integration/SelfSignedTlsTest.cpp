// "-tls" without a pair: a self-signed certificate made on first use in the
// user's configuration folder, reused later, its fingerprint printed for a
// person to compare; a stored pair that cannot be used stops start-up and is
// left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "TestSupport.h"

namespace qv {
namespace {

using test::TempDir;

// Runs the real binary with TLS switched on and holds what it prints and stores against what the
// openssl command reads from the same files. XDG_CONFIG_HOME points into each test's temporary
// folder, so the user's own certificate is never touched. A server that should start is run as a
// BinaryServer and its log polled for the fingerprint, which also tells the test that the
// certificate is ready. One that should refuse goes through runRefusedStart(), which waits for its
// end and hands back exit status and output.
std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
  ::pclose(p);
  return output;
}

// The fingerprint as the openssl command prints it for the stored certificate.
std::string opensslFingerprint(const std::string& certificate) {
  std::string out = commandOutput("openssl x509 -noout -fingerprint -sha256 -in " + certificate);
  size_t at = out.find('=');
  // For "x=AB\n" the "=" is at 1 and the newline at 4, so 4 - 1 - 1 = 2 characters are taken.
  // Without a "=" the whole output is returned, so that a failed comparison shows the message from
  // openssl.
  return at == std::string::npos ? out : out.substr(at + 1, out.find('\n') - at - 1);
}

// The fingerprint line the server printed under its addresses; empty if none.
std::string printedFingerprint(const test::BinaryServer& server) {
  // Matches a line containing "SHA-256)" and, on the next line after two spaces, 32 pairs of
  // capital hex digits: 31 with a colon and a last one without.
  static const std::regex line(R"(SHA-256\)[^\n]*\n  ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\n)");
  std::smatch match;
  // Up to 300 looks 10 ms apart, about three seconds, because the line may not be in the log yet.
  for (int i = 0; i < 300; ++i) {
    // Kept in a variable because the match points into this string; match[1] is copied out while
    // it still exists.
    std::string log = server.log();
    if (std::regex_search(log, match, line)) return match[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // failed stat gives 0, which equals none of the expected modes.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

struct Started {
  int status;
  std::string output;
};

// Runs the binary to the end (it refuses to start); its status and output.
Started runRefusedStart(const std::string& root, const std::string& config) {
  // The paths go into a shell command unquoted, so they must hold no spaces or shell characters.
  // If the server starts after all, timeout ends it after 20 seconds and the status is 124, not
  // the 1 the caller expects.
  std::string command = "XDG_CONFIG_HOME=" + config + " QUORVALIS_INTERFACE=127.0.0.1 timeout 20 " +
                        QV_BINARY + " -root " + root + " -port 0 -user u -pwd p -tls";
  std::string output;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
  int status = ::pclose(p);
  // pclose gives a wait status, whose exit code has a meaning only after a normal exit; -1 stands
  // for any other end.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(SelfSignedTls, MadeOnFirstStartReusedOnTheNextAndServed) {
  TempDir dir;
  dir.write("share/f.txt", "over https");
  const std::string config = dir.file("config");
  const std::string folder = config + "/quorvalis/tls";
  std::string first;
  {
    test::BinaryServer server(dir.file("share"), "u", "p", {"-tls"}, {{"XDG_CONFIG_HOME", config}});
    first = printedFingerprint(server);
    ASSERT_FALSE(first.empty()) << server.log();
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/key.pem"), 0600u);
    EXPECT_EQ(first, opensslFingerprint(folder + "/cert.pem"));
    EXPECT_NE(server.log().find("A self-signed certificate was made in " + folder),
              std::string::npos)
        << server.log();

    // The printed address, checked against the stored certificate.
    std::smatch address;
    // A named copy again, since the match refers to its characters when address.str(1) is read
    // below.
    std::string log = server.log();
    ASSERT_TRUE(std::regex_search(log, address, std::regex(R"(  (https://127\.0\.0\.1:\d+/)\n)")))
        << log;
    test::CurlClient curl("u", "p");
    // No authority vouches for a self-signed certificate, so curl is handed the stored one to
    // verify against.
    curl.trustCertificate(folder + "/cert.pem");
    auto r = curl.request("GET", address.str(1) + "f.txt");
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "over https");
    EXPECT_EQ(server.stop(), 0);
  }
  // The fingerprint covers the certificate alone, so the key is compared separately to show that
  // it was not made anew.
  std::string storedKey = test::readWholeFile(folder + "/key.pem");
  // Started without "-tls": here the environment variable switches TLS on, and it must find the
  // same stored pair.
  test::BinaryServer again(dir.file("share"), "u", "p", {},
                           {{"XDG_CONFIG_HOME", config}, {"QUORVALIS_TLS", "1"}});
  EXPECT_EQ(printedFingerprint(again), first) << again.log();
  EXPECT_EQ(test::readWholeFile(folder + "/key.pem"), storedKey);
  EXPECT_EQ(again.log().find("was made"), std::string::npos) << again.log();
  EXPECT_EQ(again.stop(), 0);
}

TEST(SelfSignedTls, TheCertificateNamesTheMachineAndIsNoAuthority) {
  TempDir dir;
  dir.mkdir("share");
  const std::string config = dir.file("config");
  test::BinaryServer server(dir.file("share"), "u", "p", {"-tls"}, {{"XDG_CONFIG_HOME", config}});
  // Waits for the fingerprint first; before that, cert.pem might not have been written when
  // openssl opens it.
  ASSERT_FALSE(printedFingerprint(server).empty()) << server.log();
  std::string text =
      commandOutput("openssl x509 -noout -text -in " + config + "/quorvalis/tls/cert.pem");
  // These are the words of openssl's text output; prime256v1 is its name for the P-256 curve.
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_EQ(server.stop(), 0);
}

TEST(SelfSignedTls, AnUnusableStoredPairStopsStartUpAndIsKept) {
  struct Case {
    const char* name;
    const char* certificate;  // null: no file
    // Null again means that the file is not written.
    const char* key;
    // Part of the advice the server must print, which differs between an unreadable pair and half
    // a pair.
    const char* says;
  };
  const Case cases[] = {
      {"corrupt certificate", "not a certificate\n", "not a key\n", "move both files away"},
      {"key without certificate", nullptr, "a key\n", "remove it"},
      {"certificate without key", "a certificate\n", nullptr, "remove it"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.mkdir("share");
    dir.mkdir("config/quorvalis/tls");
    if (c.certificate) dir.write("config/quorvalis/tls/cert.pem", c.certificate);
    if (c.key) dir.write("config/quorvalis/tls/key.pem", c.key);
    Started started = runRefusedStart(dir.file("share"), dir.file("config"));
    // The name of the case is printed because the loop goes on after a failed expectation.
    EXPECT_EQ(started.status, 1) << c.name << "\n" << started.output;
    EXPECT_NE(started.output.find("Cannot serve HTTPS"), std::string::npos) << started.output;
    EXPECT_NE(started.output.find(c.says), std::string::npos) << c.name << "\n" << started.output;
    // For the key without a certificate this also demands that the server did not create the
    // missing half.
    EXPECT_EQ(dir.exists("config/quorvalis/tls/cert.pem"), c.certificate != nullptr) << c.name;
    if (c.certificate) {
      EXPECT_EQ(dir.read("config/quorvalis/tls/cert.pem"), c.certificate) << c.name;
    }
    if (c.key) {
      EXPECT_EQ(dir.read("config/quorvalis/tls/key.pem"), c.key) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv
