#include "http/NonceRegister.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/Assert.h"
#include "support/Text.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// A nonce is 16 bytes written as 32 hexadecimal digits in UUID groups: the
// serial (the expiry time in milliseconds since the register was made, in the
// upper 40 bits, and a running number in the lower 24) and the first 8 bytes
// of HMAC-SHA256(key, serial).
constexpr int kSerialCounterBits = 24;
constexpr size_t kNonceTextSize = 36;
constexpr size_t kKeySize = 32;
constexpr size_t kShardCount = 16;

constexpr bool isHyphenAt(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// One HMAC context per thread, keyed once: sealing a nonce then costs no
// allocation and no look-up of the algorithm.
class NonceSealer {
 public:
  explicit NonceSealer(const std::array<unsigned char, kKeySize>& key) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    QV_ASSERT(ctx_ && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1,
              "HMAC-SHA256 unavailable");
  }
  ~NonceSealer() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  NonceSealer(const NonceSealer&) = delete;
  NonceSealer& operator=(const NonceSealer&) = delete;

  // The first 8 bytes of the HMAC of the serial.
  void seal(uint64_t serial, unsigned char out[8]) {
    unsigned char message[8];
    for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(serial >> (56 - 8 * i));
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t size = 0;
    // A null key restarts the computation with the key already set.
    bool ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(ctx_, message, sizeof message) == 1 &&
              EVP_MAC_final(ctx_, full, &size, sizeof full) == 1 && size >= 8;
    QV_ASSERT(ok, "HMAC-SHA256 failed");
    std::memcpy(out, full, 8);
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// Which counts of one nonce were used: the highest, and a bit for each of
// the kCountWindow counts up to it (bit i stands for highest - i).
struct CountWindow {
  uint64_t highest = 0;
  std::bitset<NonceRegister::kCountWindow> seen;
  int64_t lastUseMs = 0;
  std::list<uint64_t>::iterator lruPosition;

  bool use(uint64_t nc) {
    if (nc > highest) {
      uint64_t shift = nc - highest;
      if (shift >= NonceRegister::kCountWindow) {
        seen.reset();
      } else {
        seen <<= shift;
      }
      seen.set(0);
      highest = nc;
      return true;
    }
    uint64_t distance = highest - nc;
    if (distance >= NonceRegister::kCountWindow || seen.test(distance)) return false;
    seen.set(distance);
    return true;
  }
};

struct Shard {
  std::mutex mutex;
  std::unordered_map<uint64_t, CountWindow> entries;
  std::list<uint64_t> leastRecentlyUsed;  // front: used longest ago
  // Nonces at or below this serial that have no entry are refused: an entry
  // at this serial was evicted, and older ones may have been.
  uint64_t evictedFloor = 0;
};

std::atomic<uint64_t> nextIdentity{0};

}  // namespace

struct NonceRegister::Impl {
  std::array<unsigned char, kKeySize> key{};
  // Tells registers apart in the per-thread sealers, even when a new one
  // takes the place of a destroyed one in memory.
  uint64_t identity = nextIdentity.fetch_add(1);
  Clock::time_point epoch = Clock::now();
  std::atomic<uint64_t> counter{0};
  std::atomic<long long> lifetimeMs{std::chrono::milliseconds(kNonceLifetime).count()};
  size_t shardCapacity = 1;
  std::array<Shard, kShardCount> shards;

  int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count();
  }

  NonceSealer& sealer() {
    // Keyed with this register's key; a thread that serves two registers
    // (tests) keeps one sealer per register.
    thread_local std::unordered_map<uint64_t, std::unique_ptr<NonceSealer>> sealers;
    auto& sealer = sealers[identity];
    if (!sealer) sealer = std::make_unique<NonceSealer>(key);
    return *sealer;
  }

  Shard& shardFor(uint64_t serial) { return shards[serial % kShardCount]; }

  // Drops the entries that have not been used for a lifetime.
  void expire(Shard& shard, int64_t now) {
    int64_t lifetime = lifetimeMs.load();
    while (!shard.leastRecentlyUsed.empty()) {
      auto found = shard.entries.find(shard.leastRecentlyUsed.front());
      if (found->second.lastUseMs + lifetime >= now) break;
      shard.entries.erase(found);
      shard.leastRecentlyUsed.pop_front();
    }
  }
};

