#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "TestSupport.h"
#include "support/QvNumber.h"
#include "support/Text.h"

namespace qv::test {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int connectToLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawClient::RawClient(uint16_t port, const std::string& sourceAddress) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!sourceAddress.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
      throw std::runtime_error("cannot bind to " + sourceAddress);
  }
  sockaddr_in address = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
  close();
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

void RawClient::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would end the test
    // process with SIGPIPE. A failed send returns quietly, and the test judges by the reply.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// False means a time-out or a closed connection; closed_ tells them apart.
bool RawClient::fill(int timeoutMs) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<RawResponse> RawClient::readResponse(bool headOnly, int timeoutMs) {
  std::optional<std::string> received = readHead(timeoutMs);
  if (!received) return std::nullopt;
  // The fields below end at the head's last line break, not its blank line.
  std::string head = received->substr(0, received->size() - 2);

  RawResponse response;
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  response.status = std::stoi(statusLine.substr(sp + 1, 3));
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      response.headers.add(line.substr(0, colon), line.substr(v));
    }
    pos = e + 2;
  }
  if (headOnly || response.status == 100) return response;

  if (auto te = response.headers.get("Transfer-Encoding");
      te && equalsIgnoringCase(*te, "chunked")) {
    while (true) {
      size_t e;
      while ((e = buffer_.find("\r\n")) == std::string::npos)
        if (!fill(timeoutMs)) return std::nullopt;
      size_t size = std::stoul(buffer_.substr(0, e), nullptr, 16);
      buffer_.erase(0, e + 2);
      while (buffer_.size() < size + 2)
        if (!fill(timeoutMs)) return std::nullopt;
      response.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) break;
    }
    return response;
  }
  uint64_t length = 0;
  if (auto cl = response.headers.get("Content-Length"))
    QvNumber::parseStringIntoUInt64(*cl, &length);
  while (buffer_.size() < length)
    if (!fill(timeoutMs)) return std::nullopt;
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return response;
}

std::optional<std::string> RawClient::readHead(int timeoutMs) {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(timeoutMs)) return std::nullopt;
  std::string head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  return head;
}

std::optional<std::string> RawClient::readExactly(size_t count, int timeoutMs) {
  while (buffer_.size() < count)
    if (!fill(timeoutMs)) return std::nullopt;
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

// One deadline covers all the reads, and whatever arrives meanwhile is kept in buffer_.
bool RawClient::waitForClose(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!closed_) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    fill(left);
  }
  return true;
}

// Returns what has arrived even if the time ran out first, including bytes left over from earlier
// reads.
std::string RawClient::readUntilClose(int timeoutMs) {
  waitForClose(timeoutMs);
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

}  // namespace qv::test
