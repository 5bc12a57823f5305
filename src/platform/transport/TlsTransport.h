#pragma once

#include <asio/steady_timer.hpp>
#include <memory>

#include "platform/TlsIdentity.h"
#include "platform/transport/TlsSession.h"
#include "platform/transport/Transport.h"

namespace qv {

// The server side of a TLS session over the TCP socket. The session and its
// buffers (tens of KiB) are made only when the client's first bytes arrive:
// until then a connection costs no more than a plain one, however many are
// opened and left silent. Records go to and from the socket many at a time
// (TlsSession), and every call first does what it can without waiting: a
// reply whose records the socket takes at once costs no pass through the
// event loop.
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
  // Encrypts what it can; records the socket does not take yet wait in the
  // session (hasPendingOutput).
  size_t writeNow(std::span<const asio::const_buffer> buffers, bool more,
                  std::error_code& ec) override;
  bool hasPendingOutput() const override { return session_ && session_->hasPendingOutput(); }
  void write(std::vector<asio::const_buffer> buffers, TransportCaller caller) override;
  // A bare half-close would reach the peer as a truncated session; a reply is
  // complete by its own framing, so only the reading goes on.
  void shutdownSend() override {}
  // An established session says close_notify first (what the socket takes at
  // once) unless aborted; lingering, it waits a little for the peer's.
  void close(Closing how, TransportCaller caller) override;

  // The client has spoken and the session exists.
  bool hasSession() const { return session_ != nullptr; }
  // The kernel makes the records this session sends (kernel TLS).
  bool kernelSends() const { return session_ && session_->kernelSends(); }

 private:
  // Runs `step` again once the socket is ready for what `status` waits for.
  template <typename Step>
  void waitFor(TlsSession::Status status, TransportCaller caller, Step step);
  void handshake(TransportCaller caller);
  void read(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner, TransportCaller caller,
            bool first);
  void writeRest(std::shared_ptr<std::vector<asio::const_buffer>> buffers, size_t skip,
                 size_t total, TransportCaller caller);
  void shutdown(TransportCaller caller, std::shared_ptr<asio::steady_timer> grace);

  TlsIdentityPtr identity_;
  std::unique_ptr<TlsSession> session_;
  uint8_t probe_ = 0;  // target of the peek for the first bytes
};

}  // namespace qv
