// cleanup-probe JOB...: starts the shutdown handling, registers one job per
// argument (in order) and waits for the shutdown. A job "name" returns at
// once, "name:hang" never returns, "name:sleep=<ms>" sleeps that long.
// "--request" runs a requested shutdown instead of waiting for a signal.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"

int main(int argc, char** argv) {
  using namespace qanto;
  auto done = cleanup::Start();
  bool request = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--request") {
      request = true;
      continue;
    }
    auto colon = arg.find(':');
    std::string label = arg.substr(0, colon);
    std::string kind = colon == std::string::npos ? "" : arg.substr(colon + 1);
    cleanup::Add(label, [label, kind] {
      log::Info("running job", {{"label", label}});
      if (kind == "hang") {
        std::promise<void>().get_future().wait();
      } else if (kind.starts_with("sleep=")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(kind.substr(6))));
      }
    });
  }
  log::Info("probe ready");
  if (request) cleanup::Shutdown();
  done.wait();
  log::Info("probe done");
  if (request) {
    // After a requested shutdown signals take their default action again.
    std::promise<void>().get_future().wait_for(std::chrono::seconds(30));
  }
  cleanup::Exit(0);
}
