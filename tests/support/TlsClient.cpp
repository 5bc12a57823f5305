/*
 * Drives the client side of a TLS session over a descriptor that the caller has already connected.
 * The constructor prepares the context and session, handshake() must then succeed before data can
 * flow, and the reads share the receive timeout set on the socket.
 */
#include "TlsClient.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

namespace qv::test {

TlsClient::TlsClient(int fd, const std::string& trustedCertificate,
                     std::chrono::milliseconds limit) {
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_ ||
      SSL_CTX_load_verify_locations(context_, trustedCertificate.c_str(), nullptr) != 1)
    throw std::runtime_error("cannot make a TLS client context");
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd);
  // Set before the handshake, since the name is checked while the peer's certificate is verified.
  SSL_set1_host(ssl_, "127.0.0.1");
}

TlsClient::~TlsClient() {
  // SSL_set_fd does not pass ownership of the descriptor, so it stays open after this and the
  // caller closes it.
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
}

bool TlsClient::handshake() {
  return SSL_connect(ssl_) == 1;
}

bool TlsClient::send(const std::string& bytes) {
  size_t written = 0;
  return bytes.empty() ||
         (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
}

std::string TlsClient::receive(size_t count) {
  std::string out;
  char buffer[16384];
  while (out.size() < count) {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, std::min(sizeof buffer, count - out.size()), &n) != 1) break;
    out.append(buffer, n);
  }
  return out;
}

// Discards application data until a read fails, then sorts the failure into an orderly close,
// silence, or a cut connection.
TlsClient::End TlsClient::waitForEnd() {
  char buffer[16384];
  for (;;) {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) == 1) continue;
    int error = SSL_get_error(ssl_, 0);
    // SSL_get_error looks at this thread's error queue, so entries left there could distort the
    // result of a later call.
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return End::CloseNotify;
    if (error == SSL_ERROR_WANT_READ) return End::StillOpen;
    // The socket's receive timeout surfaces as EAGAIN: the peer is quiet, not gone.
    if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
      return End::StillOpen;
    return End::Truncated;
  }
}

}  // namespace qv::test
