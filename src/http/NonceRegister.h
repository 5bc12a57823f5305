#pragma once

#include <chrono>
#include <string>

namespace qv {

// How long an issued Digest nonce stays in the register of recent nonces.
inline constexpr std::chrono::seconds kNonceLifetime{300};

// The process-wide register of recently issued nonces, kept on its own serial
// queue ("HTTPConnection-Nonce").
class NonceRegister {
 public:
  static NonceRegister& shared();

  // Issues a fresh nonce and schedules its removal after the lifetime.
  std::string generateNonce();
  bool hasRecentNonce(const std::string& nonce);

  // The lifetime in use: kNonceLifetime, unless the environment variable
  // QUORVALIS_NONCE_LIFETIME_SECONDS or a test has set another.
  std::chrono::milliseconds lifetime() const;
  void setLifetime(std::chrono::milliseconds lifetime);

 private:
  NonceRegister();
  struct Impl;
  Impl* impl_;
};

}  // namespace qv
