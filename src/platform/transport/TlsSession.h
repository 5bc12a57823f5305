#pragma once

#include <asio/buffer.hpp>
#include <cstddef>
#include <span>
#include <system_error>

#include "platform/transport/TlsBuffers.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using BIO = struct bio_st;

namespace qv {

// One TLS session over a non-blocking socket, driven without waiting: every
// call does what it can at once and says what it waits for. Records pass
// through buffers of many records each way, so one system call sends or
// receives many of them: OpenSSL encrypts straight into the output buffer,
// and decrypts from the input buffer that one recv filled.
class TlsSession {
 public:
  enum class Status {
    Done,
    WantRead,   // waits for the socket to be readable
    WantWrite,  // waits for the socket to take the bytes waiting
    Closed,     // the peer ended the session (close_notify or the end of the stream)
    Failed,     // error() says why
  };

  TlsSession(SSL_CTX* context, int descriptor);
  // Whether this kernel can take over a session's records (its "tls" upper
  // layer protocol). Where it can, a session hands the kernel its keys after
  // the handshake when the cipher allows, and records are then made and read
  // by the kernel, straight from the socket's own buffers.
  static bool kernelTlsOffered();
  // Tests: sessions made from now on take the kernel's path (the socket's
  // own BIO, kernel TLS asked for) whether or not the kernel offers it.
  static void takeKernelPathForTests(bool take);
  // The kernel encrypts what this session sends.
  bool kernelSends() const;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The server's side of the handshake; Done once it is complete and its
  // last messages are with the kernel.
  Status handshake();
  // Decrypts what has arrived into `to`, as much as fits; Done with `n` > 0.
  Status read(void* to, size_t size, size_t& n);
  // Encrypts `buffers` from byte `skip` on and sends them, as far as the
  // socket takes them; `n` counts the bytes taken into the session. Done when
  // all of them are and nothing waits to be sent; WantWrite otherwise.
  Status write(std::span<const asio::const_buffer> buffers, size_t skip, size_t& n);
  // Sends close_notify, then waits for the peer's (Done once it came or the
  // peer closed).
  Status shutdown();
  // Sends close_notify, after what waits before it, as far as the socket
  // takes it at once.
  void notifyClose();

  bool hasPendingOutput() const { return !out_.empty(); }
  const std::error_code& error() const { return error_; }

 private:
  friend struct TlsSessionBio;
  // The session's BIO reads from the input buffer, filled by one recv when
  // empty, and writes into the output buffer.
  int bioRead(char* to, size_t size, size_t& n);
  int bioWrite(const char* from, size_t size, size_t& n);
  // The outcome of an SSL call that returned `result`.
  Status outcome(int result);
  // Sends what waits in the output buffer.
  Status flush();

  SSL* ssl_ = nullptr;
  int descriptor_;
  bool throughKernel_ = false;  // the socket's own BIO, for kernel TLS
  TlsBuffer in_;
  TlsBuffer out_;
  bool peerEnded_ = false;  // recv saw the end of the stream
  int socketErrno_ = 0;     // of a failed recv or send
  std::error_code error_;
};

}  // namespace qv
