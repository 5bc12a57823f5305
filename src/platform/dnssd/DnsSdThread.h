#pragma once

#include <chrono>
#include <functional>

struct AvahiPoll;
struct AvahiTimeout;

namespace qv {

// The one DNS-SD thread of the process: an Avahi threaded poll, created at the
// first publication and shared by every server; it runs until the process
// ends. Every call into the Avahi client and every Avahi callback happens
// either on that thread or on a thread that holds its lock, so they never run
// at the same time.
class DnsSdThread {
 public:
  // Creates and starts the thread on the first call; later calls do nothing.
  static void startBonjourThreadIfNeeded();

  // The poll the Avahi objects attach to; null until the thread has started,
  // and when it could not be created.
  static const AvahiPoll* poll();

  // Runs the block with the DNS-SD thread held and waits for it. From the
  // DNS-SD thread itself (an Avahi callback, or a block already running) the
  // block runs at once, so nesting never deadlocks.
  static void performBonjourBlock(const std::function<void()>& block);

  // Runs the block; only legal on the DNS-SD thread.
  static void executeBonjourBlock(const std::function<void()>& block);

  // True while running on the DNS-SD thread or holding it.
  static bool isCurrent();

  // Marks the code that Avahi calls back on its own thread, so that work done
  // there counts as running on the DNS-SD thread.
  class CallbackScope {
   public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

   private:
    bool previous_;
  };
};

// A one-shot timer on the DNS-SD thread. Create, schedule, cancel and destroy
// it on the DNS-SD thread only; the action runs there too. Without a running
// thread it never fires.
class DnsSdTimer {
 public:
  explicit DnsSdTimer(std::function<void()> action);
  ~DnsSdTimer();
  DnsSdTimer(const DnsSdTimer&) = delete;
  DnsSdTimer& operator=(const DnsSdTimer&) = delete;

  void schedule(std::chrono::milliseconds delay);
  void cancel();

 private:
  static void fired(AvahiTimeout* timeout, void* userdata);

  std::function<void()> action_;
  AvahiTimeout* timeout_ = nullptr;
};

}  // namespace qv
