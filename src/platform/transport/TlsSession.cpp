#include "platform/transport/TlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/ssl/error.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace qv {
namespace {
constexpr size_t kMaxRecordPlaintext = 16384;
}  // namespace

// The BIO between the session and its buffers: OpenSSL's calls come back to
// the session that owns it.
struct TlsSessionBio {
  static TlsSession& session(BIO* bio) { return *static_cast<TlsSession*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* from, size_t size, size_t* written) {
    BIO_clear_retry_flags(bio);
    int result = session(bio).bioWrite(from, size, *written);
    if (result == 0) BIO_set_retry_write(bio);
    return std::max(result, 0);
  }
  static int read(BIO* bio, char* to, size_t size, size_t* got) {
    BIO_clear_retry_flags(bio);
    int result = session(bio).bioRead(to, size, *got);
    if (result == 0) BIO_set_retry_read(bio);
    return std::max(result, 0);
  }
  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:  // the session sends when the call returns
        return 1;
      case BIO_CTRL_EOF:
        return session(bio).peerEnded_ ? 1 : 0;
      default:
        return 0;
    }
  }
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
  static int destroy(BIO*) { return 1; }

  static BIO_METHOD* method() {
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-tls-buffers");
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      BIO_meth_set_destroy(m, destroy);
      return m;
    }();
    return kMethod;
  }
};

bool TlsSession::kernelTlsOffered() {
  static const bool kOffered = [] {
    std::ifstream protocols("/proc/sys/net/ipv4/tcp_available_ulp");
    std::string name;
    while (protocols >> name)
      if (name == "tls") return true;
    return false;
  }();
  return kOffered;
}

namespace {
std::atomic<bool> gKernelPathForTests{false};
}  // namespace

void TlsSession::takeKernelPathForTests(bool take) {
  gKernelPathForTests = take;
}

bool TlsSession::kernelSends() const {
  return ssl_ && throughKernel_ && BIO_get_ktls_send(SSL_get_wbio(ssl_)) != 0;
}

