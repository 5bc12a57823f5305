#include "platform/dnssd/DnsSdThread.h"

#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <atomic>
#include <mutex>

#include "platform/Assert.h"

namespace qv {
namespace {

// Never freed: the thread serves every server until the process ends.
std::atomic<AvahiThreadedPoll*> gThreadedPoll{nullptr};
std::once_flag gStartOnce;
// Serialises blocks when the thread could not be created, so that callers
// still see one block at a time.
std::mutex gFallbackMutex;

thread_local bool tOnDnsSdThread = false;

}  // namespace

void DnsSdThread::startBonjourThreadIfNeeded() {
  std::call_once(gStartOnce, [] {
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    if (poll == nullptr) return;
    if (avahi_threaded_poll_start(poll) < 0) {
      avahi_threaded_poll_free(poll);
      return;
    }
    gThreadedPoll = poll;
  });
}

const AvahiPoll* DnsSdThread::poll() {
  AvahiThreadedPoll* poll = gThreadedPoll.load();
  return poll != nullptr ? avahi_threaded_poll_get(poll) : nullptr;
}

bool DnsSdThread::isCurrent() {
  return tOnDnsSdThread;
}

void DnsSdThread::performBonjourBlock(const std::function<void()>& block) {
  if (tOnDnsSdThread) {
    executeBonjourBlock(block);
    return;
  }
  // The Avahi lock stops the poll thread between two dispatches, so a block
  // run under it is serialised with every callback exactly as if the thread
  // ran it, without a round trip through the poll loop.
  struct Hold {
    Hold() : poll(gThreadedPoll.load()) {
      if (poll != nullptr) {
        avahi_threaded_poll_lock(poll);
      } else {
        fallback = std::unique_lock<std::mutex>(gFallbackMutex);
      }
      tOnDnsSdThread = true;
    }
    ~Hold() {
      tOnDnsSdThread = false;
      if (poll != nullptr) avahi_threaded_poll_unlock(poll);
    }
    AvahiThreadedPoll* poll;
    std::unique_lock<std::mutex> fallback;
  } hold;
  executeBonjourBlock(block);
}

void DnsSdThread::executeBonjourBlock(const std::function<void()>& block) {
  QV_ASSERT(tOnDnsSdThread, "Executed on incorrect thread");
  block();
}

DnsSdThread::CallbackScope::CallbackScope() : previous_(tOnDnsSdThread) {
  tOnDnsSdThread = true;
}

DnsSdThread::CallbackScope::~CallbackScope() {
  tOnDnsSdThread = previous_;
}

DnsSdTimer::DnsSdTimer(std::function<void()> action) : action_(std::move(action)) {
  QV_ASSERT(DnsSdThread::isCurrent(), "Executed on incorrect thread");
  if (const AvahiPoll* api = DnsSdThread::poll()) {
    timeout_ = api->timeout_new(api, nullptr, &DnsSdTimer::fired, this);
  }
}

DnsSdTimer::~DnsSdTimer() {
  if (timeout_ != nullptr) DnsSdThread::poll()->timeout_free(timeout_);
}

void DnsSdTimer::schedule(std::chrono::milliseconds delay) {
  QV_ASSERT(DnsSdThread::isCurrent(), "Executed on incorrect thread");
  if (timeout_ == nullptr) return;
  struct timeval when;
  avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
  DnsSdThread::poll()->timeout_update(timeout_, &when);
}

void DnsSdTimer::cancel() {
  QV_ASSERT(DnsSdThread::isCurrent(), "Executed on incorrect thread");
  if (timeout_ != nullptr) DnsSdThread::poll()->timeout_update(timeout_, nullptr);
}

void DnsSdTimer::fired(AvahiTimeout* timeout, void* userdata) {
  DnsSdThread::CallbackScope scope;
  auto* timer = static_cast<DnsSdTimer*>(userdata);
  // One-shot: disarm before acting, so that the action may schedule again.
  DnsSdThread::poll()->timeout_update(timeout, nullptr);
  timer->action_();
}

}  // namespace qv
