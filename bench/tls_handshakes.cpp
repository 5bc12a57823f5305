// TLS handshakes per second against a server, full or resumed: N
// connections on one epoll loop, each connecting, shaking hands, sending one
// small request (HEAD / with "Connection: close") and reading until the
// server closes, then starting again. The request makes every counted
// handshake one the server finished, whichever side speaks last.
//
//   tls_handshakes [-c N] [-d seconds] [--resume] [--tls1.2] https://127.0.0.1:PORT/
//
// The client offers X25519 first, then P-256 and P-384, as browsers do.
// --resume: every connection offers the session of a first, full handshake
// (its ticket); a connection the server did not resume counts as an error.
// The last line is
//   RESULT hps=... handshakes=... resumed=... errors=... seconds=...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LoadTarget.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 443;
  int connections = 16;
  double seconds = 8;
  bool resume = false;
  bool tls12 = false;
};

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool shook = false;
  size_t requestSent = 0;
};

class Client {
 public:
  explicit Client(Options o) : o_(std::move(o)) {}

  int run() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    // A server that closes after its answer without close_notify leaves the
    // session resumable all the same.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Key shares as browsers offer them, whatever this machine's OpenSSL
    // configuration puts first for its own clients.
    SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384");
    if (o_.tls12) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    } else {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    }
    request_ = "HEAD / HTTP/1.1\r\nHost: " + o_.host + "\r\nConnection: close\r\n\r\n";
    if (o_.resume && !fetchSession()) {
      std::fprintf(stderr, "no session to resume from a first handshake\n");
      return 1;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(o_.connections);
    auto start = Clock::now();
    for (int i = 0; i < o_.connections; ++i) open(i);
    auto deadline = start + std::chrono::duration<double>(o_.seconds);
    std::vector<epoll_event> events(256);
    while (Clock::now() < deadline) {
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int k = 0; k < n; ++k) step(static_cast<int>(events[k].data.u32));
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("RESULT hps=%.1f handshakes=%llu resumed=%llu errors=%llu seconds=%.3f\n",
                handshakes_ / elapsed, static_cast<unsigned long long>(handshakes_),
                static_cast<unsigned long long>(resumed_), static_cast<unsigned long long>(errors_),
                elapsed);
    return 0;
  }

 private:
  int connectSocket(bool blocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o_.port));
    inet_pton(AF_INET, o_.host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One blocking connection with a whole request and answer: by the answer's
  // end the server's tickets (sent after the handshake) have arrived.
  bool fetchSession() {
    int fd = connectSocket(true);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1 &&
              SSL_write(ssl, request_.data(), static_cast<int>(request_.size())) > 0;
    char buf[4096];
    while (ok && SSL_read(ssl, buf, sizeof buf) > 0) {
    }
    session_ = SSL_get1_session(ssl);
    SSL_shutdown(ssl);  // a session freed unclosed would be marked not resumable
    SSL_free(ssl);
    ::close(fd);
    if (!ok) ERR_print_errors_fp(stderr);
    return ok && session_ != nullptr && SSL_SESSION_is_resumable(session_);
  }

  void open(int i) {
    Connection& c = conns_[i];
    c = Connection{};
    c.fd = connectSocket(false);
    if (c.fd < 0) {
      ++errors_;
      return;
    }
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_connect_state(c.ssl);
    if (session_) SSL_set_session(c.ssl, session_);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void finish(int i, bool ok) {
    Connection& c = conns_[i];
    if (ok) {
      ++handshakes_;
      if (SSL_session_reused(c.ssl)) {
        ++resumed_;
      } else if (o_.resume) {
        ++errors_;
      }
    } else {
      ++errors_;
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (ok) SSL_shutdown(c.ssl);  // keeps the shared session resumable
    SSL_free(c.ssl);
    ::close(c.fd);
    open(i);
  }

  void step(int i) {
    Connection& c = conns_[i];
    if (!c.ssl) return;
    ERR_clear_error();
    if (!c.shook) {
      int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        int e = SSL_get_error(c.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) finish(i, false);
        return;
      }
      c.shook = true;
    }
    while (c.requestSent < request_.size()) {
      int n = SSL_write(c.ssl, request_.data() + c.requestSent,
                        static_cast<int>(request_.size() - c.requestSent));
      if (n <= 0) {
        int e = SSL_get_error(c.ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) finish(i, false);
        return;
      }
      c.requestSent += static_cast<size_t>(n);
    }
    char buf[4096];
    while (true) {
      int n = SSL_read(c.ssl, buf, sizeof buf);
      if (n > 0) continue;
      int e = SSL_get_error(c.ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      // The server's close ends the exchange, with or without close_notify.
      finish(i, true);
      return;
    }
  }

  Options o_;
  SSL_CTX* ctx_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  std::string request_;
  int epoll_ = -1;
  std::vector<Connection> conns_;
  unsigned long long handshakes_ = 0, resumed_ = 0, errors_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "-c") {
      o.connections = std::atoi(next().c_str());
    } else if (a == "-d") {
      o.seconds = std::atof(next().c_str());
    } else if (a == "--resume") {
      o.resume = true;
    } else if (a == "--tls1.2") {
      o.tls12 = true;
    } else if (auto target = parseLoadTarget(a); target && target->tls) {
      o.host = target->host;
      o.port = target->port;
    } else {
      std::fprintf(stderr, "usage: %s [-c N] [-d S] [--resume] [--tls1.2] https://HOST:PORT/\n",
                   argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  return Client(o).run();
}
