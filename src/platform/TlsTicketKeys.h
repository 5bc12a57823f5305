#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qv {

// The keys that seal session tickets, so that a client that comes back
// resumes its session without a full handshake. They are made at random when
// the process starts and live only in its memory: a restart ends every
// ticket. The key that seals new tickets is replaced once a day; the one
// before it still opens tickets for another day, so a ticket issued just
// before a rotation still resumes. Safe to use from every thread.
class TlsTicketKeys {
 public:
  static constexpr auto kRotation = std::chrono::hours(24);

  struct Key {
    std::array<uint8_t, 16> name;  // travels in the ticket, says which key sealed it
    std::array<uint8_t, 32> cipher;
    std::array<uint8_t, 32> mac;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` tells the time of a rotation; the steady clock unless a test sets it.
  explicit TlsTicketKeys(Clock clock = nullptr);

  // The key that seals a new ticket (rotated first when it is a day old).
  Key current();
  // The key that opened a ticket with this name, if still kept; `renew`
  // says the ticket should be replaced by one under the current key.
  std::optional<Key> find(const uint8_t* name, bool& renew);

 private:
  static Key fresh();
  void rotateIfDue();

  Clock clock_;
  std::mutex mutex_;
  Key current_;
  std::optional<Key> previous_;
  std::chrono::steady_clock::time_point madeAt_;
};

}  // namespace qv
