#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// How long an issued Digest nonce stays fresh.
inline constexpr std::chrono::seconds kNonceLifetime{300};

// The Digest nonces of this process.
//
// A nonce needs no shared state to be checked: it carries its issue time and
// a serial number, sealed with an HMAC under a key drawn at random when the
// process starts, so a nonce that was never issued (or comes from another
// run) is told apart without a look-up, and issuing one costs no memory.
//
// What has to be shared is which nonce counts were used: the replay table.
// It holds an entry only for nonces that authenticated a request, is split in
// shards behind their own mutexes (connections check credentials on several
// threads at once), drops entries that have not been used for a lifetime, and
// is bounded: when full, the least recently used entry goes and every older
// nonce without an entry is refused from then on, so eviction never reopens a
// count that was used.
class NonceRegister {
 public:
  static NonceRegister& shared();
  // A register of its own (tests); `capacity` bounds the replay table.
  explicit NonceRegister(size_t capacity = kDefaultCapacity);
  ~NonceRegister();

  // Nonce counts below the highest one seen that are still accepted once:
  // clients that spread one nonce over parallel connections send rising
  // counts that arrive slightly out of order.
  static constexpr uint64_t kCountWindow = 256;
  static constexpr size_t kDefaultCapacity = 65536;

  // Issues a fresh nonce: 36 characters shaped like a UUID.
  std::string generateNonce();

  enum class Freshness { Invalid, Fresh, Expired };
  struct NonceCheck {
    Freshness freshness = Freshness::Invalid;
    uint64_t serial = 0;  // the nonce's identity in the replay table
  };
  // Whether this process issued the nonce, and whether it is still fresh.
  NonceCheck checkNonce(std::string_view nonce) const;
  // The same for a nonce whose text checkNonce has already accepted, known by
  // its serial: only whether it is still fresh can have changed.
  NonceCheck checkIssued(uint64_t serial) const;

  enum class CountUse { Accepted, Replayed, Unknown };
  // Uses up count `nc` of the nonce with this serial. Replayed: the count was
  // used before, or lies below the window. Unknown: the table holds nothing
  // for this nonce and `mayStart` is false (an expired nonce is accepted only
  // while its entry lives), or the nonce is older than an evicted entry.
  CountUse useNonceCount(uint64_t serial, uint64_t nc, bool mayStart);

  // Entries in the replay table (tests and benchmarks).
  size_t trackedNonceCount() const;

  // The lifetime in use: kNonceLifetime, unless the environment variable
  // QUORVALIS_NONCE_LIFETIME_SECONDS or a test has set another.
  std::chrono::milliseconds lifetime() const;
  void setLifetime(std::chrono::milliseconds lifetime);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
