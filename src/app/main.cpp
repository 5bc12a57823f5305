#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/EnvironmentSwitches.h"
#include "app/PasswordSource.h"
#include "app/VersionText.h"
#include "platform/DescriptorLimit.h"
#include "platform/Log.h"
#include "platform/Runtime.h"

namespace {
constexpr std::chrono::seconds kPoolStopLimit{5};

// Large buffers come and go with requests: upload bodies kept in memory (up
// to 1 MiB) and the pieces of a file read for TLS (512 KiB). Left to itself
// the allocator raises two thresholds as such blocks are freed: blocks up to
// the largest freed so far come from the threads' heaps (good: no mapping
// and page faults per piece), but each heap then also keeps up to twice that
// much free memory on top before it gives any back, and with a heap per
// busy thread a server under a steady mix of uploads and downloads kept
// growing. Fixed thresholds keep the first and not the second: blocks up to
// 4 MiB come from the heaps, and a heap returns free space above 128 KiB.
void keepLargeBuffersFromPilingUp() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}
}  // namespace

int main(int argc, char** argv) {
  keepLargeBuffersFromPilingUp();
  std::vector<std::string> arguments(argv, argv + argc);
  qv::OptionScan scan = qv::scanOptions(arguments);
  std::string program = program_invocation_short_name;
  if (scan.help) {
    std::fputs(qv::usageText(program).c_str(), stdout);
    return 0;
  }
  if (scan.error) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), scan.error->c_str(),
                 qv::usageText(program).c_str());
    return 2;
  }
  if (scan.version) {
    std::fputs(qv::versionText().c_str(), stdout);
    return 0;
  }
  if (auto error = qv::applyEnvironmentSwitches(scan.options, &std::getenv)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error->c_str());
    return 2;
  }
  qv::PasswordLookup password = qv::lookUpPassword(scan.options, std::getenv("QUORVALIS_PASSWORD"));
  if (password.error) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), password.error->c_str());
    return 1;
  }
  scan.options.password = password.password;

  // Block the termination signals and SIGHUP before any thread starts, so
  // that only the main thread receives them, in sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  qv::raiseDescriptorLimit();

  qv::AppDelegate delegate;
  // A refused start-up (an unusable TLS certificate or key) has said why.
  const bool launched = delegate.applicationDidFinishLaunching(scan.options);
  if (launched) {
    // SIGHUP (log rotation) opens the log files again and goes on serving.
    int received = SIGHUP;
    while (received == SIGHUP) {
      sigwait(&signals, &received);
      if (received == SIGHUP) delegate.reopenLogFiles();
    }
  }
  delegate.applicationWillTerminate();

  // No task may run once main returns and the statics are destroyed.
  if (!qv::stopRuntime(kPoolStopLimit)) {
    std::fprintf(stderr, "%s: a task did not finish at shutdown; exiting without cleanup\n",
                 program.c_str());
    qv::Log::flush();
    std::_Exit(1);
  }
  qv::Log::flush();
  return launched ? 0 : 1;
}
