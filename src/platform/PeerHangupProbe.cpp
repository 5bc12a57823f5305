/*
 * Asks the kernel, without blocking, whether a socket's peer has closed or reset, by polling a
 * private duplicate of its descriptor that the destructor closes.
 */
#include "platform/PeerHangupProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qv {

std::unique_ptr<PeerHangupProbe> PeerHangupProbe::forSocket(int descriptor) {
  if (descriptor < 0) return nullptr;
  int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return nullptr;
  return std::unique_ptr<PeerHangupProbe>(new PeerHangupProbe(duplicate));
}

PeerHangupProbe::~PeerHangupProbe() {
  ::close(descriptor_);
}

bool PeerHangupProbe::peerHasHungUp() const {
  // POLLRDHUP: the peer's FIN has arrived, whatever unread bytes precede it.
  pollfd probe{descriptor_, POLLRDHUP, 0};
  // The zero timeout returns at once; no event and a failed poll both count as not hung up.
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace qv
