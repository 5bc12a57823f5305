#pragma once

#include <string>

namespace qv {

// The host name clients resolve by multicast DNS, e.g. "desk.local": the one
// the Avahi daemon announces when it runs (it may differ from the system's
// host name), otherwise the system's host name with ".local".
std::string dnsSdHostName();

}  // namespace qv
