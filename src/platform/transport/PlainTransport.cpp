#include "platform/transport/PlainTransport.h"

#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/write.hpp>

namespace qv {

// Pending operations still run their handlers, with operation_aborted; the socket stays open.
void Transport::cancel() {
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Transport::closeNow() {
  // A repeated close ends here.
  if (!socket_.is_open()) return;
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// files_ only stores the reference, so passing an object still under construction is fine.
PlainTransport::PlainTransport(asio::ip::tcp::socket& socket) : Transport(socket), files_(*this) {}

void PlainTransport::readSome(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner,
                              TransportCaller caller) {
  socket_.async_read_some(
      buffer, asio::bind_executor(*caller.strand,
                                  [events = std::move(caller.events), owner = std::move(owner)](
                                      std::error_code ec, size_t n) mutable {
                                    // Unshared again, the buffer can serve the next read.
                                    owner.reset();
                                    events->transportDidRead(ec, n);
                                  }));
}

size_t PlainTransport::writeNow(std::span<const asio::const_buffer> buffers, bool more,
                                std::error_code& ec) {
  // A reply head followed by a file leaves in the same packets as the
  // file's first bytes: the kernel holds it for the bytes that follow.
  size_t written = socket_.send(buffers, more ? MSG_MORE : 0, ec);
  // A full socket counts as zero bytes written, not as an error.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    return 0;
  }
  return written;
}

void PlainTransport::write(std::vector<asio::const_buffer> buffers, TransportCaller caller) {
  // Runs until all buffers are sent or an error occurs, so the handler reports once; the memory
  // they point to must last until then.
  asio::async_write(socket_, std::move(buffers),
                    asio::bind_executor(*caller.strand, [events = std::move(caller.events)](
                                                            std::error_code ec, size_t n) {
                      events->transportDidWrite(ec, n);
                    }));
}

void PlainTransport::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void PlainTransport::close(Closing, TransportCaller) {
  files_.closePipe();
  closeNow();
}

void PlainTransport::waitForBytes(TransportCaller caller) {
  // The peeked byte stays in the stream for the next read. Its target is a member because it must
  // outlive this call.
  socket_.async_receive(asio::buffer(&probe_, 1), asio::socket_base::message_peek,
                        asio::bind_executor(*caller.strand, [events = std::move(caller.events)](
                                                                std::error_code ec, size_t n) {
                          events->transportHasBytes(ec, n);
                        }));
}

size_t PlainTransport::readAvailable(void* to, size_t size, std::error_code& ec) {
  size_t n = socket_.read_some(asio::buffer(to, size), ec);
  // Callers need to test only one code.
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return n;
}

void PlainTransport::waitUntilReadable(TransportCaller caller) {
  // Takes no bytes; end of stream also counts as readable.
  socket_.async_wait(
      asio::socket_base::wait_read,
      asio::bind_executor(*caller.strand, [events = std::move(caller.events)](std::error_code ec) {
        events->transportIsReadable(ec);
      }));
}

void PlainTransport::waitUntilWritable(TransportCaller caller) {
  socket_.async_wait(
      asio::socket_base::wait_write,
      asio::bind_executor(*caller.strand, [events = std::move(caller.events)](std::error_code ec) {
        events->transportIsWritable(ec);
      }));
}

}  // namespace qv