TlsSession::TlsSession(SSL_CTX* context, int descriptor) : descriptor_(descriptor) {
  ssl_ = SSL_new(context);
  if (!ssl_) return;
  throughKernel_ = kernelTlsOffered() || gKernelPathForTests;
  if (throughKernel_) {
    // OpenSSL hands the keys to the kernel through the socket's own BIO; a
    // write the socket could not take is retried with the same bytes, which
    // may sit elsewhere by then (a record gathered anew). File bytes still
    // come by read and SSL_write, never SSL_sendfile: like sendfile on plain
    // TCP, it would seal whatever the pages hold when they leave, so a file
    // cut short meanwhile would send zeroes inside authenticated records.
    SSL_set_fd(ssl_, descriptor);
    SSL_set_options(ssl_, SSL_OP_ENABLE_KTLS);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    return;
  }
  BIO* bio = BIO_new(TlsSessionBio::method());
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() {
  if (ssl_) SSL_free(ssl_);
}

int TlsSession::bioRead(char* to, size_t size, size_t& n) {
  n = 0;
  if (in_.empty()) {
    if (peerEnded_ || socketErrno_ != 0) return -1;
    uint8_t* room = in_.room(TlsBuffer::kSize);
    ssize_t got;
    do {
      got = ::recv(descriptor_, room, in_.roomSize(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      in_.release();
      if (got == 0) {
        peerEnded_ = true;
        return -1;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      socketErrno_ = errno;
      return -1;
    }
    in_.added(static_cast<size_t>(got));
  }
  n = std::min(size, in_.size());
  std::memcpy(to, in_.start(), n);
  in_.consumed(n);
  return 1;
}

int TlsSession::bioWrite(const char* from, size_t size, size_t& n) {
  n = 0;
  uint8_t* at = out_.room(size);
  if (out_.roomSize() < size) {
    flush();
    at = out_.room(size);
  }
  n = std::min(size, out_.roomSize());
  if (n == 0) return 0;
  std::memcpy(at, from, n);
  out_.added(n);
  return 1;
}

TlsSession::Status TlsSession::flush() {
  while (!out_.empty()) {
    ssize_t sent = ::send(descriptor_, out_.start(), out_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      out_.consumed(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::WantWrite;
    socketErrno_ = sent < 0 ? errno : EPIPE;
    error_ = std::error_code(socketErrno_, std::system_category());
    out_.release();
    return Status::Failed;
  }
  out_.release();  // taken for a write that put nothing in it
  return Status::Done;
}

TlsSession::Status TlsSession::outcome(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Status::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Status::Closed;
    default:
      break;
  }
  if (socketErrno_ != 0) {
    error_ = std::error_code(socketErrno_, std::system_category());
  } else if (peerEnded_) {
    ERR_clear_error();
    return Status::Closed;  // without close_notify, but ended all the same
  } else {
    unsigned long code = ERR_peek_last_error();
    error_ = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }
  ERR_clear_error();
  return Status::Failed;
}

TlsSession::Status TlsSession::handshake() {
  if (!ssl_) {
    error_ = std::make_error_code(std::errc::not_enough_memory);
    return Status::Failed;
  }
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  Status status = result == 1 ? Status::Done : outcome(result);
  if (status == Status::Done || status == Status::WantRead) {
    // The messages the handshake wrote leave before it waits for the peer's.
    Status sent = flush();
    if (sent != Status::Done) return sent;
  } else if (status == Status::Failed) {
    flush();  // the alert that tells the client why, as far as the socket takes it
  }
  if (status == Status::Closed) {
    error_ = std::make_error_code(std::errc::connection_reset);
    return Status::Failed;
  }
  return status;
}

TlsSession::Status TlsSession::read(void* to, size_t size, size_t& n) {
  n = 0;
  Status status = Status::Done;
  auto* bytes = static_cast<char*>(to);
  while (n < size) {
    // What arrived is decrypted; the next recv waits for the next call, so
    // a read does not end in one that finds nothing.
    if (n > 0 && in_.empty() && SSL_pending(ssl_) == 0) break;
    ERR_clear_error();
    size_t got = 0;
    int result = SSL_read_ex(ssl_, bytes + n, size - n, &got);
    if (result == 1) {
      n += got;
      continue;
    }
    status = outcome(result);
    break;
  }
  // What the session wrote meanwhile (an answer to a key update) goes now;
  // what the socket does not take leaves with the next write.
  if (!out_.empty()) flush();
  return n > 0 ? Status::Done : status;
}

TlsSession::Status TlsSession::write(std::span<const asio::const_buffer> buffers, size_t skip,
                                     size_t& n) {
  n = 0;
  size_t index = 0;
  while (index < buffers.size() && skip >= buffers[index].size()) skip -= buffers[index++].size();
  size_t offset = skip;  // into buffers[index]
  std::array<uint8_t, kMaxRecordPlaintext> gathered;
  while (index < buffers.size()) {
    if (!throughKernel_) out_.room(TlsBuffer::kRecordRoom);
    if (!throughKernel_ && out_.roomSize() < TlsBuffer::kRecordRoom) {
      if (flush() == Status::Failed) return Status::Failed;
      out_.room(TlsBuffer::kRecordRoom);
      if (out_.roomSize() < TlsBuffer::kRecordRoom) return Status::WantWrite;
    }
    // One record: straight from the caller's bytes when the buffer holds a
    // record's worth (a file's pieces), else small buffers gathered (a head
    // and a short body in one record).
    const auto* from = static_cast<const uint8_t*>(buffers[index].data()) + offset;
    size_t left = buffers[index].size() - offset;
    const uint8_t* record = from;
    size_t length = std::min(left, kMaxRecordPlaintext);
    size_t taken = length;
    if (left < kMaxRecordPlaintext && index + 1 < buffers.size()) {
      length = 0;
      size_t i = index, o = offset;
      while (i < buffers.size() && length < kMaxRecordPlaintext) {
        size_t part = std::min(buffers[i].size() - o, kMaxRecordPlaintext - length);
        std::memcpy(gathered.data() + length, static_cast<const uint8_t*>(buffers[i].data()) + o,
                    part);
        length += part;
        o += part;
        if (o == buffers[i].size()) {
          ++i;
          o = 0;
        }
      }
      record = gathered.data();
      taken = length;
    }
    ERR_clear_error();
    size_t written = 0;
    if (length > 0 && SSL_write_ex(ssl_, record, length, &written) != 1 && throughKernel_) {
      // The kernel's socket is full: the same bytes come again next time.
      Status status = outcome(0);
      return status == Status::WantWrite ? status : Status::Failed;
    }
    if (length > 0 && written != length) {
      // With room for the whole record nothing is left to retry: the
      // session has failed.
      if (outcome(0) != Status::Failed) error_ = std::make_error_code(std::errc::io_error);
      return Status::Failed;
    }
    n += taken;
    // Past the bytes taken, across buffers.
    while (taken > 0 || (index < buffers.size() && offset == buffers[index].size())) {
      size_t part = std::min(taken, buffers[index].size() - offset);
      offset += part;
      taken -= part;
      if (offset == buffers[index].size()) {
        ++index;
        offset = 0;
      }
    }
  }
  Status sent = flush();
  return sent == Status::Failed ? sent : out_.empty() ? Status::Done : Status::WantWrite;
}

void TlsSession::notifyClose() {
  if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl_);
  ERR_clear_error();
  flush();
}

TlsSession::Status TlsSession::shutdown() {
  if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
    ERR_clear_error();
    int result = SSL_shutdown(ssl_);
    if (result < 0 && outcome(result) == Status::Failed) return Status::Failed;
    if (result == 1) return flush();
  }
  Status sent = flush();
  if (sent != Status::Done) return sent;
  // The peer's close_notify: whatever comes before it is dropped.
  std::array<char, 4096> sink;
  while (true) {
    ERR_clear_error();
    size_t got = 0;
    int result = SSL_read_ex(ssl_, sink.data(), sink.size(), &got);
    if (result == 1) continue;
    Status status = outcome(result);
    return status == Status::WantRead || status == Status::WantWrite ? status : Status::Done;
  }
}

}  // namespace qv
