#include "platform/TcpSocket.h"

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>

#include "platform/TlsIdentity.h"
#include "platform/transport/FileTransfer.h"
#include "platform/transport/ReadFraming.h"
#include "platform/transport/Scratch.h"
#include "platform/transport/TcpSocketImpl.h"
#include "platform/transport/TlsTransport.h"

namespace qv {
namespace {

std::atomic<long> gLiveSockets{0};

constexpr size_t kMinReadChunk = 16 * 1024;
constexpr size_t kMaxWriteBatchItems = 64;
// The most a connection writes in one turn on its queue while the socket
// takes everything at once: a long reply to a fast reader would otherwise keep
// the other connections of the queue waiting until all of it is out.
// From the page cache 1 MiB of a file is read and handed to the socket in a
// fraction of a millisecond, so the turn on the queue that this costs stays
// small.
constexpr size_t kMaxBytesPerTurn = 1 << 20;
// One part of a file write hands the socket at most this much, in pieces of
// the scratch buffer's size.
constexpr size_t kMaxFilePart = 256 * 1024;
constexpr const char* kSocketDomain = "TcpSocketErrorDomain";
constexpr const char* kPosixDomain = "POSIXErrorDomain";

std::chrono::milliseconds toMilliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

SocketError posixError(const std::string& step, const std::error_code& ec) {
  return SocketError{kPosixDomain, ec.value(), step + ": " + ec.message()};
}

SocketError closedByPeer() {
  return SocketError{kSocketDomain, 7, "Socket closed by remote peer"};
}

}  // namespace

// --- The public face: every call goes to the implementation.

TcpSocket::TcpSocket() {
  ++gLiveSockets;
}

TcpSocket::~TcpSocket() {
  --gLiveSockets;
}

long TcpSocket::liveCount() {
  return gLiveSockets.load();
}

namespace {
TcpSocketImpl& impl(TcpSocket* socket) {
  return static_cast<TcpSocketImpl&>(*socket);
}
const TcpSocketImpl& impl(const TcpSocket* socket) {
  return static_cast<const TcpSocketImpl&>(*socket);
}
}  // namespace

void TcpSocket::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue) {
  impl(this).setDelegate(std::move(delegate), std::move(delegateQueue));
}
std::shared_ptr<TcpSocketDelegate> TcpSocket::delegate() const {
  return impl(this).delegate();
}
QueuePtr TcpSocket::delegateQueue() const {
  return impl(this).delegateQueue();
}
uint16_t TcpSocket::localPort() const {
  return impl(this).localPort();
}
std::string TcpSocket::connectedHost() const {
  return impl(this).connectedHost();
}
int TcpSocket::nativeDescriptor() {
  return impl(this).nativeDescriptor();
}
void TcpSocket::readDataToData(Data terminator, double timeout, size_t maxLength, long tag,
                               bool idle) {
  impl(this).readDataToData(std::move(terminator), timeout, maxLength, tag, idle);
}
void TcpSocket::readDataToLength(size_t length, double timeout, long tag, bool idle) {
  impl(this).readDataToLength(length, timeout, tag, idle);
}
void TcpSocket::readDataToFile(FileHandlePtr file, size_t length, double timeout, long tag) {
  impl(this).readDataToFile(std::move(file), length, timeout, tag);
}
void TcpSocket::writeData(Data data, double timeout, long tag) {
  impl(this).writeData(std::move(data), timeout, tag);
}
void TcpSocket::writeFile(FileHandlePtr file, uint64_t offset, uint64_t length, double timeout,
                          long tag) {
  impl(this).writeFile(std::move(file), offset, length, timeout, tag);
}
void TcpSocket::disconnect() {
  impl(this).disconnect();
}
void TcpSocket::disconnectAfterWriting() {
  impl(this).disconnectAfterWriting();
}
void TcpSocket::disconnectAfterDraining(double limit) {
  impl(this).disconnectAfterDraining(limit);
}
void TcpSocket::startTLS(TlsIdentityPtr identity, double handshakeTimeout) {
  impl(this).startTLS(std::move(identity), handshakeTimeout);
}
bool TcpSocket::isSecure() const {
  return impl(this).isSecure();
}
bool TcpSocket::hasUnreadBytes() const {
  return impl(this).hasUnreadBytes();
}

