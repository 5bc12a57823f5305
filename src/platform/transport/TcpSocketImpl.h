#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/TcpSocket.h"
#include "platform/transport/Deadlines.h"
#include "platform/transport/PlainTransport.h"
#include "platform/transport/ReadBuffer.h"
#include "platform/transport/Transport.h"

namespace qv {

class TlsTransport;

// The state and workings of a TcpSocket: the read and write queues, delivery
// to the delegate, write batching and close, over a plain or TLS transport.
class TcpSocketImpl final : public TcpSocket, private TransportEvents, private DeadlineTimer {
 public:
  // A socket for a connected `socket`, whose loop must be that of `queue`;
  // no delegate until one is set.
  static std::shared_ptr<TcpSocket> adopt(asio::ip::tcp::socket socket, QueuePtr queue);
  ~TcpSocketImpl() override;

  void setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue);
  std::shared_ptr<TcpSocketDelegate> delegate() const { return delegate_.lock(); }
  QueuePtr delegateQueue() const { return queue_; }
  uint16_t localPort() const;
  std::string connectedHost() const;
  int nativeDescriptor();
  void readDataToData(Data terminator, double timeout, size_t maxLength, long tag, bool idle);
  void readDataToLength(size_t length, double timeout, long tag, bool idle);
  void readDataToFile(FileHandlePtr file, size_t length, double timeout, long tag);
  void writeData(Data data, double timeout, long tag);
  void writeFile(FileHandlePtr file, uint64_t offset, uint64_t length, double timeout, long tag);
  void disconnect();
  void disconnectAfterWriting();
  void disconnectAfterDraining(double limit);
  void startTLS(TlsIdentityPtr identity, double handshakeTimeout);
  bool isSecure() const { return tls_ != nullptr; }
  bool hasUnreadBytes() const { return rbuf_.unread() > 0; }

 private:
  struct ReadRequest {
    bool toTerminator;
    Data terminator;
    size_t length;  // exact length, or maximum length for a terminator read
    double timeout;
    long tag;
    bool idle = false;   // the time-out restarts whenever bytes arrive
    size_t scanned = 0;  // bytes already searched for the terminator
    bool timerStarted = false;
    FileHandlePtr file = nullptr;  // a read into this file (readDataToFile), held until it ends
    size_t taken = 0;              // bytes of it taken from the stream so far
    int fileError = 0;             // errno of its failed file write
  };
  struct WriteRequest {
    Data data;
    double timeout;
    long tag;
    // A file write (data is empty): `fileLeft` bytes of `file` from `fileOffset`.
    FileHandlePtr file;
    uint64_t fileOffset = 0;
    uint64_t fileLeft = 0;
  };
  // What the read deadline does when it expires.
  enum class ReadExpiry : uint8_t {
    Fail,      // the read at the front times out
    CoolDown,  // a hot read gives up its buffer, then waits readTimeLeft_ more
    EndDrain,  // a drain has lasted its limit
  };

  TcpSocketImpl(asio::ip::tcp::socket socket, QueuePtr queue);

  template <class F>
  void onQueue(F&& f);
  // Where the transport's operations complete: on the delegate queue, this
  // socket kept alive until then.
  TransportCaller caller();

  // TransportEvents
  void transportDidRead(const std::error_code& ec, size_t n) override;
  void transportDidWrite(const std::error_code& ec, size_t n) override;
  void transportHasBytes(const std::error_code& ec, size_t n) override;
  void transportIsReadable(const std::error_code& ec) override;
  void transportIsWritable(const std::error_code& ec) override;
  void transportDidHandshake(const std::error_code& ec, bool began) override;

  // DeadlineTimer: the one timer of the deadlines, made when one is first armed.
  void waitUntil(DeadlineTime until, uint64_t wait) override;
  void cancel() override;
  void onDeadline(DeadlineKind kind);

  void processReads();
  // The read at the front failed: its delegate answers, or the socket closes.
  void failRead(ReadFailure failure);
  bool satisfyRead(ReadRequest& r, Data& out, bool& overflow);
  void startSocketRead(size_t want);
  void waitUntilReadable();
  void readWhatArrived();
  void onSocketRead(const std::error_code& ec, size_t n);
  // Removes the completed read at the front and tells the delegate through
  // `call` (this socket, the delegate); then sends what it queued in answer.
  template <typename Call>
  void deliverRead(Call&& call);
  // Moves bytes of the file read `r` from the buffer, then from the socket,
  // into its file. True once it is complete; false while it waits for the
  // socket (or the socket closed).
  bool moveToFile(ReadRequest& r);
  void armReadDeadline(ReadExpiry expiry, std::chrono::milliseconds after);
  // The deadline of the read in progress; a hot read first gives up its
  // buffer after a short wait, then waits for the rest of `timeout`.
  void armReadDeadline(double timeout);
  // Reads into rbuf_, with room for `want` more bytes.
  void readIntoBuffer(size_t want);
  // Turns a hot read that has waited long enough into a wait without a buffer.
  void coolDown();
  void queueWrite(WriteRequest write);
  void processWrites();
  // Sends the next part, at most `most` bytes, of the file write at the front
  // of the queue, and completes it once all is sent; `sent` tells how much.
  // False when the queue has to wait: for writability, or because the
  // socket closed.
  bool sendFilePart(size_t most, size_t& sent);
  void waitUntilWritable(PlainTransport& plain, double timeout);
  void startDraining();
  void flushWrites();
  // Writes the rest of the first `n` queued writes asynchronously.
  void startWriteBatch(size_t n, size_t alreadyWritten);
  // The first `n` queued writes are written: drop them and tell the delegate.
  void completeWriteBatch(size_t n);
  // `afterWriting`: the orderly end of a conversation (disconnect after
  // writing), the one case where a TLS session is closed with close_notify.
  void closeWithError(std::optional<SocketError> err, bool afterWriting = false);

  std::weak_ptr<TcpSocketDelegate> delegate_;
  QueuePtr queue_;

  asio::ip::tcp::socket socket_;
  // The socket's bytes as they are, or through TLS from startTLS on; both
  // over socket_, so destroyed before it.
  PlainTransport plain_;
  std::unique_ptr<TlsTransport> tls_;
  Transport* transport_ = &plain_;
  bool handshaking_ = false;  // from startTLS until the handshake ends
  bool closed_ = false;
  bool disconnectReported_ = false;
  bool disconnectAfterWriting_ = false;
  double drainLimit_ = -1;  // set: drain instead of closing after the writes
  bool draining_ = false;

  // Pending reads and writes: a handful at most, kept in vectors, which hold
  // no memory block of their own once emptied the way a deque does.
  std::vector<ReadRequest> reads_;
  ReadBuffer rbuf_;
  bool readInFlight_ = false;
  bool processingReads_ = false;
  ReadExpiry readExpiry_ = ReadExpiry::Fail;
  double readTimeLeft_ = -1;  // after a hot read's cool-down; negative: none

  std::vector<WriteRequest> writes_;
  size_t writesInFlight_ = 0;  // items at the front of writes_ being written
  bool processingWrites_ = false;
  bool inDelegateCall_ = false;     // a read event is being delivered
  bool flushPending_ = false;       // queued writes wait for the current task to end
  bool fileDeadlineArmed_ = false;  // for the file write at the front
  std::unique_ptr<asio::steady_timer> deadlineTimer_;
  DeadlineSet deadlines_{DeadlineClock::steady(), *this};
};

}  // namespace qv
