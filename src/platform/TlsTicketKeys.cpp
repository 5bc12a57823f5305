#include "platform/TlsTicketKeys.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace qv {

TlsTicketKeys::TlsTicketKeys(Clock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      current_(fresh()),
      madeAt_(clock_()) {}

TlsTicketKeys::Key TlsTicketKeys::fresh() {
  Key key;
  // Without randomness no ticket can be sealed safely: nothing else to do.
  if (RAND_bytes(key.name.data(), key.name.size()) != 1 ||
      RAND_bytes(key.cipher.data(), key.cipher.size()) != 1 ||
      RAND_bytes(key.mac.data(), key.mac.size()) != 1)
    std::abort();
  return key;
}

void TlsTicketKeys::rotateIfDue() {
  auto now = clock_();
  if (now - madeAt_ < kRotation) return;
  // After a long pause (no ticket for two days) the previous key is too old
  // to keep as well.
  previous_.reset();
  if (now - madeAt_ < 2 * kRotation) previous_ = current_;
  current_ = fresh();
  madeAt_ = now;
}

TlsTicketKeys::Key TlsTicketKeys::current() {
  std::lock_guard lock(mutex_);
  rotateIfDue();
  return current_;
}

std::optional<TlsTicketKeys::Key> TlsTicketKeys::find(const uint8_t* name, bool& renew) {
  std::lock_guard lock(mutex_);
  rotateIfDue();
  renew = false;
  if (std::memcmp(name, current_.name.data(), current_.name.size()) == 0) return current_;
  if (previous_ && std::memcmp(name, previous_->name.data(), previous_->name.size()) == 0) {
    renew = true;
    return previous_;
  }
  return std::nullopt;
}

}  // namespace qv
