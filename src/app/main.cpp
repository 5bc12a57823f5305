#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/PasswordSource.h"
#include "app/VersionText.h"

int main(int argc, char** argv) {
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
  qv::PasswordLookup password = qv::lookUpPassword(scan.options, std::getenv("QUORVALIS_PASSWORD"));
  if (password.error) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), password.error->c_str());
    return 1;
  }
  scan.options.password = password.password;

  // Block the termination signals before any thread starts, so that only the
  // main thread receives them, in sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qv::AppDelegate delegate;
  delegate.applicationDidFinishLaunching(scan.options);
  int received = 0;
  sigwait(&signals, &received);
  delegate.applicationWillTerminate();
  return 0;
}
