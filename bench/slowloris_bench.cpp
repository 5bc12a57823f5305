// A slowloris-style attack on the server binary over loopback, and what it
// costs the users who have credentials:
//   - attack connections that send a request head one short line at a time,
//     and others that announce a body without credentials and drip it;
//   - authenticated GETs per second from a few keep-alive clients before and
//     during the attack (this client computes Digest itself, nc rising);
//   - how many attack connections the server still holds at the end, and its
//     resident memory per held connection.
// Run by hand: build/release/bench/slowloris_bench [connections] [seconds]
//                                                 [path-to-quorvalis]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "support/QvData.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kUser = "bench";
const char* const kPassword = "bench-secret";
constexpr int kClients = 4;
constexpr auto kDripInterval = std::chrono::seconds(5);

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one response (head, then a Content-Length body) from a blocking
// socket; returns the status, 0 when the connection ended first.
int readResponse(int fd, std::string& buffer, std::string* nonce) {
  size_t end;
  char chunk[16384];
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  size_t length = 0;
  if (size_t at = head.find("Content-Length: "); at != std::string::npos)
    length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  if (nonce) {
    if (size_t at = head.find("nonce=\""); at != std::string::npos)
      *nonce = head.substr(at + 7, head.find('"', at + 7) - at - 7);
  }
  while (buffer.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  buffer.erase(0, length);
  return std::atoi(head.c_str() + 9);
}

std::string authorization(const std::string& uri, const std::string& nonce, unsigned nc) {
  char ncText[9];
  std::snprintf(ncText, sizeof ncText, "%08x", nc);
  std::string ha1 = qv::QvData::md5Hex(std::string(kUser) + ":Quorvalis:" + kPassword);
  std::string ha2 = qv::QvData::md5Hex("GET:" + uri);
  std::string response =
      qv::QvData::md5Hex(ha1 + ":" + nonce + ":" + ncText + ":bench:auth:" + ha2);
  return "Digest username=\"" + std::string(kUser) + "\", realm=\"Quorvalis\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=" + ncText + ", cnonce=\"bench\", response=\"" +
         response + "\"";
}

// Authenticated GETs of a small file from `kClients` keep-alive connections
// for `seconds`; returns requests per second.
double authenticatedRate(int port, int seconds) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      int fd = connectTo(port);
      if (fd < 0) {
        ++failed;
        return;
      }
      timeval limit{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string buffer, nonce;
      const std::string uri = "/small.bin";
      sendAll(fd, "GET " + uri + " HTTP/1.1\r\nHost: b\r\n\r\n");
      if (readResponse(fd, buffer, &nonce) != 401) ++failed;
      for (unsigned nc = 1; Clock::now() < deadline; ++nc) {
        sendAll(fd, "GET " + uri + " HTTP/1.1\r\nHost: b\r\nAuthorization: " +
                        authorization(uri, nonce, nc) + "\r\n\r\n");
        if (readResponse(fd, buffer, nullptr) != 200) {
          ++failed;
          break;
        }
        ++done;
      }
      ::close(fd);
    });
  }
  auto start = Clock::now();
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::printf("  (%ld authenticated requests failed)\n", failed.load());
  return done / elapsed;
}

struct Attacker {
  int fd;
  bool body;  // drips a body rather than head lines
};

// Connections whose peer has closed them (a read returns end of file or an
// error) are closed here too and no longer counted.
size_t stillHeld(std::vector<Attacker>& attackers) {
  size_t held = 0;
  for (auto& a : attackers) {
    if (a.fd < 0) continue;
    pollfd p{a.fd, POLLIN, 0};
    char sink[4096];
    bool closed = false;
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::recv(a.fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) {
        closed = true;
        break;
      }
    }
    if (closed) {
      ::close(a.fd);
      a.fd = -1;
    } else {
      ++held;
    }
  }
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::string binary =
      argc > 3 ? argv[3] : (fs::path(argv[0]).parent_path().parent_path() / "quorvalis").string();

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  fs::path root = fs::temp_directory_path() / ("qvslowloris." + std::to_string(getpid()));
  fs::create_directories(root);
  std::ofstream(root / "small.bin", std::ios::binary) << std::string(4096, 'x');

  auto server = bench::startServer(binary, root.string(), kUser, kPassword);
  if (!server) return 1;
  const int port = server->port();

  double before = authenticatedRate(port, seconds);
  std::printf("authenticated GET 4 KiB, %d connections, no attack: %.0f requests/s\n", kClients,
              before);
  long rssBefore = server->residentKb();

  // Half the attackers send a head one line at a time; the other half
  // announce a 1 MB body without credentials and send it a byte at a time.
  std::vector<Attacker> attackers;
  for (int i = 0; i < connections; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    bool body = i % 2 == 1;
    sendAll(fd, body ? "PUT /drip.bin HTTP/1.1\r\nHost: b\r\nContent-Length: 1000000\r\n\r\n"
                     : "GET /small.bin HTTP/1.1\r\nHost: b\r\n");
    attackers.push_back({fd, body});
  }
  std::printf("attack connections opened: %zu (half slow heads, half slow bodies)\n",
              attackers.size());

  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int line = 0; !stop; ++line) {
      for (auto& a : attackers)
        if (a.fd >= 0) sendAll(a.fd, a.body ? "x" : "X-" + std::to_string(line) + ": y\r\n");
      for (auto waited = Clock::duration::zero(); waited < kDripInterval && !stop;
           waited += std::chrono::milliseconds(100))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double during = authenticatedRate(port, seconds);
  std::printf("authenticated GET 4 KiB, %d connections, during the attack: %.0f requests/s\n",
              kClients, during);

  stop = true;
  drip.join();
  size_t heads = 0, bodies = 0;
  stillHeld(attackers);
  for (auto& a : attackers)
    if (a.fd >= 0) (a.body ? bodies : heads)++;
  long rssDuring = server->residentKb();
  std::printf("attack connections the server still holds: %zu slow heads, %zu slow bodies\n", heads,
              bodies);
  if (heads + bodies > 0) {
    std::printf(
        "server resident memory: %ld KiB before, %ld KiB with them: %.1f KiB per held "
        "connection\n",
        rssBefore, rssDuring,
        static_cast<double>(rssDuring - rssBefore) / static_cast<double>(heads + bodies));
  }

  for (auto& a : attackers)
    if (a.fd >= 0) ::close(a.fd);
  server->stop();
  fs::remove_all(root);
  return 0;
}
