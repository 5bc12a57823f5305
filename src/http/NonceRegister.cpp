#include "http/NonceRegister.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/Uuid.h"

namespace qv {

struct NonceRegister::Impl {
  QueuePtr queue = SerialQueue::create("HTTPConnection-Nonce");
  std::vector<std::string> recentNonces;
  std::atomic<long long> lifetimeMs{std::chrono::milliseconds(kNonceLifetime).count()};
};

NonceRegister::NonceRegister() : impl_(new Impl) {
  impl_->recentNonces.reserve(5);
  if (const char* env = std::getenv("QUORVALIS_NONCE_LIFETIME_SECONDS")) {
    char* end = nullptr;
    double seconds = std::strtod(env, &end);
    if (end != env && seconds > 0) impl_->lifetimeMs = static_cast<long long>(seconds * 1000);
  }
}

NonceRegister& NonceRegister::shared() {
  // Never destroyed: expiry tasks may still be queued at exit.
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
  std::string nonce = uuidString();
  Impl* impl = impl_;
  impl->queue->async([impl, nonce] { impl->recentNonces.push_back(nonce); });
  impl->queue->after(lifetime(), [impl, nonce] { std::erase(impl->recentNonces, nonce); });
  return nonce;
}

bool NonceRegister::hasRecentNonce(const std::string& nonce) {
  bool found = false;
  Impl* impl = impl_;
  impl->queue->sync([&] {
    found = std::find(impl->recentNonces.begin(), impl->recentNonces.end(), nonce) !=
            impl->recentNonces.end();
  });
  return found;
}

}  // namespace qv
