#pragma once

// Starting a program as a child process in a process group of its own, and
// the texts of its end.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qanto::command {

// The program's path: `program` itself when it holds a slash, else the first
// executable file of that name in the directories of the agent's PATH.
Result<std::string> LookPath(const std::string& program);

struct SpawnRequest {
  std::string path;                                // what to execute
  std::vector<std::string> args;                   // argument vector, program name first
  std::optional<std::vector<std::string>> env;     // none: the agent's environment
  std::string dir;                                 // empty: the agent's working folder
  int stdout_fd = -1;                              // -1: the null device
  int stderr_fd = -1;                              // -1: the null device
};

// Starts the program with standard input on the null device, as the leader
// of a new process group, with an empty signal mask and default signal
// handling. Arguments go to the program as they are; no shell is involved.
Result<pid_t> Spawn(const SpawnRequest& request);

// The error of a process's end, from its wait status: "exit status N" or
// "signal: <name>"; none for exit status 0.
std::optional<Error> ExitError(int wait_status);

// True when the wait status tells of an end by SIGTERM.
bool EndedBySigterm(int wait_status);

}  // namespace qanto::command
