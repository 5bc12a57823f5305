// The real binary: where the password comes from, --version, and the client
// addresses (with a QR code on a terminal) printed after start-up.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "TestSupport.h"

extern char** environ;

namespace qv {
namespace {

struct PasswordCase {
  const char* name;
  std::string pwd;          // "-pwd" value; empty: not given
  std::string fileContent;  // "-pwdfile" content; empty: not given
  std::string environment;  // QUORVALIS_PASSWORD; empty: unset
  std::string accepted;
  std::vector<std::string> refused;
};

class BinaryPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(BinaryPassword, AuthenticatesWithThePasswordFromItsSource) {
  const PasswordCase& c = GetParam();
  test::TempDir dir;
  dir.write("root/f.txt", "shared");
  std::vector<std::string> args;
  if (!c.fileContent.empty()) {
    dir.write("password", c.fileContent);
    ::chmod(dir.file("password").c_str(), 0600);
    args = {"-pwdfile", dir.file("password")};
  }
  std::map<std::string, std::string> env;
  if (!c.environment.empty()) env["QUORVALIS_PASSWORD"] = c.environment;
  test::BinaryServer server(dir.file("root"), "u", c.pwd, args, env);
  // The credentials are handed over after listening starts; the start-up line
  // follows them.
  for (int i = 0; i < 300 && server.log().find("uname u") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  EXPECT_EQ(test::CurlClient("u", c.accepted).request("GET", server.url("/f.txt")).status, 200);
  for (const auto& wrong : c.refused)
    EXPECT_EQ(test::CurlClient("u", wrong).request("GET", server.url("/f.txt")).status, 401)
        << wrong;
  EXPECT_EQ(server.stop(), 0);
  std::string log = server.log();
  EXPECT_NE(log.find("uname u"), std::string::npos) << log;
  EXPECT_EQ(log.find(c.accepted), std::string::npos) << "the password is never shown: " << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BinaryPassword,
    ::testing::Values(
        PasswordCase{"Environment", "", "", "env-pw", "env-pw", {"x"}},
        PasswordCase{"File", "", "file-pw\n", "", "file-pw", {"file-pw\n"}},
        PasswordCase{"FileWinsOverEnvironment", "", "file-pw\r\n", "env-pw", "file-pw", {"env-pw"}},
        PasswordCase{
            "CommandLineWins", "cmd-pw", "file-pw\n", "env-pw", "cmd-pw", {"file-pw", "env-pw"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Binary, UnusablePasswordFileStopsStartUpWithStatusOne) {
  test::TempDir dir;
  dir.write("empty", "");
  for (const char* name : {"missing", "empty"}) {
    test::CommandResult r =
        test::runCommand(std::string("QUORVALIS_INTERFACE=127.0.0.1 ") + QV_BINARY + " -root " +
                         dir.path() + " -port 0 -user u -pwdfile " + dir.file(name));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("cannot read the password file " + dir.file(name)), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Started HTTP server"), std::string::npos) << "nothing started";
  }
}

TEST(Binary, VersionNamesTheReleaseAndTheLibraries) {
  test::CommandResult r = test::runCommand(std::string(QV_BINARY) + " --version");
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.output);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 7u) << r.output;
  EXPECT_EQ(got[0], std::string("quorvalis ") + QV_PROJECT_VERSION);
  EXPECT_EQ(got[1], OpenSSL_version(OPENSSL_VERSION));
  EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(Avahi \d+\.\d+(\.\d+)?)"))) << got[2];
  EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(libxml2 [1-9]\d*\.\d+\.\d+)"))) << got[3];
  EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(Asio 1\.\d+\.\d+)"))) << got[4];
  EXPECT_TRUE(std::regex_match(got[5], std::regex(R"(fmt \d+\.\d+\.\d+)"))) << got[5];
  EXPECT_TRUE(std::regex_match(got[6], std::regex(R"(libarchive \d+\.\d+\.\d+)"))) << got[6];
}

TEST(Binary, AddressLinesWithoutATerminalCarryNoQrCode) {
  test::TempDir dir;
  test::BinaryServer server(dir.path(), "u", "p");
  std::string port = std::to_string(server.port());
  std::string expected = "Addresses for clients:\n  http://127.0.0.1:" + port +
                         "/\nIn GNOME Files (Other Locations, Connect to Server):\n"
                         "  dav://127.0.0.1:" +
                         port + "/\n";
  for (int i = 0; i < 300 && server.log().find(expected) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(server.log().find(expected), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.log().find("\x1b["), std::string::npos) << "no QR code in a file";
  EXPECT_EQ(server.log().find("\u2580"), std::string::npos) << "no QR code in a file";
}

// The server on a pseudo-terminal, inside a network namespace of its own that
// holds loopback and one bridge interface with an IPv4 and an IPv6 address, so
// that it can listen on every interface without reaching the real network.
class NamespacedServerOnTerminal {
 public:
  explicit NamespacedServerOnTerminal(const std::string& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("QUORVALIS_", 0) != 0 && kv.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0)
        env.push_back(kv);
    }
    // No DNS-SD daemon: the host name comes from the system.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus");
    std::vector<std::string> args = {
        "unshare",
        "-n",
        "sh",
        "-c",
        "ip link set lo up && ip link add qvd0 type bridge && "
        "ip addr add 192.0.2.7/24 dev qvd0 && ip -6 addr add 2001:db8::7/64 dev qvd0 nodad && "
        "ip link set qvd0 up && exec \"$1\" -root \"$2\" -port 0 -user u -pwd p",
        "sh",
        QV_BINARY,
        root};
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execvpe("unshare", argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~NamespacedServerOnTerminal() {
    stop();
    if (master_ >= 0) ::close(master_);
  }

  // Reads the terminal until `done` holds or the process ends (bounded).
  bool readUntil(const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(output_) && std::chrono::steady_clock::now() < deadline) {
      if (readOnce(100) == ReadResult::Closed) break;
    }
    return done(output_);
  }

  // Reads until nothing arrives for `quiet` (bounded).
  void readUntilQuiet(std::chrono::milliseconds quiet) {
    for (int round = 0; round < 100; ++round) {
      if (readOnce(static_cast<int>(quiet.count())) != ReadResult::Data) return;
    }
  }

  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      readUntilQuiet(std::chrono::milliseconds(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  enum class ReadResult { Data, Nothing, Closed };
  ReadResult readOnce(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return ReadResult::Nothing;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return ReadResult::Closed;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') output_ += buf[i];  // the terminal turns "\n" into "\r\n"
    return ReadResult::Data;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

// The QR code drawn in half blocks, decoded by zbarimg from a picture of it.
std::string decodeQrCode(const std::string& terminalText, const std::string& scratchDir) {
  std::vector<std::vector<bool>> dark;  // pixel rows, true = dark module
  std::istringstream lines(terminalText);
  for (std::string line; std::getline(lines, line);) {
    const std::string start = "\x1b[30;107m", end = "\x1b[0m";
    if (line.rfind(start, 0) != 0) continue;
    std::string cells = line.substr(start.size(), line.find(end) - start.size());
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < cells.size();) {
      if (cells[i] == ' ') {
        upper.push_back(false), lower.push_back(false), ++i;
        continue;
      }
      std::string glyph = cells.substr(i, 3);
      i += 3;
      upper.push_back(glyph == "\u2588" || glyph == "\u2580");
      lower.push_back(glyph == "\u2588" || glyph == "\u2584");
    }
    dark.push_back(upper);
    dark.push_back(lower);
  }
  if (dark.empty()) return {};
  const size_t scale = 8, border = 4;
  size_t width = (dark[0].size() + 2 * border) * scale, height = (dark.size() + 2 * border) * scale;
  std::string path = scratchDir + "/qr.pgm";
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << " " << height << "\n255\n";
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      size_t row = y / scale, column = x / scale;
      bool isDark = row >= border && column >= border && row - border < dark.size() &&
                    column - border < dark[row - border].size() &&
                    dark[row - border][column - border];
      out.put(isDark ? '\0' : '\xff');
    }
  }
  out.close();
  // zbarimg's own complaints (no D-Bus here) stay out of the decoded text.
  test::CommandResult r = test::runCommand("zbarimg -q --raw " + path + " 2>/dev/null | cat");
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

std::string systemHostLabel() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name = host;
  return name.substr(0, name.find('.'));
}

TEST(Binary, OnATerminalListsEveryInterfaceAndDrawsAQrCodeOfTheFirstAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (test::runCommand("command -v zbarimg").status != 0)
    GTEST_SKIP() << "zbarimg (zbar-tools) is missing";
  test::TempDir dir;
  dir.mkdir("root");
  NamespacedServerOnTerminal server(dir.file("root"));
  const std::string started = "Started HTTP server on port ";
  bool complete = server.readUntil([](const std::string& out) {
    size_t dav = out.find("dav://[2001:db8::7]");
    return dav != std::string::npos && out.find("\x1b[0m\n", dav) != std::string::npos;
  });
  // The rest of the code arrives with the same write.
  server.readUntilQuiet(std::chrono::milliseconds(500));
  std::string out = server.output();
  if (out.find("unshare") != std::string::npos && out.find("Started") == std::string::npos)
    GTEST_SKIP() << "cannot make a network namespace: " << out;
  ASSERT_TRUE(complete) << out;
  size_t at = out.find(started);
  ASSERT_NE(at, std::string::npos) << out;
  std::string port = std::to_string(std::stoi(out.substr(at + started.size())));
  std::string host = systemHostLabel() + ".local";

  std::string expected =
      "Addresses for clients:\n"
      "  http://" +
      host + ":" + port +
      "/\n"
      "  http://192.0.2.7:" +
      port +
      "/\n"
      "  http://[2001:db8::7]:" +
      port +
      "/\n"
      "In GNOME Files (Other Locations, Connect to Server):\n"
      "  dav://" +
      host + ":" + port +
      "/\n"
      "  dav://192.0.2.7:" +
      port +
      "/\n"
      "  dav://[2001:db8::7]:" +
      port + "/\n";
  size_t listed = out.find(expected);
  EXPECT_NE(listed, std::string::npos) << out;
  EXPECT_LT(out.find("uname u"), listed) << "after the start-up line";
  EXPECT_EQ(out.find("127.0.0.1"), std::string::npos) << "no loopback address";
  EXPECT_EQ(decodeQrCode(out, dir.path()), "http://" + host + ":" + port + "/") << out;
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace qv
