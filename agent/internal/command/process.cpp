#include "agent/internal/command/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace qanto::command {
namespace {

// Lower-case like the system's other error texts ("no such file or
// directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", sig);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!program.empty() && !dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Errorf(ErrorCode::kNotFound, "exec: \"{}\": executable file not found in $PATH", program);
}

Result<pid_t> Spawn(const SpawnRequest& request) {
  if (request.args.empty()) return Error::New("exec: no argument vector", ErrorCode::kInvalid);
  if (!request.dir.empty()) {
    struct stat st {};
    if (::stat(request.dir.c_str(), &st) != 0) return Errorf("chdir {}: {}", request.dir, ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Errorf("chdir {}: {}", request.dir, ErrnoText(ENOTDIR));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto output = [&](int fd, int target) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    }
  };
  output(request.stdout_fd, STDOUT_FILENO);
  output(request.stderr_fd, STDERR_FILENO);
  if (!request.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, request.dir.c_str());
  // The child gets its standard streams and nothing else of ours: a file the
  // agent holds open for writing (a script it is writing, a log) must not
  // live on in a long-running child, where it would make exec of that file
  // fail with "text file busy".
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // A group of its own, so that signals meant for the agent's group (an
  // interrupt from a terminal) do not reach the child, and so that stopping
  // the child reaches what it starts. The child starts from a clean signal
  // state whatever the agent's threads block or ignore.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv = CStrings(request.args);
  std::vector<char*> envp;
  if (request.env) envp = CStrings(*request.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                         request.env ? envp.data() : environ);
  if (rc != 0) return Errorf("fork/exec {}: {}", request.path, ErrnoText(rc));
  return pid;
}

std::optional<Error> ExitError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return std::nullopt;
    return Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return Error::New(std::move(text));
  }
  return Errorf("unexpected wait status {}", wait_status);
}

bool EndedBySigterm(int wait_status) { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM; }

}  // namespace qanto::command
