#pragma once

namespace qv {
[[noreturn]] void assertionFailed(const char* operation, const char* file, const char* description);
}

// Internal invariants: a violation stops the program naming the operation, the
// source file and what went wrong.
#define QV_ASSERT(cond, description)                                     \
  do {                                                                   \
    if (!(cond)) ::qv::assertionFailed(__func__, __FILE__, description); \
  } while (0)
