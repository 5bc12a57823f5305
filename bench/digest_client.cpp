// Load client for the side-by-side benchmark: N keep-alive connections on one
// epoll loop, each asking for one of the given paths again and again with a
// Digest response computed afresh per request (its own cnonce, a rising nc),
// the way real clients authenticate. A 401 (first request, expired or stale
// nonce) restarts the connection's count on the new challenge.
//
//   digest_client -c 50 -d 10 -u user:pass http://127.0.0.1:PORT/small.bin
//   digest_client --idle -c 1000 -d 30 -u user:pass http://127.0.0.1:PORT/small.bin
//   digest_client -c 50 -d 10 -u user:pass https://127.0.0.1:PORT/small.bin
//   digest_client -c 2 -r 20 -d 3600 -u user:pass http://127.0.0.1:PORT/a.bin /b.bin
//
// With an https URL every connection speaks TLS (OpenSSL, the server's
// certificate not verified: the servers measured use self-signed ones on
// loopback); a request body (-b) then goes through the session in pieces.
//
// --idle: every connection authenticates once, then stays open and silent;
// "READY" is printed when all are, and the client holds them for -d seconds.
// -r RATE spreads at most RATE requests a second over the connections (a
// steady background load for long runs) instead of asking as fast as the
// server answers.
// A request whose connection closes before its answer has arrived counts as
// an error; the first failures are printed with their status and path.
// The load stops after -d seconds or on SIGTERM/SIGINT; the last line is
//   RESULT rps=... requests=... p50_us=... p99_us=... max_us=... errors=... cpu_us=...
// with max_us the worst latency of one request (send to last byte).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "LoadTarget.h"

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<bool> gStop{false};

// Fetched once: OpenSSL 3 otherwise looks the algorithm up by name (under a
// lock) on every digest, a cost the client would add to each request.
const EVP_MD* md5() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched;
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// The quoted or bare value of `name=` in a challenge.
std::string challengeParam(std::string_view header, std::string_view name) {
  size_t at = 0;
  while ((at = header.find(name, at)) != std::string_view::npos) {
    bool boundary = at == 0 || header[at - 1] == ' ' || header[at - 1] == ',';
    size_t eq = at + name.size();
    if (boundary && eq < header.size() && header[eq] == '=') {
      size_t from = eq + 1;
      if (from < header.size() && header[from] == '"') {
        size_t end = header.find('"', from + 1);
        return std::string(header.substr(from + 1, end - from - 1));
      }
      size_t end = header.find_first_of(", \r", from);
      return std::string(header.substr(from, end - from));
    }
    at = eq;
  }
  return {};
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 80;
  std::vector<std::string> paths;
  std::string user, password, method = "GET";
  std::vector<std::string> headers;
  std::string bodyFile;  // sent as the body of every authenticated request
  int connections = 10;
  double seconds = 10;
  uint64_t maxRequests = 0;  // 0: no limit
  double rate = 0;           // requests a second over all connections; 0: no limit
  bool asksToClose = false;  // a -H "Connection: close": one request a connection
  bool idle = false;
  bool tls = false;
};

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;   // with TLS
  BIO* wbio = nullptr;  // the session's records, before they go out in large sends
  std::string wire;     // records taken from wbio, from wireSent on not yet sent
  size_t wireSent = 0;
  std::string out;
  size_t outSent = 0;
  bool withBody = false;
  off_t bodySent = 0;
  std::vector<char> piece;  // of the body, on its way through TLS
  size_t pieceAt = 0, pieceEnd = 0;
  std::string in;
  std::string nonce, realm, opaque, algorithm;
  unsigned nc = 0;
  size_t pathIndex = 0;
  Clock::time_point sentAt;
  bool parked = false;    // idle mode: authenticated once, now silent
  bool awaiting = false;  // an authenticated request is out, its answer due
  std::string awaitedPath;
  // The response being received: its head is parsed, its body counted and
  // dropped as it arrives (a 1 GiB download is never held).
  bool inBody = false;
  int status = 0;
  std::string challenge;
  bool chunked = false;
  uint64_t bodyLeft = 0;  // of the whole body, or of the current chunk
  bool chunkEnd = false;  // the CRLF after a chunk's data is due
  bool lastChunk = false;
  bool closing = false;  // the answer said "Connection: close", or the request did
  // The bytes just received ended an answer and the next request went out:
  // nothing more comes before its answer, whose arrival wakes epoll again, so
  // a further read could only find the socket empty.
  bool answered = false;
};

struct Totals {
  uint64_t requests = 0, errors = 0, challenges = 0, reconnects = 0, bodyBytes = 0;
  std::vector<uint32_t> latenciesUs;
};