NonceRegister::NonceRegister(size_t capacity) : impl_(std::make_unique<Impl>()) {
  QV_ASSERT(RAND_bytes(impl_->key.data(), static_cast<int>(impl_->key.size())) == 1,
            "no random bytes for the nonce key");
  impl_->shardCapacity = std::max<size_t>(1, capacity / kShardCount);
  if (const char* env = std::getenv("QUORVALIS_NONCE_LIFETIME_SECONDS")) {
    char* end = nullptr;
    double seconds = std::strtod(env, &end);
    if (end != env && seconds > 0) impl_->lifetimeMs = static_cast<long long>(seconds * 1000);
  }
}

NonceRegister::~NonceRegister() = default;

NonceRegister& NonceRegister::shared() {
  // Never destroyed: a pool thread may still check a nonce while the process exits.
  static NonceRegister* instance = new NonceRegister();
  return *instance;
}

std::chrono::milliseconds NonceRegister::lifetime() const {
  return std::chrono::milliseconds(impl_->lifetimeMs.load());
}

void NonceRegister::setLifetime(std::chrono::milliseconds lifetime) {
  impl_->lifetimeMs = lifetime.count();
}

std::string NonceRegister::generateNonce() {
  uint64_t expiry = static_cast<uint64_t>(impl_->nowMs() + impl_->lifetimeMs.load());
  uint64_t number = impl_->counter.fetch_add(1, std::memory_order_relaxed);
  uint64_t serial = (expiry << kSerialCounterBits) | (number & ((1u << kSerialCounterBits) - 1));
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(serial >> (56 - 8 * i));
  impl_->sealer().seal(serial, bytes + 8);

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(kNonceTextSize, '-');
  size_t at = 0;
  for (unsigned char b : bytes) {
    if (isHyphenAt(at)) ++at;
    text[at++] = kHex[b >> 4];
    if (isHyphenAt(at)) ++at;
    text[at++] = kHex[b & 0x0F];
  }
  return text;
}

NonceRegister::NonceCheck NonceRegister::checkNonce(std::string_view nonce) const {
  if (nonce.size() != kNonceTextSize) return {};
  unsigned char bytes[16];
  size_t filled = 0;
  for (size_t i = 0; i < kNonceTextSize; ++i) {
    if (isHyphenAt(i)) {
      if (nonce[i] != '-') return {};
      continue;
    }
    int value = hexDigitValue(nonce[i]);
    if (value < 0) return {};
    if (filled % 2 == 0) {
      bytes[filled / 2] = static_cast<unsigned char>(value << 4);
    } else {
      bytes[filled / 2] |= static_cast<unsigned char>(value);
    }
    ++filled;
  }
  uint64_t serial = 0;
  for (int i = 0; i < 8; ++i) serial = (serial << 8) | bytes[i];
  unsigned char expected[8];
  impl_->sealer().seal(serial, expected);
  if (CRYPTO_memcmp(expected, bytes + 8, sizeof expected) != 0) return {};
  return checkIssued(serial);
}

NonceRegister::NonceCheck NonceRegister::checkIssued(uint64_t serial) const {
  int64_t expiry = static_cast<int64_t>(serial >> kSerialCounterBits);
  bool fresh = impl_->nowMs() < expiry;
  return {fresh ? Freshness::Fresh : Freshness::Expired, serial};
}

NonceRegister::CountUse NonceRegister::useNonceCount(uint64_t serial, uint64_t nc, bool mayStart) {
  if (nc == 0) return CountUse::Replayed;  // counts start at 1
  Shard& shard = impl_->shardFor(serial);
  int64_t now = impl_->nowMs();
  std::lock_guard lock(shard.mutex);
  impl_->expire(shard, now);

  auto found = shard.entries.find(serial);
  if (found == shard.entries.end()) {
    if (!mayStart || serial <= shard.evictedFloor) return CountUse::Unknown;
    if (shard.entries.size() >= impl_->shardCapacity) {
      uint64_t oldest = shard.leastRecentlyUsed.front();
      shard.entries.erase(oldest);
      shard.leastRecentlyUsed.pop_front();
      shard.evictedFloor = std::max(shard.evictedFloor, oldest);
    }
    found = shard.entries.emplace(serial, CountWindow{}).first;
    found->second.lruPosition =
        shard.leastRecentlyUsed.insert(shard.leastRecentlyUsed.end(), serial);
  } else {
    shard.leastRecentlyUsed.splice(shard.leastRecentlyUsed.end(), shard.leastRecentlyUsed,
                                   found->second.lruPosition);
  }
  found->second.lastUseMs = now;
  return found->second.use(nc) ? CountUse::Accepted : CountUse::Replayed;
}

size_t NonceRegister::trackedNonceCount() const {
  size_t count = 0;
  for (Shard& shard : impl_->shards) {
    std::lock_guard lock(shard.mutex);
    count += shard.entries.size();
  }
  return count;
}

}  // namespace qv
