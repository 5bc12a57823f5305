#pragma once

#include <memory>

namespace qv {

// Tells, from any thread, whether the peer of a connected socket has closed
// its side. It holds a duplicate of the socket's descriptor, so the answer
// never concerns another socket that took the number after a close; it
// should live only as long as a question may be asked (the duplicate keeps
// the connection from being closed towards the peer).
class PeerHangupProbe {
 public:
  // Absent when the descriptor cannot be duplicated.
  static std::unique_ptr<PeerHangupProbe> forSocket(int descriptor);
  ~PeerHangupProbe();
  PeerHangupProbe(const PeerHangupProbe&) = delete;
  PeerHangupProbe& operator=(const PeerHangupProbe&) = delete;

  // The peer has closed or reset the connection. Bytes it sent before
  // closing (a pipelined request) do not hide the close.
  bool peerHasHungUp() const;

 private:
  explicit PeerHangupProbe(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

}  // namespace qv
