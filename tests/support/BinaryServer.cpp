/*
 * Runs the server binary as a child process for one test object. The constructor spawns it with
 * its output going to a temporary log file, then polls that file for the port and the start-up
 * line, so url() works as soon as construction succeeds. The memory and descriptor readings come
 * from /proc under the child's pid. stop() reaps the child and sets pid_ to -1, so take those
 * readings before it.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

extern char** environ;

namespace qv::test {
namespace {

// A line such as "VmRSS:    5120 kB" gives 5120: stol skips the leading blanks and stops at the
// unit. The result is -1 when the process is gone or has no such field.
long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace

BinaryServer::BinaryServer(const std::string& root, const std::string& user,
                           const std::string& password, const std::vector<std::string>& extraArgs,
                           const std::map<std::string, std::string>& env,
                           const std::string& workingDirectory, const std::string& binary) {
  // mkstemp fills in the X's in place, so templ holds the real file name afterwards.
  char templ[] = "/tmp/qvlog.XXXXXX";
  int logFd = ::mkstemp(templ);
  logPath_ = templ;

  // Port 0 lets the system pick a free port; the number chosen is read back from the log below.
  std::vector<std::string> args = {binary, "-root", root, "-port", "0"};
  if (!user.empty()) args.insert(args.end(), {"-user", user});
  if (!password.empty()) args.insert(args.end(), {"-pwd", password});
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // These pointers refer to the strings in args, which must not change until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Later assignments win: the inherited environment, then the loopback interface, then the test's
  // own values, which may replace either.
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) environment[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  environment["QUORVALIS_INTERFACE"] = "127.0.0.1";
  for (auto& [k, v] : env) environment[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one open file and its offset, so neither overwrites the other's text.
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  if (!workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start the server binary");
  posix_spawn_file_actions_destroy(&actions);
  ::close(logFd);

  // The credentials are set after the listener starts; the start-up line
  // ("root ..., port ..., uname ...") says they are in place.
  const std::string started = "Started HTTP server on port ";
  const std::string configured = ", uname ";
  // Waits about 10 s at most, 1000 rounds of 10 ms.
  for (int i = 0; i < 1000; ++i) {
    std::string text = log();
    size_t at = text.find(started);
    size_t ready = text.find(configured);
    // Both lines must be complete: a log read in mid-write could show 49 for port 49152.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos &&
        ready != std::string::npos && text.find('\n', ready) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(text.substr(at + started.size())));
      waitForStartUpLine();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A constructor that throws gets no destructor call, so the child must be stopped here.
  stop();
  throw std::runtime_error("the server binary did not start: " + log());
}

// The credentials are handed over after the listening socket is up; the
// start-up line comes after them. Bounded: a test that checks refusals goes on.
void BinaryServer::waitForStartUpLine() const {
  for (int i = 0; i < 500 && log().find(", uname ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

BinaryServer::~BinaryServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove(logPath_, ec);
}

std::string BinaryServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns the exit code, or 128 plus the signal number if a signal ended the child (143 for
// SIGTERM). The result is -1 when nothing was running or the limit passed and SIGKILL was needed.
int BinaryServer::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by another process; -1 keeps a second stop() from
      // signalling it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::string BinaryServer::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long BinaryServer::residentKb() const {
  return statusField(pid_, "VmRSS");
}
// The kernel's high-water mark since the process started, so a short peak between two calls still
// counts.
long BinaryServer::peakResidentKb() const {
  return statusField(pid_, "VmHWM");
}

int BinaryServer::openDescriptors() const {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

}  // namespace qv::test