class Client {
 public:
  explicit Client(Options options) : o_(std::move(options)), rng_(std::random_device{}()) {}

  int run() {
    if (!o_.bodyFile.empty()) {
      bodyFd_ = ::open(o_.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (bodyFd_ < 0) return std::perror("body file"), 1;
      bodySize_ = ::lseek(bodyFd_, 0, SEEK_END);
    }
    if (o_.tls) {
      tls_ = SSL_CTX_new(TLS_client_method());
      if (tls_ == nullptr) return std::fprintf(stderr, "no TLS context\n"), 1;
      SSL_CTX_set_verify(tls_, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      // Many records per recv, and (wire below) per send: the client should
      // not be what limits a server's large transfers. Eight records per recv:
      // OpenSSL copies each record's plaintext out of this buffer and moves
      // what is left of it, so one much larger than the cache costs more in
      // copying than its fewer recvs save (a 1 GiB download took 20 % more
      // of the client's CPU with 512 KiB).
      SSL_CTX_set_read_ahead(tls_, 1);
      SSL_CTX_set_default_read_buffer_len(tls_, kReadAhead);
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(o_.connections);
    start_ = Clock::now();
    for (int i = 0; i < o_.connections; ++i) {
      conns_[i].pathIndex = i % o_.paths.size();
      if (!open(conns_[i], i)) return 1;
    }
    auto deadline = start_ + std::chrono::duration<double>(o_.seconds);
    bool announced = false;
    std::vector<epoll_event> events(256);
    while (!gStop && !done_ && Clock::now() < deadline) {
      int n = epoll_wait(epoll_, events.data(), events.size(), waitMs());
      for (int k = 0; k < n; ++k) handle(conns_[events[k].data.u32], events[k].events);
      while (!throttled_.empty() && Clock::now() >= nextSlot_) {
        Connection& c = *throttled_.front();
        throttled_.pop_front();
        send(c);
      }
      if (o_.idle && !announced && parked_ == o_.connections) {
        announced = true;
        std::printf("READY %d\n", parked_);
        std::fflush(stdout);
      }
    }
    report(std::chrono::duration<double>(Clock::now() - start_).count());
    for (auto& c : conns_) closeConnection(c);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
    return 0;
  }

 private:
  bool open(Connection& c, int index) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(o_.port);
    inet_pton(AF_INET, o_.host.c_str(), &addr.sin_addr);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      std::perror("connect");
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u32 = static_cast<uint32_t>(index);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    if (tls_ != nullptr) {
      c.ssl = SSL_new(tls_);
      c.wbio = BIO_new(BIO_s_mem());
      SSL_set_bio(c.ssl, BIO_new_socket(c.fd, BIO_NOCLOSE), c.wbio);
      SSL_set_connect_state(c.ssl);
      c.wire.clear();
      c.wireSent = 0;
    }
    c.in.clear();
    c.inBody = false;
    send(c);
    return true;
  }

  void closeConnection(Connection& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    c.ssl = nullptr;
    c.wbio = nullptr;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  // Until the next epoll pass: sooner when a throttled connection's turn comes.
  int waitMs() const {
    if (throttled_.empty()) return 100;
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(nextSlot_ - Clock::now());
    return static_cast<int>(std::clamp<long long>(until.count() + 1, 0, 100));
  }

  void fail(Connection& c, int status) {
    if (totals_.errors++ < kFailuresShown) {
      std::fprintf(stderr, "failure: %s %s: %s\n", o_.method.c_str(), c.awaitedPath.c_str(),
                   status == 0 ? "connection closed before the answer"
                               : ("status " + std::to_string(status)).c_str());
    }
  }

  void reopen(Connection& c) {
    ++totals_.reconnects;
    if (c.awaiting) fail(c, 0);
    c.awaiting = false;
    std::erase(throttled_, &c);  // the new connection starts with its challenge
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    closeConnection(c);
    c.nonce.clear();  // a new connection starts with a new challenge
    open(c, static_cast<int>(&c - conns_.data()));
  }

  void send(Connection& c) {
    if (o_.maxRequests && started_ >= o_.maxRequests) return;
    const std::string& path = o_.paths[c.pathIndex];
    // Without a nonce yet, a GET fetches the challenge: no body is sent for
    // a request that will be refused.
    bool authenticated = !c.nonce.empty();
    const std::string& method = authenticated ? o_.method : kChallengeMethod;
    c.out = method + " " + path + " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
            "\r\n";
    if (authenticated) {
      if (o_.rate > 0) {
        auto now = Clock::now();
        if (now < nextSlot_) {
          throttled_.push_back(&c);
          return;
        }
        // Slots follow one another at the rate; a connection late for its
        // slot does not lower it, and a pause earns no burst beyond one.
        auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / o_.rate));
        nextSlot_ = std::max(nextSlot_, now - interval) + interval;
      }
      c.pathIndex = (c.pathIndex + 1) % o_.paths.size();
      c.awaiting = true;
      c.awaitedPath = path;
      ++started_;
      for (auto& h : o_.headers) c.out += h + "\r\n";
      char nc[9], cnonce[17];
      std::snprintf(nc, sizeof nc, "%08x", ++c.nc);
      std::snprintf(cnonce, sizeof cnonce, "%016llx", static_cast<unsigned long long>(rng_()));
      if (c.realm != ha1Realm_) {  // the same for every request of one realm
        ha1Realm_ = c.realm;
        ha1_ = md5Hex(o_.user + ":" + c.realm + ":" + o_.password);
      }
      const std::string& ha1 = ha1_;
      std::string ha2 = md5Hex(method + ":" + path);
      std::string response = md5Hex(ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
      c.out += "Authorization: Digest username=\"" + o_.user + "\", realm=\"" + c.realm +
               "\", nonce=\"" + c.nonce + "\", uri=\"" + path + "\", qop=auth, nc=" + nc +
               ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"";
      if (!c.algorithm.empty()) c.out += ", algorithm=" + c.algorithm;
      if (!c.opaque.empty()) c.out += ", opaque=\"" + c.opaque + "\"";
      c.out += "\r\n";
    }
    c.withBody = authenticated && bodyFd_ >= 0;
    if (c.withBody) c.out += "Content-Length: " + std::to_string(bodySize_) + "\r\n";
    c.out += "\r\n";
    c.outSent = 0;
    c.bodySent = 0;
    c.pieceAt = c.pieceEnd = 0;
    c.sentAt = Clock::now();
    flush(c);
  }

  // Sends the session's records; false while the socket takes no more.
  bool pushWire(Connection& c) {
    while (true) {
      if (c.wireSent == c.wire.size()) {
        size_t pending = BIO_ctrl_pending(c.wbio);
        if (pending == 0) return true;
        c.wire.resize(std::min(pending, kWirePiece));
        int n = BIO_read(c.wbio, c.wire.data(), static_cast<int>(c.wire.size()));
        c.wire.resize(n > 0 ? static_cast<size_t>(n) : 0);
        c.wireSent = 0;
        if (c.wire.empty()) return true;
      }
      ssize_t n =
          ::send(c.fd, c.wire.data() + c.wireSent, c.wire.size() - c.wireSent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      c.wireSent += static_cast<size_t>(n);
    }
  }

  void flush(Connection& c) {
    if (c.ssl != nullptr) {
      if (!pushWire(c)) return;
      // The handshake runs inside the first write (and any read).
      while (c.outSent < c.out.size()) {
        ERR_clear_error();
        int n =
            SSL_write(c.ssl, c.out.data() + c.outSent, static_cast<int>(c.out.size() - c.outSent));
        if (n <= 0) return (void)pushWire(c);  // the next event resumes
        c.outSent += static_cast<size_t>(n);
      }
      if (!pushWire(c)) return;
      // The body through the session, a file piece at a time; a write that
      // must be retried keeps its piece where it was.
      while (c.withBody && c.bodySent < bodySize_) {
        // The next piece once the last one's records are out.
        if (!pushWire(c)) return;
        if (c.pieceAt == c.pieceEnd) {
          if (c.piece.empty()) c.piece.resize(kBodyPiece);
          ssize_t n = ::pread(bodyFd_, c.piece.data(), c.piece.size(), c.bodySent);
          if (n <= 0) return;
          c.pieceAt = 0;
          c.pieceEnd = static_cast<size_t>(n);
        }
        ERR_clear_error();
        int n =
            SSL_write(c.ssl, c.piece.data() + c.pieceAt, static_cast<int>(c.pieceEnd - c.pieceAt));
        if (n <= 0) return;
        c.pieceAt += static_cast<size_t>(n);
        c.bodySent += n;
      }
      pushWire(c);
      return;
    }
    while (c.outSent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
      if (n <= 0) return;  // EAGAIN (or not yet connected): EPOLLOUT resumes
      c.outSent += n;
    }
    while (c.withBody && c.bodySent < bodySize_) {
      off_t offset = c.bodySent;
      ssize_t n = ::sendfile(c.fd, bodyFd_, &offset, bodySize_ - c.bodySent);
      if (n <= 0) return;
      c.bodySent = offset;
    }
  }

  void handle(Connection& c, uint32_t events) {
    // A TLS write may wait for the peer's handshake messages, so any event
    // resumes it.
    if ((events & EPOLLOUT) || c.ssl != nullptr) flush(c);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buf[256 * 1024];
    while (c.ssl != nullptr) {
      ERR_clear_error();
      int n = SSL_read(c.ssl, buf, sizeof buf);
      if (n > 0) {
        if (!receive(c, buf, static_cast<size_t>(n))) return;
        if (answeredAll(c) && !SSL_has_pending(c.ssl)) return;
        continue;
      }
      int error = SSL_get_error(c.ssl, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        pushWire(c);  // what reading wrote (the handshake's last messages)
        return;
      }
      if (!gStop && !done_) reopen(c);
      return;
    }
    while (true) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (!receive(c, buf, static_cast<size_t>(n))) return;
        if (answeredAll(c) && static_cast<size_t>(n) < sizeof buf) return;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        if (!gStop && !done_) reopen(c);
        return;
      }
      return;
    }
  }

  // The bytes received so far end with an answer, and the next request is out.
  static bool answeredAll(const Connection& c) { return c.answered && !c.inBody && c.in.empty(); }

  // Feeds received bytes through the response parser; false when the
  // connection was replaced.
  bool receive(Connection& c, const char* bytes, size_t size) {
    c.answered = false;
    std::string_view rest(bytes, size);
    while (!rest.empty()) {
      if (!c.inBody) {
        size_t before = c.in.size();
        c.in.append(rest);
        size_t headEnd = c.in.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (headEnd == std::string::npos) return true;
        rest = rest.substr(headEnd + 4 - before);
        c.in.resize(headEnd + 2);
        parseHead(c);
        c.in.clear();
        c.inBody = true;
        if (!c.chunked && c.bodyLeft == 0 && !finish(c)) return false;
        continue;
      }
      bool counted = c.status != 401;
      if (!c.chunked) {
        size_t take = std::min<uint64_t>(c.bodyLeft, rest.size());
        if (counted) totals_.bodyBytes += take;
        c.bodyLeft -= take;
        rest.remove_prefix(take);
        if (c.bodyLeft == 0 && !finish(c)) return false;
        continue;
      }
      if (c.bodyLeft > 0) {
        size_t take = std::min<uint64_t>(c.bodyLeft, rest.size());
        if (counted) totals_.bodyBytes += take;
        c.bodyLeft -= take;
        rest.remove_prefix(take);
        continue;
      }
      // A chunk-size line, the CRLF after a chunk, or the end of the trailer.
      size_t before = c.in.size();
      c.in.append(rest);
      size_t lineEnd = c.in.find("\r\n");
      if (lineEnd == std::string::npos) return true;
      rest = rest.substr(lineEnd + 2 - before);
      std::string line = c.in.substr(0, lineEnd);
      c.in.clear();
      if (c.chunkEnd) {
        c.chunkEnd = false;
      } else if (c.lastChunk) {
        if (line.empty() && !finish(c)) return false;
      } else {
        c.bodyLeft = std::strtoull(line.c_str(), nullptr, 16);
        if (c.bodyLeft == 0) {
          c.lastChunk = true;
        } else {
          c.chunkEnd = true;
        }
      }
    }
    return true;
  }

  void parseHead(Connection& c) {
    std::string_view head = c.in;
    c.status = head.size() > 12 ? std::atoi(head.data() + 9) : 0;
    c.bodyLeft = 0;
    c.chunked = c.chunkEnd = c.lastChunk = c.closing = false;
    c.challenge.clear();
    size_t lineStart = head.find("\r\n") + 2;
    while (lineStart < head.size()) {
      size_t lineEnd = head.find("\r\n", lineStart);
      std::string_view line = head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") c.bodyLeft = std::strtoull(std::string(value).c_str(), 0, 10);
      if (name == "transfer-encoding" && value.find("chunked") != std::string_view::npos)
        c.chunked = true;
      if (name == "www-authenticate" && c.challenge.empty() && value.starts_with("Digest"))
        c.challenge = value;
      if (name == "connection" && value.find("close") != std::string_view::npos) c.closing = true;
    }
    if (c.status == 304 || c.status == 204 || (c.status >= 100 && c.status < 200)) c.bodyLeft = 0;
  }

  // A whole response has arrived: count it and send the next request.
  bool finish(Connection& c) {
    c.inBody = false;
    if (c.status == 100) return true;  // an interim answer: the final one follows
    auto latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sentAt);
    if (c.status == 401 && !c.challenge.empty()) {
      ++totals_.challenges;
      c.nonce = challengeParam(c.challenge, "nonce");
      c.realm = challengeParam(c.challenge, "realm");
      c.opaque = challengeParam(c.challenge, "opaque");
      c.algorithm = challengeParam(c.challenge, "algorithm");
      c.nc = 0;
      if (!measuring_ && totals_.challenges >= static_cast<uint64_t>(o_.connections)) {
        // Measure from when every connection holds its nonce.
        measuring_ = true;
        start_ = Clock::now();
      }
      if (c.closing) {  // asks again on a new connection
        c.awaiting = false;
        reopen(c);
        return false;
      }
      send(c);
      c.answered = true;
      return true;
    }
    ++totals_.requests;
    c.awaiting = false;
    totals_.latenciesUs.push_back(static_cast<uint32_t>(latency.count()));
    if (c.status < 200 || c.status > 299) fail(c, c.status);
    if (o_.maxRequests && totals_.requests >= o_.maxRequests) done_ = true;
    if (o_.idle) {
      if (!c.parked) ++parked_;
      c.parked = true;
      return true;
    }
    if (c.closing || o_.asksToClose) {  // the server need not say it closes
      reopen(c);
      return false;
    }
    send(c);
    c.answered = true;
    return true;
  }

