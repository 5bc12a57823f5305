#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "platform/TlsTicketKeys.h"

namespace qv {

// The server side of TLS: a certificate chain and its private key, loaded from
// PEM files into one OpenSSL context that every secured socket shares.
// TLS 1.2 and 1.3 only, with the library's default cipher choice. Sessions
// resume through tickets sealed with the process's own keys; the server keeps
// no session cache.
class TlsIdentity {
 public:
  // Loads and checks the pair. Absent with `error` set to a readable reason
  // when a file cannot be read, holds no PEM certificate or key, the key is
  // encrypted, or the key does not belong to the first certificate.
  static std::shared_ptr<TlsIdentity> load(const std::string& certificateFile,
                                           const std::string& keyFile, std::string* error);

  asio::ssl::context& context() { return context_; }
  // The SHA-256 fingerprint of the first certificate, as "openssl x509
  // -fingerprint -sha256" prints it: upper-case hexadecimal bytes joined by
  // colons. A person compares it with what a browser shows before trusting
  // a self-signed certificate.
  std::string certificateFingerprint();
  TlsTicketKeys& ticketKeys() { return ticketKeys_; }

 private:
  TlsIdentity();
  asio::ssl::context context_;
  TlsTicketKeys ticketKeys_;
};

using TlsIdentityPtr = std::shared_ptr<TlsIdentity>;

}  // namespace qv
