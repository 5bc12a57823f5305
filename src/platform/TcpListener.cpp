#include "platform/TcpListener.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/transport/TcpSocketImpl.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

// How long a listener out of descriptors waits before it tries again, unless
// a connection closes first.
constexpr std::chrono::milliseconds kAcceptRetryDelay{250};
constexpr const char* kSocketDomain = "TcpSocketErrorDomain";
constexpr const char* kPosixDomain = "POSIXErrorDomain";

// The code stays the system's error number and the text names the failed step: binding a taken
// port on Linux gives code 98 and "Error in bind() function: Address already in use".
SocketError posixError(const std::string& step, const std::error_code& ec) {
  return SocketError{kPosixDomain, ec.value(), step + ": " + ec.message()};
}

// Tries the two loopback names, then a literal address, then the first IPv4 address of an
// interface with that name. An interface that has only IPv6 addresses yields nothing, which
// listen() reports as unknown.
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
bool isResourceShortage(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

struct TcpListener::State {
  State(std::weak_ptr<TcpListenerDelegate> d, QueuePtr q)
      : delegate(std::move(d)), queue(std::move(q)), acceptor(queue->strand()) {}
  std::weak_ptr<TcpListenerDelegate> delegate;
  // Declared before the acceptor, whose initializer already uses this queue's strand.
  QueuePtr queue;
  asio::ip::tcp::acceptor acceptor;
  // Accepting paused at the descriptor limit; retried by this timer or by
  // resumeAccepting. The episode is logged once, when it begins.
  std::unique_ptr<asio::steady_timer> retry;
  bool paused = false;
  // Outlives a single pause: it is cleared only by a successful accept, so failed retries in
  // between log nothing more.
  bool atDescriptorLimit = false;
  bool closed = false;
};

std::shared_ptr<TcpListener> TcpListener::create(std::weak_ptr<TcpListenerDelegate> delegate,
                                                 QueuePtr queue) {
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(delegate), std::move(queue)));
}

TcpListener::TcpListener(std::weak_ptr<TcpListenerDelegate> delegate, QueuePtr queue)
    : state_(std::make_unique<State>(std::move(delegate), std::move(queue))) {}

TcpListener::~TcpListener() = default;

// Assigned without a lock while accept rounds read it on the queue, so call it there or before
// listening. An accept already pending keeps the queue that the former delegate chose.
void TcpListener::setDelegate(std::weak_ptr<TcpListenerDelegate> delegate) {
  state_->delegate = std::move(delegate);
}

bool TcpListener::listen(const std::optional<std::string>& interface, uint16_t port,
                         SocketError* error) {
  State& s = *state_;
  // Closes the half-prepared acceptor, so that a later listen() is not turned away as already
  // listening.
  auto fail = [&](SocketError e) {
    if (error) *error = std::move(e);
    std::error_code ignored;
    s.acceptor.close(ignored);
    return false;
  };
  // Does not go through fail(), which would close the acceptor that is working now.
  if (s.acceptor.is_open()) {
    if (error)
      *error = SocketError{kSocketDomain, 1,
                           "Attempting to accept while connected or accepting connections. "
                           "Disconnect first."};
    return false;
  }
  // Lets a listener that was closed listen again; the accept handler gives up while this is set.
  s.closed = false;

  asio::ip::tcp::endpoint endpoint;
  if (interface) {
    auto addr = interfaceAddress(*interface);
    if (!addr) return fail(SocketError{kSocketDomain, 2, "Unknown interface."});
    endpoint = asio::ip::tcp::endpoint(*addr, port);
  } else {
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
  }

  std::error_code ec;
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec && !interface) {  // no IPv6 on this machine: every IPv4 interface
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
    ec.clear();
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(posixError("Error in socket() function", ec));
  // Lets an IPv6 wildcard socket take IPv4 clients too, whatever the system's default is. Like
  // address reuse, it must be set before bind.
  if (endpoint.protocol() == asio::ip::tcp::v6())
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(posixError("Error enabling address reuse (setsockopt)", ec));
  s.acceptor.bind(endpoint, ec);
  if (ec) return fail(posixError("Error in bind() function", ec));
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(posixError("Error in listen() function", ec));
  startAccepting();
  return true;
}