  void report(double elapsed) {
    auto& l = totals_.latenciesUs;
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) {
      return l.empty() ? 0u : l[std::min(l.size() - 1, static_cast<size_t>(p * l.size()))];
    };
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    long cpuUs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
                 ru.ru_stime.tv_usec;
    std::printf(
        "RESULT rps=%.1f requests=%llu p50_us=%u p99_us=%u max_us=%u errors=%llu "
        "challenges=%llu reconnects=%llu body_bytes=%llu seconds=%.3f cpu_us=%ld\n",
        l.size() / elapsed, static_cast<unsigned long long>(totals_.requests), pct(0.5), pct(0.99),
        l.empty() ? 0u : l.back(), static_cast<unsigned long long>(totals_.errors),
        static_cast<unsigned long long>(totals_.challenges),
        static_cast<unsigned long long>(totals_.reconnects),
        static_cast<unsigned long long>(totals_.bodyBytes), elapsed, cpuUs);
  }

  static inline const std::string kChallengeMethod = "GET";
  static constexpr uint64_t kFailuresShown = 5;
  static constexpr size_t kBodyPiece = 256 * 1024;
  static constexpr size_t kWirePiece = 512 * 1024;
  static constexpr size_t kReadAhead = 128 * 1024;
  Options o_;
  std::mt19937_64 rng_;
  int epoll_ = -1;
  SSL_CTX* tls_ = nullptr;
  int bodyFd_ = -1;
  off_t bodySize_ = 0;
  std::vector<Connection> conns_;
  Totals totals_;
  Clock::time_point start_;
  bool measuring_ = false;
  bool done_ = false;
  uint64_t started_ = 0;
  int parked_ = 0;
  // With a rate: when the next request may start, and who waits for it.
  Clock::time_point nextSlot_;
  std::deque<Connection*> throttled_;
  std::string ha1Realm_, ha1_;
};

