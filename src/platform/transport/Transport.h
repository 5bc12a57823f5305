#pragma once

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "platform/SerialQueue.h"

namespace qv {

class PlainTransport;

enum class Closing { Abort, Notify, Linger };

// Where a transport's operations complete, each into its own call.
class TransportEvents {
 public:
  virtual void transportDidRead(const std::error_code& ec, size_t n) = 0;
  virtual void transportDidWrite(const std::error_code& ec, size_t n) = 0;
  // Plain TCP: bytes have arrived (PlainTransport::waitForBytes); n is 0
  // when the stream ended.
  virtual void transportHasBytes(const std::error_code& ec, size_t n) = 0;
  // Plain TCP: the socket can be read or written (PlainTransport::waitUntil...).
  virtual void transportIsReadable(const std::error_code& ec) = 0;
  virtual void transportIsWritable(const std::error_code& ec) = 0;
  // TLS: the handshake has ended; `began` is false when the client closed
  // (or the socket failed) before it sent a byte.
  virtual void transportDidHandshake(const std::error_code& ec, bool began) = 0;

 protected:
  ~TransportEvents() = default;
};

// Who an operation completes to: the handler runs on `strand` and keeps
// `events` (and what owns it) alive until then.
struct TransportCaller {
  std::shared_ptr<TransportEvents> events;
  Strand* strand;
};

// The bytes of a connected TCP socket, as they are (PlainTransport) or
// through a TLS session (TlsTransport). One virtual call per operation; the
// socket itself belongs to the owner, which outlives the transport.
class Transport {
 public:
  explicit Transport(asio::ip::tcp::socket& socket) : socket_(socket) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads what has arrived into `buffer`, at least one byte, waiting for it;
  // `owner` keeps the buffer alive until then.
  virtual void readSome(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner,
                        TransportCaller caller) = 0;
  // Writes as much of `buffers` as the socket takes at once, without
  // waiting; `more`: further bytes follow at once (a file).
  virtual size_t writeNow(std::span<const asio::const_buffer> buffers, bool more,
                          std::error_code& ec) = 0;
  // Bytes taken by writeNow that still wait for the socket (TLS records):
  // a write() of no buffers sends them.
  virtual bool hasPendingOutput() const { return false; }
  // Writes all of `buffers`, and what waits before them, waiting for room as
  // needed.
  virtual void write(std::vector<asio::const_buffer> buffers, TransportCaller caller) = 0;
  // Stops sending while reading goes on (a drain).
  virtual void shutdownSend() = 0;
  // Closes the socket: at once (Abort: an error, a time-out, a write cut
  // short), or with TLS's close_notify first (Notify: every write is out), and
  // waiting a little for the peer's (Linger: the conversation is complete
  // and nothing is in flight).
  virtual void close(Closing how, TransportCaller caller) = 0;
  // Plain TCP, whose bytes are the stream's own: only it moves files inside
  // the kernel and lets an idle connection wait without a buffer. Null under
  // TLS, so a file cannot be sent around the session.
  virtual PlainTransport* plain() { return nullptr; }

  // Ends the operations in flight (they complete with operation_aborted).
  void cancel();

 protected:
  // Closes the socket at once.
  void closeNow();

  asio::ip::tcp::socket& socket_;
};

}  // namespace qv
