/*
 * Makes a connected TCP pair inside one process by listening on loopback, connecting to that
 * listener and accepting the result. The listener is closed once the connection is accepted,
 * leaving the two ends. Data sent and received here goes through the client end, while the server
 * end is there to be lent or handed over.
 */
#include "SocketPair.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qv::test {

LoopbackPair::LoopbackPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in addr is still zero, so bind picks a free one and getsockname writes it back into
  // addr for the connect below.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread can connect before it accepts, because the kernel completes the handshake for a
  // connection waiting in the listen backlog.
  if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect on loopback");
  server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (server_ < 0) throw std::runtime_error("cannot accept on loopback");
}

LoopbackPair::~LoopbackPair() {
  if (server_ >= 0) ::close(server_);
  closeClient();
}

int LoopbackPair::takeServer() {
  int fd = server_;
  // With -1 stored, the destructor skips this end and the caller must close it.
  server_ = -1;
  return fd;
}

void LoopbackPair::closeClient() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
}

void LoopbackPair::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A stream socket may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed
    // peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
}

std::string LoopbackPair::receive(size_t count, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{client_, POLLIN, 0};
    // Time left is cut to whole milliseconds, so a remainder below 1 ms already counts as passed,
    // and what has arrived is returned.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Asking for no more than the missing bytes leaves later data in the socket for the next call.
    ssize_t n = ::recv(client_, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qv::test
