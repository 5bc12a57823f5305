// The server under measurement, started from its binary for one benchmark:
// loopback only, a free port of its own choosing, its log in `log`.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;

  // Stops the server and waits for it.
  void stop() const {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// Starts `binary` serving `root` for `user`, and waits (up to 5 s) for the
// port it announces in its log. Absent, with the reason printed, on failure.
inline std::optional<ServerProcess> startServer(const std::string& binary, const std::string& root,
                                                const std::string& user,
                                                const std::string& password,
                                                const std::string& log) {
  std::vector<std::string> args = {binary,  "-root", root,   "-port", "0",
                                   "-user", user,    "-pwd", password};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("QUORVALIS_INTERFACE", "127.0.0.1", 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ServerProcess server;
  int failed = posix_spawn(&server.pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return std::nullopt;
  }
  for (int i = 0; i < 500 && server.port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const std::string announcement = "Started HTTP server on port ";
    size_t at = text.find(announcement);
    if (at != std::string::npos) server.port = std::atoi(text.c_str() + at + announcement.size());
  }
  if (server.port == 0) {
    std::fprintf(stderr, "server did not start\n");
    server.stop();
    return std::nullopt;
  }
  return server;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when absent.
inline long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace bench
