/*
 * Runs the server side of TLS over a borrowed TCP socket and builds the session only after the
 * client has sent something. start() peeks for that first byte, handshake() creates session_, and
 * readSome() and write() dereference it unchecked, so they must wait for a successful
 * transportDidHandshake. Completions run on the caller's strand.
 */
#include "platform/transport/TlsTransport.h"

#include <asio/bind_executor.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>

namespace qv {
namespace {
// How long an orderly close waits for the peer's close_notify.
constexpr auto kCloseGrace = std::chrono::seconds(2);
}  // namespace

TlsTransport::TlsTransport(asio::ip::tcp::socket& socket, TlsIdentityPtr identity)
    : Transport(socket), identity_(std::move(identity)) {}

TlsTransport::~TlsTransport() = default;

void TlsTransport::start(TransportCaller caller) {
  Strand& strand = *caller.strand;
  // message_peek leaves the byte in the socket's receive queue, so the handshake still reads the
  // client's first record from its beginning.
  socket_.async_receive(asio::buffer(&probe_, 1), asio::socket_base::message_peek,
                        asio::bind_executor(strand, [this, caller = std::move(caller)](
                                                        std::error_code ec, size_t n) mutable {
                          if (ec || n == 0) return caller.events->transportDidHandshake(ec, false);
                          handshake(std::move(caller));
                        }));
}

void TlsTransport::handshake(TransportCaller caller) {
  session_ =
      std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, identity_->context());
  session_->async_handshake(
      asio::ssl::stream_base::server,
      asio::bind_executor(*caller.strand, [events = std::move(caller.events)](std::error_code ec) {
        events->transportDidHandshake(ec, true);
      }));
}

void TlsTransport::readSome(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner,
                            TransportCaller caller) {
  session_->async_read_some(
      buffer,
      asio::bind_executor(*caller.strand, [events = std::move(caller.events),
                                           owner = std::move(owner)](std::error_code ec, size_t n) {
        if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
        events->transportDidRead(ec, n);
      }));
}

void TlsTransport::write(std::vector<asio::const_buffer> buffers, TransportCaller caller) {
  // Only the buffer descriptors move into the operation: the bytes they point at must stay valid
  // until transportDidWrite. No other write may start before then, since async_write can take
  // several session writes.
  asio::async_write(*session_, std::move(buffers),
                    asio::bind_executor(*caller.strand, [events = std::move(caller.events)](
                                                            std::error_code ec, size_t n) {
                      events->transportDidWrite(ec, n);
                    }));
}

void TlsTransport::close(bool orderly, TransportCaller caller) {
  if (!orderly || !session_ || !socket_.is_open()) return closeNow();
  auto grace = std::make_shared<asio::steady_timer>(*caller.strand, kCloseGrace);
  // Both handlers hold the owner, which holds this transport.
  grace->async_wait(
      asio::bind_executor(*caller.strand, [this, events = caller.events](std::error_code ec) {
        if (!ec) closeNow();
      }));
  // Whichever ends first closes the socket. A reply after 0.3 s cancels the timer, whose handler
  // then sees an error and does nothing; after 2 s of silence the timer closes the socket, which
  // ends this shutdown too. Capturing grace keeps the timer alive once close() returns.
  session_->async_shutdown(asio::bind_executor(
      *caller.strand, [this, events = std::move(caller.events), grace](std::error_code) {
        grace->cancel();
        closeNow();
      }));
}

}  // namespace qv
