#include "platform/TcpSocket.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>

#include "platform/Log.h"
#include "platform/Runtime.h"
#include "platform/TlsIdentity.h"
#include "platform/transport/ReadBuffer.h"
#include "platform/transport/ReadFraming.h"

namespace qv {
namespace {

std::atomic<long> gLiveSockets{0};

constexpr LogLevel kLogLevel = LogLevel::Warn;
constexpr int kLogContext = kLogContextServer;

constexpr size_t kMinReadChunk = 16 * 1024;
// How long a listener out of descriptors waits before it tries again, unless
// a connection closes first.
constexpr std::chrono::milliseconds kAcceptRetryDelay{250};
// Received bytes are first read into the thread's scratch buffer, then
// copied into a buffer of their own size: a request head does not cost a
// buffer of the largest size it could have. The same scratch carries file
// bytes on their way from a file to the socket, and bytes a failed file
// write leaves behind.
constexpr size_t kScratchSize = 64 * 1024;
// What one splice moves from the socket: the pipe is made this large.
constexpr size_t kSplicePipeSize = 1 << 20;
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
// How long an orderly TLS close waits for the peer's close_notify.
constexpr auto kTlsCloseGrace = std::chrono::seconds(2);
constexpr const char* kSocketDomain = "TcpSocketErrorDomain";
constexpr const char* kPosixDomain = "POSIXErrorDomain";

std::chrono::milliseconds toMilliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// One per pool thread; every use ends before the thread serves anything else.
uint8_t* threadScratch() {
  thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kScratchSize]);
  return scratch.get();
}

SocketError posixError(const std::string& step, const std::error_code& ec) {
  return SocketError{kPosixDomain, ec.value(), step + ": " + ec.message()};
}

std::optional<asio::ip::address> interfaceAddress(const std::string& name) {
  if (name == "localhost" || name == "loopback") return asio::ip::make_address("127.0.0.1");
  std::error_code ec;
  auto addr = asio::ip::make_address(name, ec);
  if (!ec) return addr;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address> found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || name != i->ifa_name || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    found = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    break;
  }
  freeifaddrs(list);
  return found;
}

// Out of descriptors or kernel memory: nothing to accept until some is freed.
// Accept errors are system error numbers; they are told apart by value alone.
bool isResourceShortage(const std::error_code& ec) {
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

std::shared_ptr<TcpSocket> TcpSocket::create(std::weak_ptr<TcpSocketDelegate> delegate,
                                             QueuePtr delegateQueue) {
  return std::shared_ptr<TcpSocket>(new TcpSocket(std::move(delegate), std::move(delegateQueue)));
}

TcpSocket::TcpSocket(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue)
    : delegate_(std::move(delegate)), queue_(std::move(delegateQueue)) {
  ++gLiveSockets;
}

TcpSocket::~TcpSocket() {
  closeSplicePipe();
  --gLiveSockets;
}

long TcpSocket::liveCount() {
  return gLiveSockets.load();
}

void TcpSocket::setDelegate(std::weak_ptr<TcpSocketDelegate> delegate, QueuePtr delegateQueue) {
  delegate_ = std::move(delegate);
  queue_ = std::move(delegateQueue);
  moveToQueueLoop();
}

void TcpSocket::moveToQueueLoop() {
  if (!socket_ || !socket_->is_open() || &socket_->get_executor().context() == &queue_->loop())
    return;
  // Only a quiet socket moves: its pending operations and timers belong to
  // the old loop, and a TLS stream holds timers of its own.
  if (tlsIdentity_ || readInFlight_ || writesInFlight_ > 0 || processingWrites_ ||
      processingReads_ || deadlineTimer_)
    return;
  std::error_code ec;
  auto protocol = socket_->local_endpoint(ec).protocol();
  if (ec) return;
  int fd = socket_->release(ec);
  if (ec) return;
  socket_.reset();
  asio::ip::tcp::socket moved(queue_->loop());
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    closeWithError(posixError("Error moving the socket to its queue's thread", ec));
    return;
  }
  moved.non_blocking(true, ec);
  socket_.emplace(std::move(moved));
}

