#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Data.h"
#include "platform/FileHandle.h"
#include "platform/SerialQueue.h"
#include "platform/SocketError.h"
#include "platform/transport/Deadlines.h"
#include "platform/transport/ReadBuffer.h"

namespace asio::ssl {
template <typename Stream>
class stream;
}  // namespace asio::ssl

namespace qv {

class TcpSocket;
class TlsIdentity;
using TlsIdentityPtr = std::shared_ptr<TlsIdentity>;

// Why a read ended without its bytes.
enum class ReadFailure { MaximumLength, TimedOut };

// Receives a socket's events on the socket's delegate queue, in the order the
// operations complete.
class TcpSocketDelegate {
 public:
  virtual ~TcpSocketDelegate() = default;
  virtual void socketDidAcceptNewSocket(TcpSocket& sock, std::shared_ptr<TcpSocket> newSocket) {}
  virtual void socketDidReadDataWithTag(TcpSocket& sock, Data data, long tag) {}
  // `length` bytes of the stream went into the file of a readDataToFile;
  // `fileError` is the errno of a failed file write (0: none), after which
  // the bytes were taken from the stream but not written.
  virtual void socketDidReadIntoFileWithTag(TcpSocket& sock, uint64_t length, int fileError,
                                            long tag) {}
  virtual void socketDidWriteDataWithTag(TcpSocket& sock, long tag) {}
  // A read reached its maximum length without its terminator, or timed out,
  // and is dropped. True: the socket stays open, so the delegate can answer
  // the peer and close it afterwards; false: it closes at once.
  virtual bool socketStaysOpenAfterReadFailureWithTag(TcpSocket& sock, ReadFailure failure,
                                                      long tag) {
    return false;
  }
  // The socket waits for its next bytes without a buffer of its own: it has
  // been quiet a while, or many connections are busy. A moment to give back
  // memory kept for the next exchange.
  virtual void socketWaitsIdle(TcpSocket& sock) {}
  virtual void socketDidDisconnectWithError(TcpSocket& sock,
                                            const std::optional<SocketError>& err) {}
};

// Asynchronous TCP socket. Reads are queued and answered in order, each with
// exactly what it asked for; writes are queued and written in order. A read
// that reaches its maximum length without its terminator and a time-out close
// the socket unless the delegate answers them first
// (socketStaysOpenAfterReadFailureWithTag); any transport error closes it. A
// closed socket reports did-disconnect once.
//
// Every operation runs on the delegate queue (inline when called there), so the
// socket's state is only touched on that queue. Change the delegate queue only
// while no read or write is in flight, as a connection handing its socket over.
// Time-outs are in seconds; a negative time-out means none.
//
// After startTLS every read and write goes through TLS: the handshake runs
// first and queued reads and writes wait for it; a failed or timed-out
// handshake closes the socket like any transport error.
class TcpSocket : public std::enable_shared_from_this<TcpSocket>, private DeadlineTimer {
 public:
  static std::shared_ptr<TcpSocket> create(std::weak_ptr<TcpSocketDelegate> delegate,
                                           QueuePtr delegateQueue);
  ~TcpSocket();

  // A socket with nothing in flight also moves to the loop of the new queue,
  // so that its events complete on the thread that runs that queue.
  void setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue);
  std::shared_ptr<TcpSocketDelegate> delegate() const;
  QueuePtr delegateQueue() const;

  // Listens on `interface` (absent: every interface; "localhost"/"loopback";
  // an address; an interface name) and `port` (0: any free port). Must be
  // called on the delegate queue. Accepted sockets arrive through
  // socketDidAcceptNewSocket with the same delegate and queue.
  bool acceptOnInterfacePort(const std::optional<std::string>& interface, uint16_t port,
                             SocketError* error);
  // A listener that stopped accepting at the descriptor limit tries again now
  // (a connection has closed) instead of at its next retry.
  void resumeAccepting();
  uint16_t localPort() const;
  std::string localHost() const;
  // The peer's address as text (an IPv4 peer of an IPv6 listener as plain
  // IPv4); empty when it is not known, as after a close.
  std::string connectedHost() const;
  // The connected socket's descriptor, -1 when there is none; only for
  // duplicating (see PeerHangupProbe), on the delegate queue.
  int nativeDescriptor();

  // With `idle` the time-out counts from the last byte that arrived for the
  // read rather than from the moment the read started waiting.
  void readDataToData(Data terminator, double timeout, size_t maxLength, long tag,
                      bool idle = false);
  void readDataToLength(size_t length, double timeout, long tag, bool idle = false);
  // Reads the next `length` bytes of the stream into `file` (open for
  // writing, at its current offset), in order with the other reads. On plain
  // TCP they move from the socket to the file inside the kernel (splice), so
  // they are copied once; bytes already received are written first. The
  // time-out counts from the last byte that arrived. A file write that fails
  // ends the read early: see socketDidReadIntoFileWithTag.
  void readDataToFile(int file, size_t length, double timeout, long tag);
  void writeData(Data data, double timeout, long tag);
  // Sends `length` bytes of `file` from `offset`, in order with the other
  // writes, read from the file as they go (through a scratch buffer of the
  // thread, never held in memory), and the socket holds the file open until
  // they have gone or the socket closes. Plain TCP only; under TLS the bytes must go
  // through the TLS stream, so there the caller reads the file and writes
  // data (see isSecure). A file that ends before `length` bytes closes the
  // socket with an error, as any failed write does.
  void writeFile(FileHandlePtr file, uint64_t offset, uint64_t length, double timeout, long tag);
  void disconnect();
  void disconnectAfterWriting();
  // Ends a connection whose peer may still be sending (a request body that
  // will not be read): after the queued writes it stops sending, then reads
  // and discards until the peer closes or `limit` seconds have passed. Closing
  // at once with unread bytes would reset the connection, and the peer could
  // lose the reply it has not read yet.
  void disconnectAfterDraining(double limit);
  // Starts the server side of TLS with `identity` before the next read or
  // write; the handshake must finish within `handshakeTimeout` seconds. The
  // TLS session is made when the client's first bytes arrive.
  void startTLS(TlsIdentityPtr identity, double handshakeTimeout);
  bool isSecure() const { return tlsIdentity_ != nullptr; }
  // Bytes have arrived that no read has taken yet.
  bool hasUnreadBytes() const { return rbuf_.unread() > 0; }
  bool isConnected() const;

