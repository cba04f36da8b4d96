#include <clocale>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/setup/setup.h"
#include "agent/internal/startup/agent.h"

int main(int argc, char** argv) {
  qanto::setup::RestoreProcessName();
  std::setlocale(LC_ALL, "C.UTF-8");
  // Settings and flags are read once, before anything else runs.
  qanto::environment::Current();
  qanto::feature::Flags();
  qanto::startup::MustCreateAgent(argc, argv);
  qanto::cleanup::Exit(0);
}
