#pragma once

#include <chrono>
#include <string>

namespace qv::test {

// Both ends of a TCP connection on loopback, as blocking descriptors owned by
// the pair (closed at the end unless taken).
class LoopbackPair {
 public:
  LoopbackPair();
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  int server() const { return server_; }
  int client() const { return client_; }
  // Hands the server end over: the pair no longer closes it.
  int takeServer();
  void closeClient();

  // Sends all of `bytes` from the client end.
  void send(const std::string& bytes);
  // Reads from the client end until `count` bytes have come, the server end
  // closes, or `limit` passes.
  std::string receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int server_ = -1;
  int client_ = -1;
};

}  // namespace qv::test
