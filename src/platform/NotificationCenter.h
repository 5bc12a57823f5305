#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

// Process-wide notification centre. Observers run synchronously on the
// poster's thread; the sender is passed as an opaque pointer.
class NotificationCenter {
 public:
  using Observer = std::function<void(const void* sender)>;

  static NotificationCenter& defaultCenter();

  // Returns a token for removeObserver.
  uint64_t addObserver(const std::string& name, Observer observer);
  // Once this returns, the observer neither runs nor will run, so whatever
  // it captured may go away (a call already under way is waited for).
  void removeObserver(uint64_t token);
  void post(const std::string& name, const void* sender);

 private:
  // Held while the observer runs, so removal can wait for a call that a
  // post on another thread has already begun. Recursive: an observer may
  // remove itself.
  struct Slot {
    std::recursive_mutex running;
    bool removed = false;
    Observer observer;
  };
  struct Entry {
    uint64_t token;
    std::string name;
    std::shared_ptr<Slot> slot;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t nextToken_ = 1;
};

inline const char* const kHTTPConnectionDidDie = "HTTPConnectionDidDie";
inline const char* const kWebSocketDidDie = "WebSocketDidDie";

}  // namespace qv
