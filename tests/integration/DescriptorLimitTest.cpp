// The real binary at its descriptor limit: it stops accepting instead of
// spinning on the failing accept, says so once, and serves again as soon as
// connections close.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace qv {
namespace {

// User plus system CPU time the process has used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are the
  // 14th and 15th fields of the line, the 12th and 13th after the name.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Measures the server's CPU share: alone, with nothing else loading the machine.
TEST(DescriptorLimitSerial, AcceptBacksOffAtTheLimitAndRecovers) {
  test::TempDir dir;
  dir.write("f.txt", "served");
  test::BinaryServer server(dir.path());
  int idleDescriptors = server.openDescriptors();
  {
    test::CurlClient curl;
    ASSERT_EQ(curl.request("GET", server.url("/f.txt")).status, 200);
  }
  // That connection's descriptor is free again before the limit is set, so
  // that its late close does not end the episode early.
  for (int i = 0; i < 500 && server.openDescriptors() > idleDescriptors; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Room for a few more descriptors only, hard limit included, so the server
  // cannot raise it again.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(idleDescriptors + 4);
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<test::RawClient>(server.port()));
  const std::string notice = "Not accepting connections until one closes";
  for (int i = 0; i < 500 && server.log().find(notice) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(server.log().find(notice), std::string::npos) << server.log();

  // At the limit, with connections waiting in the backlog.
  double before = cpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = cpuSeconds(server.pid()) - before;
  EXPECT_LT(used / 2, 0.10) << "CPU share while at the descriptor limit";
  // Once per episode: a descriptor freed for a moment can end one episode and
  // start another, but a spinning accept would log on every attempt.
  EXPECT_LE(test::occurrences(server.log(), notice), 2u) << "logged once per episode\n"
                                                         << server.log();

  // Connections close: the waiting ones and new ones are served again.
  clients.clear();
  test::CurlClient curl;
  auto r = curl.request("GET", server.url("/f.txt"));
  EXPECT_EQ(r.status, 200) << server.log();
  EXPECT_EQ(r.body, "served");
}

}  // namespace
}  // namespace qv
