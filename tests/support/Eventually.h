#pragma once

#include <chrono>
#include <thread>

namespace qv::test {

// Polls `done` until it holds or `limit` has passed; its last answer. For
// what the server does on its own threads after a reply has gone.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv::test
