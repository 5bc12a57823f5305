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
  void removeObserver(uint64_t token);
  void post(const std::string& name, const void* sender);

 private:
  struct Entry {
    uint64_t token;
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t nextToken_ = 1;
};

inline const char* const kHTTPConnectionDidDie = "HTTPConnectionDidDie";
inline const char* const kWebSocketDidDie = "WebSocketDidDie";

}  // namespace qv
