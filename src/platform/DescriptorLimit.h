#pragma once

namespace qv {

// Raises the soft limit on open descriptors to the hard limit, so that the
// server runs out of descriptors as late as the system allows. Returns the
// soft limit now in force.
long raiseDescriptorLimit();

}  // namespace qv
