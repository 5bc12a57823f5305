#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

namespace qv::test {

// The client side of TLS over a connected blocking descriptor (one end of a
// LoopbackPair), trusting one certificate. Reads wait at most `limit`.
class TlsClient {
 public:
  TlsClient(int fd, const std::string& trustedCertificate,
            std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshake();
  bool send(const std::string& bytes);
  // Reads until `count` bytes have come or the session ends.
  std::string receive(size_t count);

  enum class End { CloseNotify, Truncated, StillOpen };
  // Reads until the session ends and tells how it ended.
  End waitForEnd();

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace qv::test
