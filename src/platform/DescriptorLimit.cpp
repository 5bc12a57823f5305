#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

#include <fstream>

namespace qv {
namespace {

// The kernel refuses a soft limit above fs.nr_open, which an unlimited hard
// limit would ask for.
rlim_t kernelDescriptorCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1 << 20;
}

}  // namespace

long raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = kernelDescriptorCeiling();
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace qv
