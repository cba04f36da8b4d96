// setup-probe: the agent's start-up road up to first-run setup. When the
// node information of the data directory cannot be loaded (or a setup is
// unfinished) it runs setup from the SetupFolder setting, exactly as
// start-up does, so that with post-setup on it replaces itself by a fresh
// start. A start that finds the node information prints "fresh start
// pid=<pid> argc=<argc> argv0=<first argument> name=<process name>
// node=<node ID>" and ends with status 0.
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/setup/setup.h"
#include "agent/internal/utils/folders.h"

int main(int argc, char** argv) {
  using namespace qanto;
  setup::RestoreProcessName();
  std::setlocale(LC_ALL, "C.UTF-8");
  const auto& settings = environment::Current();
  auto done = cleanup::Start();
  auto data_dir = utils::GetDefaultPath();
  if (!data_dir) cleanup::Fatal("cannot get default path", data_dir.error());

  auto lock = setup::LockSetup(*data_dir);
  if (!lock) cleanup::Fatal("cannot lock data directory for setup", lock.error());
  auto node = config::LoadNodeInfo();
  if (!node.error && !setup::Unfinished(*data_dir)) {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    std::printf("fresh start pid=%d argc=%d argv0=%s name=%s node=%s\n", static_cast<int>(::getpid()), argc,
                argc > 0 ? argv[0] : "", name, node.info->node_id.c_str());
    cleanup::Complete();
    cleanup::Exit(0);
  }
  auto s = setup::NewSetup(settings.SetupFolder.Get(), *data_dir,
                           node.error && node.error->Is(config::ErrStateFileInitialized()));
  if (!s) cleanup::Fatal("cannot create setup", s.error());
  if (auto ran = (*s)->Run(); !ran) cleanup::Fatal("cannot run setup", ran.error());
  cleanup::Complete();
  cleanup::Exit(0);
}