  // Test support: number of sockets alive in the process.
  static long liveCount();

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
    int file = -1;      // a read into this file (readDataToFile)
    size_t taken = 0;   // bytes of it taken from the stream so far
    int fileError = 0;  // errno of its failed file write
  };
  // What the read deadline does when it expires.
  enum class ReadExpiry : uint8_t {
    Fail,      // the read at the front times out
    CoolDown,  // a hot read gives up its buffer, then waits readTimeLeft_ more
    EndDrain,  // a drain has lasted its limit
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

  TcpSocket(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue);
  void adopt(asio::ip::tcp::socket socket);
  void moveToQueueLoop();

  template <class F>
  void onQueue(F&& f);

  void startAccepting();
  // Makes the TLS session, now that the client has sent its first bytes.
  void startHandshake();
  void pauseAccepting(const std::error_code& ec);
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
  // Splices `length` bytes waiting in the pipe into the file of `r`; on a
  // failed write it records the error and discards them.
  bool splicePipeToFile(ReadRequest& r, size_t length);
  void waitToSplice();
  bool openSplicePipe();
  void closeSplicePipe();
  // DeadlineTimer: the one timer of the deadlines, made when one is first armed.
  void waitUntil(DeadlineTime until, uint64_t wait) override;
  void cancel() override;
  void onDeadline(DeadlineKind kind);
  void armReadDeadline(ReadExpiry expiry, std::chrono::milliseconds after);
  // The deadline of the read in progress; a hot read first gives up its
  // buffer after a short wait, then waits for the rest of `timeout`.
  void armReadDeadline(double timeout);
  // Reads into rbuf_, with room for `want` more bytes.
  void readIntoBuffer(size_t want);
  void onBufferedRead(const std::error_code& ec, size_t n);
  // Turns a hot read that has waited long enough into a wait without a buffer.
  void coolDown();
  void queueWrite(WriteRequest write);
  void processWrites();
  // Sends the next part, at most `most` bytes, of the file write at the front
  // of the queue, and completes it once all is sent; `sent` tells how much.
  // False when the queue has to wait: for writability, or because the
  // socket closed.
  bool sendFilePart(size_t most, size_t& sent);
  // Reads and sends up to `length` bytes of the file write: how many the
  // socket took (fewer when it is full or the file ended), 0 at the file's
  // end, -1 with errno when nothing could be sent.
  ssize_t sendFromFile(WriteRequest& write, size_t length);
  void waitUntilWritable(double timeout);
  void startDraining();
  void flushWrites();
  // Writes the rest of the first `n` queued writes asynchronously.
  void startWriteBatch(size_t n, size_t alreadyWritten);
  void onWriteBatch(const std::error_code& ec, size_t n);
  // The first `n` queued writes are written: drop them and tell the delegate.
  void completeWriteBatch(size_t n);
  // `afterWriting`: the orderly end of a conversation (disconnect after
  // writing), the one case where a TLS session is closed with close_notify.
  void closeWithError(std::optional<SocketError> err, bool afterWriting = false);
  void closeTransport(bool orderly);
  void closeSocketNow();
  template <class Buffers, class Handler>
  void asyncReadSome(const Buffers& buffers, Handler&& handler);
  template <class Buffers, class Handler>
  void asyncWrite(const Buffers& buffers, Handler&& handler);

  std::weak_ptr<TcpSocketDelegate> delegate_;
  QueuePtr queue_;

  // Held apart: most sockets are connections, which need neither.
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  // Accepting paused at the descriptor limit; retried by this timer or by
  // resumeAccepting. The episode is logged once, when it begins.
  std::unique_ptr<asio::steady_timer> acceptRetry_;
  bool acceptPaused_ = false;
  bool atDescriptorLimit_ = false;
  std::optional<asio::ip::tcp::socket> socket_;
  // TLS over socket_, once started; declared after it, so destroyed first.
  // The identity is set from startTLS on, the stream once the client speaks.
  TlsIdentityPtr tlsIdentity_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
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
  uint8_t probe_ = 0;  // target of the readiness probe (a one-byte peek)
  // Carries the bytes of a file read from the socket to the file; open only
  // while such a read is under way.
  int splicePipe_[2] = {-1, -1};
  bool readInFlight_ = false;
  bool processingReads_ = false;
  ReadExpiry readExpiry_ = ReadExpiry::Fail;
  double readTimeLeft_ = -1;  // after a hot read's cool-down; negative: none

  std::vector<WriteRequest> writes_;
  size_t writesInFlight_ = 0;  // items at the front of writes_ being written
  bool processingWrites_ = false;
  bool inDelegateCall_ = false;  // a read event is being delivered
  bool flushPending_ = false;    // queued writes wait for the current task to end
  std::unique_ptr<asio::steady_timer> deadlineTimer_;
  DeadlineSet deadlines_{DeadlineClock::steady(), *this};
  bool fileDeadlineArmed_ = false;  // for the file write at the front
};

}  // namespace qv