bool parseUrl(const std::string& url, Options& o) {
  std::optional<LoadTarget> target = parseLoadTarget(url);
  if (!target) return false;
  o.tls = target->tls;
  o.host = target->host;
  o.port = target->port;
  o.paths.push_back(target->path);
  return true;
}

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
    } else if (a == "-u") {
      std::string up = next();
      size_t colon = up.find(':');
      o.user = up.substr(0, colon);
      o.password = colon == std::string::npos ? "" : up.substr(colon + 1);
    } else if (a == "-X") {
      o.method = next();
    } else if (a == "-H") {
      o.headers.push_back(next());
      std::string lower = o.headers.back();
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.starts_with("connection:") && lower.find("close") != std::string::npos)
        o.asksToClose = true;
    } else if (a == "-r") {
      o.rate = std::atof(next().c_str());
    } else if (a == "-n") {
      o.maxRequests = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "-b") {
      o.bodyFile = next();
    } else if (a == "--idle") {
      o.idle = true;
    } else if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) {
      if (!parseUrl(a, o)) return 2;
    } else if (!a.empty() && a[0] == '/') {
      o.paths.push_back(a);
    } else {
      std::fprintf(
          stderr,
          "usage: %s [-c N] [-d S] [-r RATE] [-u user:pass] [-X M] [-H h] [-n N] [-b file] "
          "[--idle] "
          "URL [/path...]\n",
          argv[0]);
      return 2;
    }
  }
  if (o.paths.empty() || o.connections < 1) return 2;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return Client(o).run();
}