// Starts one accept; its handler starts the next, so callers must make sure that none is pending.
// With the delegate gone no accept is started.
void TcpListener::startAccepting() {
  State& s = *state_;
  auto delegate = s.delegate.lock();
  if (!delegate) return;
  // The connection's socket is made on the loop of the queue that will serve
  // it, so its descriptor never changes loops.
  QueuePtr target = delegate->queueForNextConnection(*this);
  // The handler owns the listener, so a pending accept keeps it alive even when its users have let
  // go; close() ends that by cancelling the accept.
  s.acceptor.async_accept(
      target->loop(),
      asio::bind_executor(s.queue->strand(), [self = shared_from_this(), target](
                                                 std::error_code ec, asio::ip::tcp::socket peer) {
        State& s = *self->state_;
        // The accept may have succeeded just before close() ran. The new connection is then
        // dropped with `peer` instead of being reported.
        if (s.closed || !s.acceptor.is_open()) return;
        if (!ec) {
          if (s.atDescriptorLimit) {
            s.atDescriptorLimit = false;
            QV_LOG_WARN("TcpSocket: Accepting connections again");
          }
          auto socket = TcpSocketImpl::adopt(std::move(peer), target);
          if (auto d = s.delegate.lock()) d->listenerDidAccept(*self, std::move(socket));
        } else if (ec.value() == ECANCELED) {  // asio::error::operation_aborted
          return;
        } else if (isResourceShortage(ec.value())) {
          // Retrying at once would spin: the pending connection stays in the
          // backlog and fails the same way until a descriptor is free.
          self->pauseAccepting(ec.value());
          return;
        }
        // Other transient accept failures (an aborted handshake) must not stop
        // the listener.
        if (!s.closed && s.acceptor.is_open()) self->startAccepting();
      }));
}

// Schedules a retry and leaves the acceptor open. If EMFILE strikes at 0 ms and again at 250 ms,
// the second call only sets the timer again, because the warning belongs to the first.
void TcpListener::pauseAccepting(int error) {
  State& s = *state_;
  if (!s.atDescriptorLimit) {
    s.atDescriptorLimit = true;
    const char* reason = strerrordesc_np(error);
    QV_LOG_WARN("TcpSocket: Not accepting connections until one closes: {}",
                reason != nullptr ? reason : "out of resources");
  }
  s.paused = true;
  if (!s.retry) s.retry = std::make_unique<asio::steady_timer>(s.queue->strand());
  s.retry->expires_after(kAcceptRetryDelay);
  s.retry->async_wait(
      asio::bind_executor(s.queue->strand(), [self = shared_from_this()](std::error_code ec) {
        if (ec) return;  // cancelled by resumeAccepting or a close
        self->resumeAccepting();
      }));
}

// Serves both the timer and a closing connection. Whichever comes first clears `paused`, and the
// other then returns early, so two accepts are never started for one pause.
void TcpListener::resumeAccepting() {
  state_->queue->dispatch([self = shared_from_this()] {
    State& s = *self->state_;
    if (!s.paused) return;
    s.paused = false;
    if (s.retry) s.retry->cancel();
    if (!s.closed && s.acceptor.is_open()) self->startAccepting();
  });
}

// Closing the acceptor completes a pending accept with ECANCELED, which ends the chain and
// releases its hold on the listener. Clearing `paused` makes a late resumeAccepting() do nothing.
void TcpListener::close() {
  state_->queue->dispatch([self = shared_from_this()] {
    State& s = *self->state_;
    s.closed = true;
    std::error_code ignored;
    s.acceptor.close(ignored);
    if (s.retry) s.retry->cancel();
    s.paused = false;
  });
}

// After listening on port 0 this is the port the system picked; 0 means there is no bound socket.
uint16_t TcpListener::localPort() const {
  std::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// A listener on every interface reports the wildcard address, such as "::", which is no address to
// connect to from elsewhere.
std::string TcpListener::localHost() const {
  std::error_code ec;
  if (state_->acceptor.is_open()) {
    auto ep = state_->acceptor.local_endpoint(ec);
    if (!ec) return ep.address().to_string();
  }
  return "localhost";
}

// Stays true during a pause, since the acceptor remains open and the backlog still collects
// connections.
bool TcpListener::isListening() const {
  return !state_->closed && state_->acceptor.is_open();
}

}  // namespace qv