// --- The implementation

std::shared_ptr<TcpSocket> TcpSocketImpl::adopt(asio::ip::tcp::socket socket, QueuePtr queue) {
  return std::shared_ptr<TcpSocket>(new TcpSocketImpl(std::move(socket), std::move(queue)));
}

TcpSocketImpl::TcpSocketImpl(asio::ip::tcp::socket socket, QueuePtr queue)
    : queue_(std::move(queue)), socket_(std::move(socket)), plain_(socket_) {
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Room for a whole 512 KiB body piece and the next one: the write then
  // completes at once and the next piece is read while the kernel sends.
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  // Reads after a readiness event must never block the pool thread.
  socket_.non_blocking(true, ec);
}

TcpSocketImpl::~TcpSocketImpl() = default;

void TcpSocketImpl::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue) {
  delegate_ = std::move(delegate);
  queue_ = std::move(delegateQueue);
}

template <class F>
void TcpSocketImpl::onQueue(F&& f) {
  if (queue_->isCurrent()) {
    // The usual case, a delegate answering a read: no task to build. The
    // delegate may drop its socket from inside f.
    auto self = shared_from_this();
    f();
    return;
  }
  queue_->async([self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
}

TransportCaller TcpSocketImpl::caller() {
  // Shares the socket's ownership: no allocation.
  return {std::shared_ptr<TransportEvents>(shared_from_this(), static_cast<TransportEvents*>(this)),
          &queue_->strand()};
}

uint16_t TcpSocketImpl::localPort() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string TcpSocketImpl::connectedHost() const {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = ep.address();
  // An IPv4 client of a dual-stack listener is the same client as over IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

int TcpSocketImpl::nativeDescriptor() {
  return socket_.is_open() ? socket_.native_handle() : -1;
}

// --- Reads

void TcpSocketImpl::readDataToData(Data terminator, double timeout, size_t maxLength, long tag,
                                   bool idle) {
  onQueue([this, terminator = std::move(terminator), timeout, maxLength, tag, idle]() mutable {
    if (closed_ || disconnectAfterWriting_) return;
    reads_.push_back(ReadRequest{true, std::move(terminator), maxLength, timeout, tag, idle});
    processReads();
  });
}

void TcpSocketImpl::readDataToLength(size_t length, double timeout, long tag, bool idle) {
  onQueue([this, length, timeout, tag, idle] {
    if (closed_ || disconnectAfterWriting_) return;
    reads_.push_back(ReadRequest{false, Data(), length, timeout, tag, idle});
    processReads();
  });
}

void TcpSocketImpl::readDataToFile(FileHandlePtr file, size_t length, double timeout, long tag) {
  onQueue([this, file = std::move(file), length, timeout, tag]() mutable {
    if (closed_ || disconnectAfterWriting_ || !file) return;
    ReadRequest r{false, Data(), length, timeout, tag, true};
    r.file = std::move(file);
    reads_.push_back(std::move(r));
    processReads();
  });
}

bool TcpSocketImpl::satisfyRead(ReadRequest& r, Data& out, bool& overflow) {
  framing::Frame frame =
      r.toTerminator
          ? framing::toTerminator({rbuf_.unreadBytes(), rbuf_.unread()},
                                  {r.terminator.bytes(), r.terminator.size()}, r.length, r.scanned)
          : framing::toLength(rbuf_.unread(), r.length);
  if (frame.status == framing::Frame::Status::Overflow) overflow = true;
  if (frame.status != framing::Frame::Status::Complete) return false;
  out = rbuf_.take(frame.length);
  return true;
}

template <typename Call>
void TcpSocketImpl::deliverRead(Call&& call) {
  reads_.erase(reads_.begin());
  deadlines_.cancel(DeadlineKind::Read);
  if (auto d = delegate()) {
    inDelegateCall_ = true;
    call(*this, *d);
    inDelegateCall_ = false;
  }
  // What the delegate queued in answer leaves now.
  flushWrites();
}

void TcpSocketImpl::processReads() {
  if (processingReads_) return;  // the running loop picks up what a callback queued
  processingReads_ = true;
  while (!closed_ && !reads_.empty()) {
    ReadRequest& r = reads_.front();
    if (r.file) {
      if (!moveToFile(r)) {
        if (!closed_ && r.timeout >= 0) armReadDeadline(r.timeout);  // from the last arrival
        break;
      }
      plain_.files().closePipe();
      deliverRead([taken = r.taken, fileError = r.fileError, tag = r.tag](TcpSocket& self,
                                                                          TcpSocketDelegate& d) {
        d.socketDidReadIntoFileWithTag(self, taken, fileError, tag);
      });
      continue;
    }
    Data out;
    bool overflow = false;
    if (satisfyRead(r, out, overflow)) {
      deliverRead([&out, tag = r.tag](TcpSocket& self, TcpSocketDelegate& d) {
        d.socketDidReadDataWithTag(self, std::move(out), tag);
      });
      continue;
    }
    if (overflow) {
      failRead(ReadFailure::MaximumLength);
      continue;  // closed, or the delegate took over
    }
    if (!readInFlight_) {
      if (r.toTerminator && rbuf_.unread() == 0) {
        waitUntilReadable();
      } else {
        startSocketRead(r.toTerminator ? kMinReadChunk : r.length - rbuf_.unread());
      }
    }
    if (r.timeout >= 0 && (!r.timerStarted || r.idle)) {
      // One deadline per request, from the moment it has to wait for the
      // network; partial arrivals extend it only for an idle time-out (this
      // loop runs again after every arrival).
      r.timerStarted = true;
      armReadDeadline(r.timeout);
    } else if (r.timeout < 0 && rbuf_.hot()) {
      armReadDeadline(-1);
    }
    break;
  }
  processingReads_ = false;
}

void TcpSocketImpl::failRead(ReadFailure failure) {
  SocketError error =
      failure == ReadFailure::MaximumLength
          ? SocketError{kSocketDomain, 3, "Read operation reached set maximum length"}
          : SocketError{kSocketDomain, 4, "Read operation timed out"};
  if (reads_.empty() || reads_.front().file || draining_) return closeWithError(error);
  long tag = reads_.front().tag;
  reads_.erase(reads_.begin());
  deadlines_.cancel(DeadlineKind::Read);
  bool staysOpen = false;
  if (auto d = delegate()) {
    inDelegateCall_ = true;
    staysOpen = d->socketStaysOpenAfterReadFailureWithTag(*this, failure, tag);
    inDelegateCall_ = false;
  }
  if (!staysOpen) return closeWithError(error);
  // The answer the delegate queued leaves now.
  flushWrites();
}

// --- Deadlines

void TcpSocketImpl::waitUntil(DeadlineTime until, uint64_t wait) {
  if (!deadlineTimer_) deadlineTimer_ = std::make_unique<asio::steady_timer>(queue_->strand());
  deadlineTimer_->expires_at(until);  // a wait it replaces ends with a stale number
  deadlineTimer_->async_wait(
      asio::bind_executor(queue_->strand(), [self = shared_from_this(), wait](std::error_code ec) {
        auto& socket = static_cast<TcpSocketImpl&>(*self);
        if (!socket.deadlines_.waitEnded(wait) || ec || socket.closed_) return;
        socket.deadlines_.expire([&socket](DeadlineKind kind) {
          socket.onDeadline(kind);  // may close the socket or arm deadlines again
          return !socket.closed_;
        });
      }));
}

void TcpSocketImpl::cancel() {
  if (deadlineTimer_) deadlineTimer_->cancel();
}

void TcpSocketImpl::onDeadline(DeadlineKind kind) {
  switch (kind) {
    case DeadlineKind::Read:
      switch (readExpiry_) {
        case ReadExpiry::Fail:
          return failRead(ReadFailure::TimedOut);
        case ReadExpiry::CoolDown:
          coolDown();
          if (readTimeLeft_ >= 0) armReadDeadline(ReadExpiry::Fail, toMilliseconds(readTimeLeft_));
          return;
        case ReadExpiry::EndDrain:
          return closeWithError(SocketError{kSocketDomain, 4, "Read operation timed out"});
      }
      return;
    case DeadlineKind::Write:
      return closeWithError(SocketError{kSocketDomain, 5, "Write operation timed out"});
    case DeadlineKind::Handshake:
      return closeWithError(SocketError{kSocketDomain, 6, "TLS handshake timed out"});
  }
}

void TcpSocketImpl::armReadDeadline(ReadExpiry expiry, std::chrono::milliseconds after) {
  readExpiry_ = expiry;
  deadlines_.arm(DeadlineKind::Read, after);
}

void TcpSocketImpl::armReadDeadline(double timeout) {
  // A read that waits with its buffer first gives the buffer up, then waits
  // for the rest of its time (none: for ever).
  double hot = std::chrono::duration<double>(ReadBuffer::kHotWait).count();
  if (!rbuf_.hot() || (timeout >= 0 && timeout <= hot)) {
    if (timeout >= 0) armReadDeadline(ReadExpiry::Fail, toMilliseconds(timeout));
    return;
  }
  readTimeLeft_ = timeout >= 0 ? timeout - hot : -1;
  armReadDeadline(ReadExpiry::CoolDown, ReadBuffer::kHotWait);
}

void TcpSocketImpl::coolDown() {
  // A write under way would be cancelled along with the read: leave the
  // buffer until the next wait then.
  if (!rbuf_.hot() || !readInFlight_ || writesInFlight_ > 0) return;
  rbuf_.coolDown();
  transport_->cancel();
}

// --- Reading from the transport

void TcpSocketImpl::startSocketRead(size_t want) {
  if (handshaking_) return;  // the handshake's end resumes reading
  readIntoBuffer(std::max(want, kMinReadChunk));
}

void TcpSocketImpl::readIntoBuffer(size_t want) {
  rbuf_.reserve(want);
  readInFlight_ = true;
  // The read keeps the buffer it fills, whatever happens to rbuf_ meanwhile.
  transport_->readSome(asio::buffer(rbuf_.space(), rbuf_.spaceSize()), rbuf_.storage(), caller());
}

void TcpSocketImpl::transportDidRead(const std::error_code& ec, size_t n) {
  if (rbuf_.endHot(!(ec == asio::error::operation_aborted && !closed_))) {
    // Given up for being idle: the read waits without a buffer.
    readInFlight_ = false;
    rbuf_.giveUpIdle();
    processReads();
    return;
  }
  onSocketRead(ec, n);
}

bool TcpSocketImpl::moveToFile(ReadRequest& r) {
  size_t buffered = std::min(rbuf_.unread(), r.length - r.taken);
  if (buffered > 0) {
    if (r.fileError == 0 && !writeAllBytes(r.file->fd(), rbuf_.unreadBytes(), buffered)) {
      r.fileError = errno;
    }
    rbuf_.consume(buffered);
    r.taken += buffered;
  }
  // After a failed write the caller reads the rest of its body the ordinary way.
  if (r.taken == r.length || r.fileError != 0) return true;
  if (readInFlight_ || handshaking_) return false;
  PlainTransport* plain = transport_->plain();
  if (!plain || !plain->files().openPipe()) {
    // Through the buffer: TLS records must be decrypted, and without a pipe
    // (no descriptor free) the bytes still arrive.
    startSocketRead(std::min(r.length - r.taken, FileTransfer::kPipeSize));
    return false;
  }
  auto progress =
      plain->files().receive(r.file->fd(), r.length - r.taken, kMaxBytesPerTurn, r.fileError);
  if (progress.moved > 0) rbuf_.noteArrival(deadlines_.now());
  r.taken += progress.moved;
  switch (progress.status) {
    case FileTransfer::Status::Done:
      return true;
    case FileTransfer::Status::TurnOver:
      // The other connections of this queue get their turn first.
      readInFlight_ = true;
      asio::post(queue_->strand(), [self = shared_from_this()] {
        auto& socket = static_cast<TcpSocketImpl&>(*self);
        socket.readInFlight_ = false;
        socket.processReads();
      });
      return false;
    case FileTransfer::Status::WouldBlock:
      readInFlight_ = true;
      plain->waitUntilReadable(caller());
      return false;
    case FileTransfer::Status::PeerClosed:
    case FileTransfer::Status::FileEnded:
      closeWithError(closedByPeer());
      return false;
    case FileTransfer::Status::Failed:
      closeWithError(
          posixError("Read error", std::error_code(progress.error, std::generic_category())));
      return false;
  }
  return false;
}

void TcpSocketImpl::transportIsReadable(const std::error_code& ec) {
  readInFlight_ = false;
  if (closed_) return;
  if (ec) return closeWithError(posixError("Read error", ec));
  processReads();
}

// A connection waiting for its next request holds no read buffer: a one-byte
// peek (performed at once when bytes are already there, otherwise when the
// socket becomes readable) tells when to read, and the read then takes what
// arrived. Under TLS the bytes on the socket are records the session must
// read itself: there the read waits with its buffer.
void TcpSocketImpl::waitUntilReadable() {
  if (handshaking_) return;
  PlainTransport* plain = transport_->plain();
  if (!plain) {
    startSocketRead(kMinReadChunk);
    return;
  }
  if (!draining_ && rbuf_.startHot(deadlines_.now())) {
    readIntoBuffer(ReadBuffer::kHotSize);
    return;
  }
  rbuf_.dropSpare();  // a connection waiting for its next request holds no buffer
  if (writes_.empty()) std::vector<WriteRequest>().swap(writes_);
  if (auto d = delegate()) d->socketWaitsIdle(*this);
  readInFlight_ = true;
  plain->waitForBytes(caller());
}

void TcpSocketImpl::transportHasBytes(const std::error_code& ec, size_t n) {
  if (ec || n == 0) return onSocketRead(ec, 0);
  if (!transport_->plain()) {  // TLS began meanwhile: its session reads
    readInFlight_ = false;
    return processReads();
  }
  readWhatArrived();
}

void TcpSocketImpl::readWhatArrived() {
  uint8_t* scratch = threadScratch();
  std::error_code ec;
  size_t n = plain_.readAvailable(scratch, kScratchSize, ec);
  if (ec == asio::error::would_block) {
    readInFlight_ = false;
    processReads();  // nothing after all: wait again
    return;
  }
  if (!ec && !draining_) {
    rbuf_.reserve(n);
    std::memcpy(rbuf_.space(), scratch, n);
  }
  onSocketRead(ec, n);
}

void TcpSocketImpl::onSocketRead(const std::error_code& ec, size_t n) {
  readInFlight_ = false;
  if (closed_) return;
  if (draining_) {
    // Discarded; the peer's close or an error ends the drain.
    rbuf_.clear();
    if (ec || n == 0) {
      closeWithError(std::nullopt);
    } else {
      waitUntilReadable();
    }
    return;
  }
  if (ec || n == 0) {
    closeWithError(!ec || ec == asio::error::eof ? closedByPeer() : posixError("Read error", ec));
    return;
  }
  rbuf_.received(n);
  rbuf_.noteArrival(deadlines_.now());
  processReads();
}

// --- Writes

void TcpSocketImpl::writeData(Data data, double timeout, long tag) {
  onQueue([this, data = std::move(data), timeout, tag]() mutable {
    queueWrite(WriteRequest{std::move(data), timeout, tag, nullptr});
  });
}

void TcpSocketImpl::writeFile(FileHandlePtr file, uint64_t offset, uint64_t length, double timeout,
                              long tag) {
  onQueue([this, file = std::move(file), offset, length, timeout, tag]() mutable {
    queueWrite(WriteRequest{Data(), timeout, tag, std::move(file), offset, length});
  });
}

void TcpSocketImpl::queueWrite(WriteRequest write) {
  if (closed_) return;
  writes_.push_back(std::move(write));
  // Let the caller queue the rest of its reply first, so that a head and a
  // small body leave together in one gather write: inside a socket event the
  // writes start when the delegate returns, otherwise from a fresh task.
  if (processingWrites_ || writesInFlight_ > 0 || flushPending_) return;
  flushPending_ = true;
  if (inDelegateCall_) return;
  asio::post(queue_->strand(),
             [self = shared_from_this()] { static_cast<TcpSocketImpl&>(*self).flushWrites(); });
}

void TcpSocketImpl::flushWrites() {
  if (!flushPending_) return;
  flushPending_ = false;
  processWrites();
}

void TcpSocketImpl::processWrites() {
  if (closed_ || writesInFlight_ > 0 || processingWrites_ || handshaking_) return;
  // Written at once while the socket takes everything (the usual case for a
  // reply): the buffers are released and the delegate told without a round
  // through the event loop. A loop, not recursion: completions queue more.
  size_t writtenThisTurn = 0;
  while (!closed_ && !writes_.empty()) {
    if (writtenThisTurn >= kMaxBytesPerTurn) {
      // The other connections of this queue get their turn before more of
      // a long reply goes out.
      if (!flushPending_) {
        flushPending_ = true;
        asio::post(queue_->strand(), [self = shared_from_this()] {
          static_cast<TcpSocketImpl&>(*self).flushWrites();
        });
      }
      return;
    }
    if (writes_.front().file) {
      size_t sent = 0;
      if (!sendFilePart(std::min(kMaxFilePart, kMaxBytesPerTurn - writtenThisTurn), sent)) return;
      writtenThisTurn += sent;
      continue;
    }
    // The data writes up to the next file write, gathered.
    size_t n = 0;
    std::array<asio::const_buffer, kMaxWriteBatchItems> buffers;
    size_t total = 0;
    for (; n < writes_.size() && n < kMaxWriteBatchItems && !writes_[n].file; ++n) {
      buffers[n] = asio::const_buffer(writes_[n].data.bytes(), writes_[n].data.size());
      total += writes_[n].data.size();
    }
    bool fileFollows = n < writes_.size() && writes_[n].file && writes_[n].fileLeft > 0;
    std::error_code ec;
    size_t written = transport_->writeNow(std::span(buffers.data(), n), fileFollows, ec);
    if (ec) {
      closeWithError(posixError("Write error", ec));
      return;
    }
    writtenThisTurn += written;
    // TLS records the socket did not take yet are sent before the writes
    // count as done.
    if (written < total || transport_->hasPendingOutput()) {
      startWriteBatch(n, written);
      return;
    }
    completeWriteBatch(n);
  }
  if (closed_ || !writes_.empty() || !disconnectAfterWriting_) return;
  if (drainLimit_ >= 0) {
    startDraining();
  } else {
    closeWithError(std::nullopt, true);
  }
}

bool TcpSocketImpl::sendFilePart(size_t most, size_t& sent) {
  WriteRequest& write = writes_.front();
  PlainTransport* plain = transport_->plain();
  if (!plain) {
    closeWithError(SocketError{kSocketDomain, 9, "File write on a TLS socket"});
    return false;
  }
  if (write.fileLeft > 0) {
    auto progress = plain->files().send(*write.file, write.fileOffset, write.fileLeft, most);
    sent = progress.moved;
    write.fileOffset += sent;
    write.fileLeft -= sent;
    switch (progress.status) {
      case FileTransfer::Status::WouldBlock:
        waitUntilWritable(*plain, write.timeout);
        return false;
      case FileTransfer::Status::FileEnded:
        closeWithError(SocketError{kSocketDomain, 10, "File ended before the announced length"});
        return false;
      case FileTransfer::Status::Failed:
        closeWithError(
            posixError("Write error", std::error_code(progress.error, std::system_category())));
        return false;
      default:
        break;
    }
    if (write.fileLeft > 0) return true;  // more in this turn, or in the next one
  }
  if (fileDeadlineArmed_) {
    deadlines_.cancel(DeadlineKind::Write);
    fileDeadlineArmed_ = false;
  }
  completeWriteBatch(1);
  return true;
}

void TcpSocketImpl::waitUntilWritable(PlainTransport& plain, double timeout) {
  if (timeout >= 0 && !fileDeadlineArmed_) {
    // One deadline for the whole file write, as for a batch of data writes.
    fileDeadlineArmed_ = true;
    deadlines_.arm(DeadlineKind::Write, toMilliseconds(timeout));
  }
  writesInFlight_ = 1;
  plain.waitUntilWritable(caller());
}

void TcpSocketImpl::transportIsWritable(const std::error_code& ec) {
  writesInFlight_ = 0;
  if (closed_) return;
  if (ec) {
    closeWithError(posixError("Write error", ec));
    return;
  }
  processWrites();
}

void TcpSocketImpl::startWriteBatch(size_t n, size_t alreadyWritten) {
  double timeout = -1;
  for (size_t i = 0; i < n; ++i) {
    double t = writes_[i].timeout;
    if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
  }
  writesInFlight_ = n;
  if (timeout >= 0) deadlines_.arm(DeadlineKind::Write, toMilliseconds(timeout));
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    asio::const_buffer b(writes_[i].data.bytes(), writes_[i].data.size());
    size_t skip = std::min(alreadyWritten, b.size());
    alreadyWritten -= skip;
    if (b.size() > skip) buffers.push_back(b + skip);
  }
  transport_->write(std::move(buffers), caller());
}

void TcpSocketImpl::transportDidWrite(const std::error_code& ec, size_t) {
  size_t n = writesInFlight_;
  deadlines_.cancel(DeadlineKind::Write);
  writesInFlight_ = 0;
  if (closed_) return;
  if (ec) {
    closeWithError(posixError("Write error", ec));
    return;
  }
  completeWriteBatch(n);
  processWrites();
}

void TcpSocketImpl::completeWriteBatch(size_t n) {
  // Callbacks may queue writes: take the tags out first.
  long tags[kMaxWriteBatchItems];
  for (size_t i = 0; i < n; ++i) tags[i] = writes_[i].tag;
  writes_.erase(writes_.begin(), writes_.begin() + static_cast<long>(n));
  processingWrites_ = true;  // callbacks queue writes; they start after
  for (size_t i = 0; i < n && !closed_; ++i) {
    if (auto d = delegate()) d->socketDidWriteDataWithTag(*this, tags[i]);
  }
  processingWrites_ = false;
  flushPending_ = false;
}

// --- Ends

void TcpSocketImpl::disconnect() {
  onQueue([this] { closeWithError(std::nullopt); });
}

void TcpSocketImpl::disconnectAfterWriting() {
  onQueue([this] {
    if (closed_) return;
    disconnectAfterWriting_ = true;
    reads_.clear();
    processWrites();
  });
}

void TcpSocketImpl::disconnectAfterDraining(double limit) {
  onQueue([this, limit] {
    if (closed_) return;
    disconnectAfterWriting_ = true;
    drainLimit_ = limit;
    reads_.clear();
    processWrites();
  });
}

void TcpSocketImpl::startDraining() {
  if (draining_) return;
  draining_ = true;
  transport_->shutdownSend();
  armReadDeadline(ReadExpiry::EndDrain, toMilliseconds(drainLimit_));
  rbuf_.clear();
  if (!readInFlight_) waitUntilReadable();
}

void TcpSocketImpl::startTLS(TlsIdentityPtr identity, double handshakeTimeout) {
  onQueue([this, identity = std::move(identity), handshakeTimeout]() mutable {
    if (closed_ || tls_ || !identity) return;
    tls_ = std::make_unique<TlsTransport>(socket_, std::move(identity));
    transport_ = tls_.get();
    handshaking_ = true;
    if (handshakeTimeout >= 0)
      deadlines_.arm(DeadlineKind::Handshake, toMilliseconds(handshakeTimeout));
    tls_->start(caller());
  });
}

void TcpSocketImpl::transportDidHandshake(const std::error_code& ec, bool began) {
  if (closed_) return;
  if (!began) return onSocketRead(ec, 0);  // closed before a byte
  handshaking_ = false;
  deadlines_.cancel(DeadlineKind::Handshake);
  if (ec) {
    closeWithError(SocketError{kSocketDomain, 8, "TLS handshake failed: " + ec.message()});
    return;
  }
  processReads();
  processWrites();
}

void TcpSocketImpl::closeWithError(std::optional<SocketError> err, bool afterWriting) {
  if (closed_) return;
  closed_ = true;
  deadlines_.cancelAll();
  // The orderly end of a conversation, with nothing else reading or writing,
  // lingers for the peer's close_notify; a close without an error after the
  // last write (a reply that asked to close) still says close_notify, so the
  // peer sees no truncation and keeps its session to resume.
  Closing how = Closing::Abort;
  if (!err && !handshaking_ && writesInFlight_ == 0) {
    how = afterWriting && !readInFlight_ ? Closing::Linger : Closing::Notify;
  }
  transport_->close(how, caller());
  plain_.files().closePipe();
  reads_.clear();
  writes_.clear();
  writesInFlight_ = 0;
  // Reported from a fresh task, never from inside the caller's own handler.
  asio::post(queue_->strand(), [self = shared_from_this(), err = std::move(err)] {
    auto& socket = static_cast<TcpSocketImpl&>(*self);
    if (socket.disconnectReported_) return;
    socket.disconnectReported_ = true;
    if (auto d = socket.delegate()) d->socketDidDisconnectWithError(*self, err);
  });
}

}  // namespace qv
