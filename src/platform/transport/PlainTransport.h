#pragma once

#include "platform/transport/FileTransfer.h"
#include "platform/transport/Transport.h"

namespace qv {

// The bytes of the TCP socket as they are.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(asio::ip::tcp::socket& socket);

  void readSome(asio::mutable_buffer buffer, std::shared_ptr<uint8_t[]> owner,
                TransportCaller caller) override;
  size_t writeNow(std::span<const asio::const_buffer> buffers, bool more,
                  std::error_code& ec) override;
  void write(std::vector<asio::const_buffer> buffers, TransportCaller caller) override;
  void shutdownSend() override;
  void close(Closing how, TransportCaller caller) override;
  PlainTransport* plain() override { return this; }

  // Waits, holding no buffer, until bytes arrive (a one-byte peek, answered
  // at once when they are there); readAvailable then takes them.
  void waitForBytes(TransportCaller caller);
  // Reads what has arrived without waiting; would_block when nothing has.
  size_t readAvailable(void* to, size_t size, std::error_code& ec);
  void waitUntilReadable(TransportCaller caller);
  void waitUntilWritable(TransportCaller caller);
  // The socket's descriptor, for moving files.
  int descriptor() { return socket_.native_handle(); }
  FileTransfer& files() { return files_; }

 private:
  uint8_t probe_ = 0;  // target of the peek
  FileTransfer files_;
};

}  // namespace qv
