// The event loops stop before a test program returns, as they do before the
// server's own main returns: a handler still running on a pool thread while
// the process destroys its statics would use what is already gone.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/Runtime.h"

namespace {

class StopRuntimeAtExit : public ::testing::Environment {
 public:
  void TearDown() override { qv::stopRuntime(std::chrono::seconds(5)); }
};

[[maybe_unused]] const ::testing::Environment* const kStopRuntimeAtExit =
    ::testing::AddGlobalTestEnvironment(new StopRuntimeAtExit);

}  // namespace
