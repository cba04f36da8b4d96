#pragma once

// For tests: a loopback fake of tests/fakes run as a child process. The fake
// binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until it ends.
// A test target using this defines QANTO_SOURCE_DIR and QANTO_PYTHON.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qanto::api::testing {

class FakeServerProcess {
 public:
  // Starts tests/fakes/`script` with `args` and waits for its port.
  explicit FakeServerProcess(const std::string& script, std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = std::string(QANTO_SOURCE_DIR) + "/tests/fakes/" + script;
    std::vector<char*> argv = {const_cast<char*>(QANTO_PYTHON), path.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, QANTO_PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("cannot start " + path);
    }
    stdin_ = in[1];
    FILE* stdout_file = ::fdopen(out[0], "r");
    char line[64] = {};
    bool started = std::fgets(line, sizeof line, stdout_file) != nullptr && std::sscanf(line, "PORT %d", &port_) == 1;
    std::fclose(stdout_file);
    if (!started) {
      End();
      throw std::runtime_error("fake server did not start: " + path);
    }
  }

  // The fake keeps nothing worth a graceful end.
  ~FakeServerProcess() { End(); }

  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  int port() const { return port_; }

 private:
  void End() {
    ::kill(pid_, SIGKILL);
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace qanto::api::testing
