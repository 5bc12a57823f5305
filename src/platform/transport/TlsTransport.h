#pragma once

#include <memory>

#include "platform/TlsIdentity.h"
#include "platform/transport/Transport.h"

namespace asio::ssl {
template <typename Stream>
class stream;
}  // namespace asio::ssl

namespace qv {

// The server side of a TLS session over the TCP socket. The session and its
// buffers (tens of KiB) are made only when the client's first bytes arrive:
// until then a connection costs no more than a plain one, however many are
// opened and left silent. The identity's context releases the session's
// buffers while a connection is idle (SSL_MODE_RELEASE_BUFFERS). The session
// owns how bytes are encrypted and buffered on their way to the socket.
class TlsTransport final : public Transport {
 public:
  TlsTransport(asio::ip::tcp::socket& socket, TlsIdentityPtr identity);
  ~TlsTransport() override;

  // Waits for the client's first bytes, makes the session and runs the
  // handshake; completes with transportDidHandshake.
  void start(TransportCaller caller);

  // A peer that closes without close_notify has still closed: that ends the
  // read like a plain end of stream (asio::error::eof).
  void readSome(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner,
                TransportCaller caller) override;
  // Every byte goes through the session, asynchronously.
  size_t writeNow(std::span<const asio::const_buffer>, bool, std::error_code&) override {
    return 0;
  }
  void write(std::vector<asio::const_buffer> buffers, TransportCaller caller) override;
  // A bare half-close would reach the peer as a truncated session; a reply is
  // complete by its own framing, so only the reading goes on.
  void shutdownSend() override {}
  // The orderly end of an established session sends close_notify first and
  // waits a little for the peer's; anything else closes at once.
  void close(bool orderly, TransportCaller caller) override;

  // The client has spoken and the session exists.
  bool hasSession() const { return session_ != nullptr; }

 private:
  void handshake(TransportCaller caller);

  TlsIdentityPtr identity_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> session_;
  uint8_t probe_ = 0;  // target of the peek for the first bytes
};

}  // namespace qv
