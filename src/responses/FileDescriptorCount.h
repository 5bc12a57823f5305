#pragma once

#include <atomic>

namespace qv {

// Descriptors held open by the file responses; tests read it to find leaks.
inline std::atomic<long> gOpenFileResponseDescriptors{0};

}  // namespace qv