std::shared_ptr<TcpSocketDelegate> TcpSocket::delegate() const {
  return delegate_.lock();
}
QueuePtr TcpSocket::delegateQueue() const {
  return queue_;
}

template <class F>
void TcpSocket::onQueue(F&& f) {
  if (queue_->isCurrent()) {
    // The usual case, a delegate answering a read: no task to build. The
    // delegate may drop its socket from inside f.
    auto self = shared_from_this();
    f();
    return;
  }
  queue_->async([self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
}

template <class Buffers, class Handler>
void TcpSocket::asyncReadSome(const Buffers& buffers, Handler&& handler) {
  if (tls_) {
    tls_->async_read_some(buffers, std::forward<Handler>(handler));
  } else {
    socket_->async_read_some(buffers, std::forward<Handler>(handler));
  }
}

template <class Buffers, class Handler>
void TcpSocket::asyncWrite(const Buffers& buffers, Handler&& handler) {
  if (tls_) {
    asio::async_write(*tls_, buffers, std::forward<Handler>(handler));
  } else {
    asio::async_write(*socket_, buffers, std::forward<Handler>(handler));
  }
}

void TcpSocket::adopt(asio::ip::tcp::socket socket) {
  socket_.emplace(std::move(socket));
  std::error_code ec;
  socket_->set_option(asio::ip::tcp::no_delay(true), ec);
  // Room for a whole 512 KiB body piece and the next one: the write then
  // completes at once and the next piece is read while the kernel sends.
  socket_->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  // Reads after a readiness event must never block the pool thread.
  socket_->non_blocking(true, ec);
}

bool TcpSocket::isConnected() const {
  return !closed_ && (socket_ || acceptor_);
}

uint16_t TcpSocket::localPort() const {
  std::error_code ec;
  if (acceptor_) {
    auto ep = acceptor_->local_endpoint(ec);
    return ec ? 0 : ep.port();
  }
  if (socket_) {
    auto ep = socket_->local_endpoint(ec);
    return ec ? 0 : ep.port();
  }
  return 0;
}

std::string TcpSocket::connectedHost() const {
  std::error_code ec;
  if (!socket_) return {};
  auto ep = socket_->remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = ep.address();
  // An IPv4 client of a dual-stack listener is the same client as over IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

int TcpSocket::nativeDescriptor() {
  return socket_ && socket_->is_open() ? socket_->native_handle() : -1;
}

std::string TcpSocket::localHost() const {
  std::error_code ec;
  if (acceptor_ && acceptor_->is_open()) {
    auto ep = acceptor_->local_endpoint(ec);
    if (!ec) return ep.address().to_string();
  }
  if (socket_) {
    auto ep = socket_->local_endpoint(ec);
    if (!ec) return ep.address().to_string();
  }
  return "localhost";
}

bool TcpSocket::acceptOnInterfacePort(const std::optional<std::string>& interface, uint16_t port,
                                      SocketError* error) {
  auto fail = [&](SocketError e) {
    if (error) *error = std::move(e);
    acceptor_.reset();
    return false;
  };
  if ((acceptor_ && acceptor_->is_open()) || socket_) {
    if (error)
      *error = SocketError{kSocketDomain, 1,
                           "Attempting to accept while connected or accepting connections. "
                           "Disconnect first."};
    return false;
  }
  closed_ = false;
  disconnectReported_ = false;

  asio::ip::tcp::endpoint endpoint;
  if (interface) {
    auto addr = interfaceAddress(*interface);
    if (!addr) return fail(SocketError{kSocketDomain, 2, "Unknown interface."});
    endpoint = asio::ip::tcp::endpoint(*addr, port);
  } else {
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
  }

  std::error_code ec;
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(queue_->strand());
  acceptor_->open(endpoint.protocol(), ec);
  if (ec && !interface) {  // no IPv6 on this machine: every IPv4 interface
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
    ec.clear();
    acceptor_->open(endpoint.protocol(), ec);
  }
  if (ec) return fail(posixError("Error in socket() function", ec));
  if (endpoint.protocol() == asio::ip::tcp::v6())
    acceptor_->set_option(asio::ip::v6_only(false), ec);
  acceptor_->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(posixError("Error enabling address reuse (setsockopt)", ec));
  acceptor_->bind(endpoint, ec);
  if (ec) return fail(posixError("Error in bind() function", ec));
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(posixError("Error in listen() function", ec));
  startAccepting();
  return true;
}

void TcpSocket::startAccepting() {
  auto self = shared_from_this();
  auto strand = queue_->strand();
  acceptor_->async_accept(
      queue_->loop(),
      asio::bind_executor(strand, [self](std::error_code ec, asio::ip::tcp::socket peer) {
        if (self->closed_ || !self->acceptor_ || !self->acceptor_->is_open()) return;
        if (!ec) {
          if (self->atDescriptorLimit_) {
            self->atDescriptorLimit_ = false;
            QV_LOG_WARN("TcpSocket: Accepting connections again");
          }
          auto child = std::shared_ptr<TcpSocket>(new TcpSocket(self->delegate_, self->queue_));
          child->adopt(std::move(peer));
          if (auto d = self->delegate()) d->socketDidAcceptNewSocket(*self, child);
        } else if (ec.value() == ECANCELED) {  // asio::error::operation_aborted
          return;
        } else if (isResourceShortage(ec)) {
          // Retrying at once would spin: the pending connection stays in the
          // backlog and fails the same way until a descriptor is free.
          self->pauseAccepting(ec);
          return;
        }
        // Other transient accept failures (an aborted handshake) must not stop
        // the listener.
        if (!self->closed_ && self->acceptor_ && self->acceptor_->is_open()) self->startAccepting();
      }));
}

void TcpSocket::pauseAccepting(const std::error_code& ec) {
  if (!atDescriptorLimit_) {
    atDescriptorLimit_ = true;
    const char* reason = strerrordesc_np(ec.value());
    QV_LOG_WARN("TcpSocket: Not accepting connections until one closes: {}",
                reason != nullptr ? reason : "out of resources");
  }
  acceptPaused_ = true;
  if (!acceptRetry_) acceptRetry_ = std::make_unique<asio::steady_timer>(queue_->strand());
  acceptRetry_->expires_after(kAcceptRetryDelay);
  acceptRetry_->async_wait(
      asio::bind_executor(queue_->strand(), [self = shared_from_this()](std::error_code ec) {
        if (ec) return;  // cancelled by resumeAccepting or a close
        self->resumeAccepting();
      }));
}

void TcpSocket::resumeAccepting() {
  onQueue([this] {
    if (!acceptPaused_) return;
    acceptPaused_ = false;
    if (acceptRetry_) acceptRetry_->cancel();
    if (!closed_ && acceptor_ && acceptor_->is_open()) startAccepting();
  });
}

void TcpSocket::readDataToData(Data terminator, double timeout, size_t maxLength, long tag,
                               bool idle) {
  onQueue([this, terminator = std::move(terminator), timeout, maxLength, tag, idle]() mutable {
    if (closed_ || disconnectAfterWriting_) return;
    reads_.push_back(ReadRequest{true, std::move(terminator), maxLength, timeout, tag, idle});
    processReads();
  });
}

void TcpSocket::readDataToLength(size_t length, double timeout, long tag, bool idle) {
  onQueue([this, length, timeout, tag, idle] {
    if (closed_ || disconnectAfterWriting_) return;
    reads_.push_back(ReadRequest{false, Data(), length, timeout, tag, idle});
    processReads();
  });
}

void TcpSocket::readDataToFile(int file, size_t length, double timeout, long tag) {
  onQueue([this, file, length, timeout, tag] {
    if (closed_ || disconnectAfterWriting_) return;
    ReadRequest r{false, Data(), length, timeout, tag, true};
    r.file = file;
    reads_.push_back(std::move(r));
    processReads();
  });
}

bool TcpSocket::satisfyRead(ReadRequest& r, Data& out, bool& overflow) {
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
void TcpSocket::deliverRead(Call&& call) {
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

void TcpSocket::processReads() {
  if (processingReads_) return;  // the running loop picks up what a callback queued
  processingReads_ = true;
  while (!closed_ && !reads_.empty()) {
    ReadRequest& r = reads_.front();
    if (r.file >= 0) {
      if (!moveToFile(r)) {
        if (!closed_ && r.timeout >= 0) armReadDeadline(r.timeout);  // from the last arrival
        break;
      }
      closeSplicePipe();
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

void TcpSocket::failRead(ReadFailure failure) {
  SocketError error =
      failure == ReadFailure::MaximumLength
          ? SocketError{kSocketDomain, 3, "Read operation reached set maximum length"}
          : SocketError{kSocketDomain, 4, "Read operation timed out"};
  if (reads_.empty() || reads_.front().file >= 0 || draining_) return closeWithError(error);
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

void TcpSocket::waitUntil(DeadlineTime until, uint64_t wait) {
  if (!deadlineTimer_) deadlineTimer_ = std::make_unique<asio::steady_timer>(queue_->strand());
  deadlineTimer_->expires_at(until);  // a wait it replaces ends with a stale number
  deadlineTimer_->async_wait(
      asio::bind_executor(queue_->strand(), [self = shared_from_this(), wait](std::error_code ec) {
        if (!self->deadlines_.waitEnded(wait) || ec || self->closed_) return;
        self->deadlines_.expire([&self](DeadlineKind kind) {
          self->onDeadline(kind);  // may close the socket or arm deadlines again
          return !self->closed_;
        });
      }));
}

void TcpSocket::cancel() {
  if (deadlineTimer_) deadlineTimer_->cancel();
}

void TcpSocket::onDeadline(DeadlineKind kind) {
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

void TcpSocket::armReadDeadline(ReadExpiry expiry, std::chrono::milliseconds after) {
  readExpiry_ = expiry;
  deadlines_.arm(DeadlineKind::Read, after);
}

void TcpSocket::armReadDeadline(double timeout) {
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

void TcpSocket::coolDown() {
  // A write under way would be cancelled along with the read: leave the
  // buffer until the next wait then.
  if (!rbuf_.hot() || !readInFlight_ || writesInFlight_ > 0 || !socket_) return;
  rbuf_.coolDown();
  std::error_code ignored;
  socket_->cancel(ignored);
}

void TcpSocket::startSocketRead(size_t want) {
  if (!socket_ || handshaking_) return;  // the handshake's end resumes reading
  readIntoBuffer(std::max(want, kMinReadChunk));
}

void TcpSocket::readIntoBuffer(size_t want) {
  rbuf_.reserve(want);
  readInFlight_ = true;
  // The handler keeps the buffer the read fills, whatever happens to rbuf_
  // meanwhile.
  asyncReadSome(
      asio::buffer(rbuf_.space(), rbuf_.spaceSize()),
      asio::bind_executor(queue_->strand(),
                          [self = shared_from_this(), buffer = rbuf_.storage()](
                              std::error_code ec, size_t n) { self->onBufferedRead(ec, n); }));
}

void TcpSocket::onBufferedRead(const std::error_code& ec, size_t n) {
  if (rbuf_.endHot(!(ec == asio::error::operation_aborted && !closed_))) {
    // Given up for being idle: the read waits without a buffer.
    readInFlight_ = false;
    rbuf_.giveUpIdle();
    processReads();
    return;
  }
  onSocketRead(ec, n);
}

bool TcpSocket::moveToFile(ReadRequest& r) {
  size_t buffered = std::min(rbuf_.unread(), r.length - r.taken);
  if (buffered > 0) {
    if (r.fileError == 0 && !writeAllBytes(r.file, rbuf_.unreadBytes(), buffered)) {
      r.fileError = errno;
    }
    rbuf_.consume(buffered);
    r.taken += buffered;
  }
  // After a failed write the caller reads the rest of its body the ordinary way.
  if (r.taken == r.length || r.fileError != 0) return true;
  if (readInFlight_ || !socket_ || handshaking_) return false;
  if (tls_ || !openSplicePipe()) {
    // Through the buffer: TLS records must be decrypted, and without a pipe
    // (no descriptor free) the bytes still arrive.
    startSocketRead(std::min(r.length - r.taken, kSplicePipeSize));
    return false;
  }
  size_t movedThisTurn = 0;
  while (r.taken < r.length) {
    if (movedThisTurn >= kMaxBytesPerTurn) {
      // The other connections of this queue get their turn first.
      readInFlight_ = true;
      asio::post(queue_->strand(), [self = shared_from_this()] {
        self->readInFlight_ = false;
        self->processReads();
      });
      return false;
    }
    size_t want = std::min(r.length - r.taken, kSplicePipeSize);
    ssize_t n = ::splice(socket_->native_handle(), nullptr, splicePipe_[1], nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      rbuf_.noteArrival(deadlines_.now());
      r.taken += static_cast<size_t>(n);
      movedThisTurn += static_cast<size_t>(n);
      if (!splicePipeToFile(r, static_cast<size_t>(n))) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitToSplice();
      return false;
    }
    if (n == 0) {
      closeWithError(SocketError{kSocketDomain, 7, "Socket closed by remote peer"});
    } else {
      closeWithError(posixError("Read error", std::error_code(errno, std::generic_category())));
    }
    return false;
  }
  return true;
}

bool TcpSocket::splicePipeToFile(ReadRequest& r, size_t length) {
  while (length > 0) {
    ssize_t n = ::splice(splicePipe_[0], nullptr, r.file, nullptr, length, SPLICE_F_MOVE);
    if (n > 0) {
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      r.fileError = n == 0 ? EIO : errno;
      break;
    }
  }
  // The bytes the file did not take leave the pipe: the stream stays in step.
  uint8_t* scratch = threadScratch();
  while (length > 0) {
    ssize_t n = ::read(splicePipe_[0], scratch, std::min(length, kScratchSize));
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) length -= static_cast<size_t>(n);
  }
  return r.fileError == 0;
}

void TcpSocket::waitToSplice() {
  readInFlight_ = true;
  socket_->async_wait(
      asio::socket_base::wait_read,
      asio::bind_executor(queue_->strand(), [self = shared_from_this()](std::error_code ec) {
        self->readInFlight_ = false;
        if (self->closed_) return;
        if (ec) return self->closeWithError(posixError("Read error", ec));
        self->processReads();
      }));
}

bool TcpSocket::openSplicePipe() {
  if (splicePipe_[0] >= 0) return true;
  if (::pipe2(splicePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    splicePipe_[0] = splicePipe_[1] = -1;
    return false;
  }
  // Larger than the default 64 KiB, so each splice moves more; the system's
  // limit may refuse, and the pipe then works at its default size.
  ::fcntl(splicePipe_[1], F_SETPIPE_SZ, static_cast<int>(kSplicePipeSize));
  return true;
}

void TcpSocket::closeSplicePipe() {
  for (int& fd : splicePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// A connection waiting for its next request holds no read buffer: a one-byte
// peek (performed at once when bytes are already there, otherwise when the
// socket becomes readable) tells when to read, and the read then takes what
// arrived. Under TLS the bytes on the socket are records the TLS stream must
// read itself: there the read waits with its buffer.
void TcpSocket::waitUntilReadable() {
  if (!socket_ || handshaking_) return;
  if (tls_) {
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
  socket_->async_receive(asio::buffer(&probe_, 1), asio::socket_base::message_peek,
                         asio::bind_executor(queue_->strand(), [self = shared_from_this()](
                                                                   std::error_code ec, size_t n) {
                           if (ec || n == 0) return self->onSocketRead(ec, 0);
                           if (self->tlsIdentity_) {  // TLS began meanwhile: its stream reads
                             self->readInFlight_ = false;
                             return self->processReads();
                           }
                           self->readWhatArrived();
                         }));
}

void TcpSocket::readWhatArrived() {
  uint8_t* scratch = threadScratch();
  std::error_code ec;
  size_t n = socket_->read_some(asio::buffer(scratch, kScratchSize), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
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

void TcpSocket::onSocketRead(const std::error_code& ec, size_t n) {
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
    // A TLS peer that closes without close_notify has still closed.
    bool closedByPeer = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    closeWithError(closedByPeer ? SocketError{kSocketDomain, 7, "Socket closed by remote peer"}
                                : posixError("Read error", ec));
    return;
  }
  rbuf_.received(n);
  rbuf_.noteArrival(deadlines_.now());
  processReads();
}

void TcpSocket::writeData(Data data, double timeout, long tag) {
  onQueue([this, data = std::move(data), timeout, tag]() mutable {
    queueWrite(WriteRequest{std::move(data), timeout, tag, nullptr});
  });
}

void TcpSocket::writeFile(FileHandlePtr file, uint64_t offset, uint64_t length, double timeout,
                          long tag) {
  onQueue([this, file = std::move(file), offset, length, timeout, tag]() mutable {
    queueWrite(WriteRequest{Data(), timeout, tag, std::move(file), offset, length});
  });
}

void TcpSocket::queueWrite(WriteRequest write) {
  if (closed_) return;
  writes_.push_back(std::move(write));
  // Let the caller queue the rest of its reply first, so that a head and a
  // small body leave together in one gather write: inside a socket event the
  // writes start when the delegate returns, otherwise from a fresh task.
  if (processingWrites_ || writesInFlight_ > 0 || flushPending_) return;
  flushPending_ = true;
  if (inDelegateCall_) return;
  asio::post(queue_->strand(), [self = shared_from_this()] { self->flushWrites(); });
}

void TcpSocket::flushWrites() {
  if (!flushPending_) return;
  flushPending_ = false;
  processWrites();
}

void TcpSocket::processWrites() {
  if (closed_ || writesInFlight_ > 0 || processingWrites_ || handshaking_) return;
  // Written at once while the socket takes everything (the usual case for a
  // reply): the buffers are released and the delegate told without a round
  // through the event loop. A loop, not recursion: completions queue more.
  size_t writtenThisTurn = 0;
  while (!closed_ && socket_ && !writes_.empty()) {
    if (writtenThisTurn >= kMaxBytesPerTurn) {
      // The other connections of this queue get their turn before more of
      // a long reply goes out.
      if (!flushPending_) {
        flushPending_ = true;
        asio::post(queue_->strand(), [self = shared_from_this()] { self->flushWrites(); });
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
    // Under TLS every byte goes through the TLS stream, asynchronously.
    if (tls_) {
      startWriteBatch(n, 0);
      return;
    }
    // A reply head followed by a file leaves in the same packets as the
    // file's first bytes: the kernel holds it for the file's bytes that follow.
    bool fileFollows = n < writes_.size() && writes_[n].file && writes_[n].fileLeft > 0;
    std::error_code ec;
    size_t written = socket_->send(std::span(buffers.data(), n), fileFollows ? MSG_MORE : 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      written = 0;
    }
    if (ec) {
      closeWithError(posixError("Write error", ec));
      return;
    }
    writtenThisTurn += written;
    if (written < total) {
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

bool TcpSocket::sendFilePart(size_t most, size_t& sent) {
  WriteRequest& write = writes_.front();
  if (tls_) {
    closeWithError(SocketError{kSocketDomain, 9, "File write on a TLS socket"});
    return false;
  }
  if (write.fileLeft > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(write.fileLeft, most));
    ssize_t result;
    do {
      result = sendFromFile(write, want);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        waitUntilWritable(write.timeout);
        return false;
      }
      closeWithError(posixError("Write error", std::error_code(error, std::system_category())));
      return false;
    }
    if (result == 0) {
      // The file became shorter since its length was announced: the rest of
      // the reply cannot be sent, and waiting would not bring it.
      QV_LOG_ERROR("TcpSocket[{}]: Read EOF on file({}) {} bytes before its announced end",
                   fmt::ptr(this), write.file->path(), write.fileLeft);
      closeWithError(SocketError{kSocketDomain, 10, "File ended before the announced length"});
      return false;
    }
    sent = static_cast<size_t>(result);
    write.fileOffset += sent;
    write.fileLeft -= sent;
    if (write.fileLeft > 0) {
      if (sent < want) {  // the socket's buffer is full
        waitUntilWritable(write.timeout);
        return false;
      }
      return true;  // more in this turn, or in the next one
    }
  }
  if (fileDeadlineArmed_) {
    deadlines_.cancel(DeadlineKind::Write);
    fileDeadlineArmed_ = false;
  }
  completeWriteBatch(1);
  return true;
}

ssize_t TcpSocket::sendFromFile(WriteRequest& write, size_t length) {
  // The bytes are copied into the socket, never lent to it as sendfile
  // does: the kernel would send whatever the file's pages hold when the bytes
  // leave, and a file cut short meanwhile has the part of its last pages
  // beyond the new end zeroed. A client would get NUL bytes the file never
  // held (on loopback even bytes already in its receive queue change). A
  // read stops at the file's end as it is then.
  int out = socket_->native_handle();
  uint8_t* piece = threadScratch();
  size_t total = 0;
  while (total < length) {
    size_t want = std::min(length - total, kScratchSize);
    ssize_t read =
        ::pread(write.file->fd(), piece, want, static_cast<off_t>(write.fileOffset + total));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return total > 0 ? static_cast<ssize_t>(total) : read;
    // Bytes read and not taken by the socket are simply read again next time.
    ssize_t sent = ::send(out, piece, static_cast<size_t>(read), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return total > 0 ? static_cast<ssize_t>(total) : sent;
    total += static_cast<size_t>(sent);
    // The socket is full, or the file ended short of what was asked: the
    // caller waits for room, and its next read finds the end.
    if (sent < read || static_cast<size_t>(read) < want) break;
  }
  return static_cast<ssize_t>(total);
}

void TcpSocket::waitUntilWritable(double timeout) {
  if (timeout >= 0 && !fileDeadlineArmed_) {
    // One deadline for the whole file write, as for a batch of data writes.
    fileDeadlineArmed_ = true;
    deadlines_.arm(DeadlineKind::Write, toMilliseconds(timeout));
  }
  writesInFlight_ = 1;
  socket_->async_wait(
      asio::ip::tcp::socket::wait_write,
      asio::bind_executor(queue_->strand(), [self = shared_from_this()](std::error_code ec) {
        self->writesInFlight_ = 0;
        if (self->closed_) return;
        if (ec) {
          self->closeWithError(posixError("Write error", ec));
          return;
        }
        self->processWrites();
      }));
}

void TcpSocket::startWriteBatch(size_t n, size_t alreadyWritten) {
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
  asyncWrite(buffers, asio::bind_executor(queue_->strand(), [self = shared_from_this(), n](
                                                                std::error_code ec, size_t) {
               self->onWriteBatch(ec, n);
             }));
}

void TcpSocket::onWriteBatch(const std::error_code& ec, size_t n) {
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

void TcpSocket::completeWriteBatch(size_t n) {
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

void TcpSocket::disconnect() {
  onQueue([this] { closeWithError(std::nullopt); });
}

void TcpSocket::disconnectAfterWriting() {
  onQueue([this] {
    if (closed_) return;
    disconnectAfterWriting_ = true;
    reads_.clear();
    processWrites();
  });
}

void TcpSocket::disconnectAfterDraining(double limit) {
  onQueue([this, limit] {
    if (closed_) return;
    disconnectAfterWriting_ = true;
    drainLimit_ = limit;
    reads_.clear();
    processWrites();
  });
}

void TcpSocket::startDraining() {
  if (draining_ || !socket_) return;
  draining_ = true;
  // Under TLS a bare half-close would reach the peer as a truncated session;
  // the reply is complete by its own framing, so there only the reading goes on.
  if (!tls_) {
    std::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  armReadDeadline(ReadExpiry::EndDrain, toMilliseconds(drainLimit_));
  rbuf_.clear();
  if (!readInFlight_) waitUntilReadable();
}

void TcpSocket::startTLS(TlsIdentityPtr identity, double handshakeTimeout) {
  onQueue([this, identity = std::move(identity), handshakeTimeout]() mutable {
    if (closed_ || !socket_ || tlsIdentity_ || !identity) return;
    tlsIdentity_ = std::move(identity);
    handshaking_ = true;
    if (handshakeTimeout >= 0)
      deadlines_.arm(DeadlineKind::Handshake, toMilliseconds(handshakeTimeout));
    // The TLS session and its buffers (tens of KiB) are made only once the
    // client has sent something: until then a connection costs no more than
    // a plain one, however many are opened and left silent, or closed.
    socket_->async_receive(asio::buffer(&probe_, 1), asio::socket_base::message_peek,
                           asio::bind_executor(queue_->strand(), [self = shared_from_this()](
                                                                     std::error_code ec, size_t n) {
                             if (self->closed_) return;
                             if (ec || n == 0) return self->onSocketRead(ec, 0);
                             self->startHandshake();
                           }));
  });
}

void TcpSocket::startHandshake() {
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(*socket_,
                                                                     tlsIdentity_->context());
  tls_->async_handshake(
      asio::ssl::stream_base::server,
      asio::bind_executor(queue_->strand(), [self = shared_from_this()](std::error_code ec) {
        self->handshaking_ = false;
        self->deadlines_.cancel(DeadlineKind::Handshake);
        if (self->closed_) return;
        if (ec) {
          self->closeWithError(
              SocketError{kSocketDomain, 8, "TLS handshake failed: " + ec.message()});
          return;
        }
        self->processReads();
        self->processWrites();
      }));
}

// The orderly end of an established TLS session sends close_notify first,
// when nothing else is reading or writing the stream, and waits a little for
// the peer's; everything else (errors, time-outs, a server that stops) closes
// the socket at once.
void TcpSocket::closeTransport(bool orderly) {
  if (tls_ && orderly && !handshaking_ && !readInFlight_ && writesInFlight_ == 0 && socket_ &&
      socket_->is_open()) {
    auto self = shared_from_this();
    auto grace = std::make_shared<asio::steady_timer>(queue_->strand(), kTlsCloseGrace);
    grace->async_wait(asio::bind_executor(queue_->strand(), [self](std::error_code ec) {
      if (!ec) self->closeSocketNow();
    }));
    tls_->async_shutdown(asio::bind_executor(queue_->strand(), [self, grace](std::error_code) {
      grace->cancel();
      self->closeSocketNow();
    }));
    return;
  }
  closeSocketNow();
}

void TcpSocket::closeSocketNow() {
  if (!socket_ || !socket_->is_open()) return;
  std::error_code ignored;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
}

void TcpSocket::closeWithError(std::optional<SocketError> err, bool afterWriting) {
  if (closed_) return;
  closed_ = true;
  deadlines_.cancelAll();
  closeTransport(afterWriting && !err);
  closeSplicePipe();
  std::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  if (acceptRetry_) acceptRetry_->cancel();
  acceptPaused_ = false;
  reads_.clear();
  writes_.clear();
  writesInFlight_ = 0;
  // Reported from a fresh task, never from inside the caller's own handler.
  asio::post(queue_->strand(), [self = shared_from_this(), err = std::move(err)] {
    if (self->disconnectReported_) return;
    self->disconnectReported_ = true;
    if (auto d = self->delegate()) d->socketDidDisconnectWithError(*self, err);
  });
}

}  // namespace qv
