/*
 * Writes out pending log lines before the failure message, so they precede it, then aborts the
 * process.
 */
#include "platform/Assert.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Log.h"

namespace qv {

void assertionFailed(const char* operation, const char* file, const char* description) {
  Log::flush();
  std::fprintf(stderr, "*** Assertion failure in %s, %s: %s\n", operation, file, description);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
