#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "platform/FileHandle.h"
#include "platform/SocketError.h"

namespace qv {

class SerialQueue;
using QueuePtr = std::shared_ptr<SerialQueue>;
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

// A connected TCP socket (made by a TcpListener). Reads are queued and
// answered in order, each with exactly what it asked for; writes are queued
// and written in order. A read that reaches its maximum length without its
// terminator and a time-out close the socket unless the delegate answers them
// first (socketStaysOpenAfterReadFailureWithTag); any transport error closes
// it. A closed socket reports did-disconnect once.
//
// Every operation runs on the delegate queue (inline when called there), so the
// socket's state is only touched on that queue. The socket's events complete
// on the loop of the queue it was accepted for: a new delegate queue must run
// on that loop, and change only while no read or write is in flight, as a
// connection handing its socket over. Time-outs are in seconds; a negative
// time-out means none.
//
// After startTLS every read and write goes through TLS: the handshake runs
// first and queued reads and writes wait for it; a failed or timed-out
// handshake closes the socket like any transport error.
//
// The state lives in the implementation (platform/transport/TcpSocketImpl.h).
class TcpSocket : public std::enable_shared_from_this<TcpSocket> {
 public:
  virtual ~TcpSocket();

  void setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue);
  std::shared_ptr<TcpSocketDelegate> delegate() const;
  QueuePtr delegateQueue() const;

  uint16_t localPort() const;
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
  // ends the read early: see socketDidReadIntoFileWithTag. The socket holds
  // the file until the read has ended, so its owner letting go meanwhile
  // never closes the descriptor under the read.
  void readDataToFile(FileHandlePtr file, size_t length, double timeout, long tag);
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
  bool isSecure() const;
  // Bytes have arrived that no read has taken yet.
  bool hasUnreadBytes() const;

  // Test support: number of sockets alive in the process.
  static long liveCount();

 protected:
  TcpSocket();
};

}  // namespace qv
