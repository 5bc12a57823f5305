#include "platform/transport/TlsTransport.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <chrono>

namespace qv {
namespace {
// How long an orderly close waits for the peer's close_notify.
constexpr auto kCloseGrace = std::chrono::seconds(2);
using Status = TlsSession::Status;
}  // namespace

TlsTransport::TlsTransport(asio::ip::tcp::socket& socket, TlsIdentityPtr identity)
    : Transport(socket), identity_(std::move(identity)) {}

TlsTransport::~TlsTransport() = default;

template <typename Step>
void TlsTransport::waitFor(Status status, TransportCaller caller, Step step) {
  auto what =
      status == Status::WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  Strand& strand = *caller.strand;
  socket_.async_wait(
      what, asio::bind_executor(strand, [this, caller = std::move(caller),
                                         step = std::move(step)](std::error_code ec) mutable {
        if (!ec && !socket_.is_open()) ec = asio::error::operation_aborted;
        step(ec, std::move(caller));
      }));
}

void TlsTransport::start(TransportCaller caller) {
  Strand& strand = *caller.strand;
  socket_.async_receive(asio::buffer(&probe_, 1), asio::socket_base::message_peek,
                        asio::bind_executor(strand, [this, caller = std::move(caller)](
                                                        std::error_code ec, size_t n) mutable {
                          if (ec || n == 0) return caller.events->transportDidHandshake(ec, false);
                          session_ = std::make_unique<TlsSession>(
                              identity_->context().native_handle(), socket_.native_handle());
                          handshake(std::move(caller));
                        }));
}

void TlsTransport::handshake(TransportCaller caller) {
  Status status = session_->handshake();
  switch (status) {
    case Status::Done:
      return caller.events->transportDidHandshake({}, true);
    case Status::WantRead:
    case Status::WantWrite:
      return waitFor(status, std::move(caller), [this](std::error_code ec, TransportCaller c) {
        if (ec) return c.events->transportDidHandshake(ec, true);
        handshake(std::move(c));
      });
    case Status::Closed:
    case Status::Failed:
      return caller.events->transportDidHandshake(session_->error(), true);
  }
}

void TlsTransport::readSome(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner,
                            TransportCaller caller) {
  read(buffer, std::move(owner), std::move(caller), true);
}

void TlsTransport::read(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner,
                        TransportCaller caller, bool first) {
  size_t n = 0;
  Status status = session_->read(buffer.data(), buffer.size(), n);
  if (status == Status::WantRead || status == Status::WantWrite) {
    return waitFor(
        status, std::move(caller),
        [this, buffer, owner = std::move(owner)](std::error_code ec, TransportCaller c) mutable {
          if (ec) return c.events->transportDidRead(ec, 0);
          read(buffer, std::move(owner), std::move(c), false);
        });
  }
  std::error_code ec;
  if (status == Status::Closed) ec = asio::error::eof;
  if (status == Status::Failed) ec = session_->error();
  // The buffer is let go before the owner hears of the read: its next read
  // then finds it unshared and reuses it instead of taking a fresh one.
  if (!first) {
    owner.reset();
    return caller.events->transportDidRead(ec, n);
  }
  // Decrypted at once: the owner hears of it from a fresh task, never from
  // inside its own call.
  asio::post(*caller.strand,
             [events = std::move(caller.events), owner = std::move(owner), ec, n]() mutable {
               owner.reset();
               events->transportDidRead(ec, n);
             });
}

size_t TlsTransport::writeNow(std::span<const asio::const_buffer> buffers, bool,
                              std::error_code& ec) {
  if (!session_) return 0;
  size_t n = 0;
  if (session_->write(buffers, 0, n) == Status::Failed) ec = session_->error();
  return n;
}

void TlsTransport::write(std::vector<asio::const_buffer> buffers, TransportCaller caller) {
  auto held = std::make_shared<std::vector<asio::const_buffer>>(std::move(buffers));
  size_t total = asio::buffer_size(*held);
  // Called once the socket took no more at once: it waits for room first.
  waitFor(Status::WantWrite, std::move(caller),
          [this, held, total](std::error_code ec, TransportCaller c) {
            if (ec) return c.events->transportDidWrite(ec, 0);
            writeRest(held, 0, total, std::move(c));
          });
}

void TlsTransport::writeRest(std::shared_ptr<std::vector<asio::const_buffer>> buffers, size_t skip,
                             size_t total, TransportCaller caller) {
  size_t n = 0;
  Status status = session_->write(*buffers, skip, n);
  skip += n;
  switch (status) {
    case Status::Done:
      return caller.events->transportDidWrite({}, total);
    case Status::WantWrite:
      return waitFor(status, std::move(caller),
                     [this, buffers, skip, total](std::error_code ec, TransportCaller c) {
                       if (ec) return c.events->transportDidWrite(ec, skip);
                       writeRest(buffers, skip, total, std::move(c));
                     });
    default:
      return caller.events->transportDidWrite(session_->error(), skip);
  }
}

void TlsTransport::close(Closing how, TransportCaller caller) {
  if (how == Closing::Abort || !session_ || !socket_.is_open()) return closeNow();
  if (how == Closing::Notify) {
    // The peer learns that nothing was cut off; the close does not wait.
    session_->notifyClose();
    return closeNow();
  }
  auto grace = std::make_shared<asio::steady_timer>(*caller.strand, kCloseGrace);
  // Both waits hold the owner, which holds this transport.
  grace->async_wait(
      asio::bind_executor(*caller.strand, [this, events = caller.events](std::error_code ec) {
        if (!ec) closeNow();
      }));
  shutdown(std::move(caller), std::move(grace));
}

void TlsTransport::shutdown(TransportCaller caller, std::shared_ptr<asio::steady_timer> grace) {
  Status status = session_->shutdown();
  if (status == Status::WantRead || status == Status::WantWrite) {
    return waitFor(status, std::move(caller),
                   [this, grace](std::error_code ec, TransportCaller c) mutable {
                     if (ec) {
                       grace->cancel();
                       return closeNow();
                     }
                     shutdown(std::move(c), std::move(grace));
                   });
  }
  grace->cancel();
  closeNow();
}

}  // namespace qv
