#pragma once

// For tests of the element host: an installer double that can hold an
// install until it is let go (or the deployment is cancelled), a peer file
// store that provides nothing, installed element folders whose "python3" is a shell
// script acting out one behaviour, and a wait for a condition.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/installer/installer.h"
#include "agent/internal/storage/agent_testing.h"

namespace qanto::runtime::runner::testing {

class FakeInstaller : public installer::InstallerRunner {
 public:
  Result<installer::InstallState> CheckInstallState(const std::string& package_variant_id,
                                                    const std::string&) override {
    std::lock_guard lock(mutex_);
    checked_.push_back(package_variant_id);
    return installer::InstallState{true, package_present};
  }
  // Waits while `hold` is set, until `Release` or the context's end.
  Result<std::string> InstallPackage(const Context& ctx, const std::string& variant_id) override {
    std::unique_lock lock(mutex_);
    installs_.push_back(variant_id);
    changed_.notify_all();
    while (hold && !ctx.Done()) {
      lock.unlock();
      ctx.WaitFor(std::chrono::milliseconds(20));
      lock.lock();
    }
    if (ctx.Done()) return Error::New("context canceled");
    return variant_id;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold = false;
  }
  std::vector<std::string> Installs() {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  std::vector<std::string> Checked() {
    std::lock_guard lock(mutex_);
    return checked_;
  }

  bool package_present = true;
  bool hold = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> installs_;
  std::vector<std::string> checked_;
};

class FakeStorage : public storage::NullStorageAgent {
 public:
  Result<void> AddArtifact(const std::string& id) override {
    std::lock_guard lock(mutex_);
    artifacts_added.push_back(id);
    return Ok();
  }

  std::vector<std::string> Added() {
    std::lock_guard lock(mutex_);
    return artifacts_added;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> artifacts_added;
};

// The script every installed test element runs as its "python3"; the
// publish name ($3) picks the behaviour, $ELEMENT_TEST_OUT receives what
// it saw.
inline constexpr const char* kElementScript = R"(#!/bin/sh
out="$ELEMENT_TEST_OUT/$ELEMENT_KEY"
mkdir -p "$out"
pwd > "$out/pwd"
case "$3" in
  dump)
    env > "$out/env"
    cp "$CONFIG_PATH" "$out/config"
    stat -c %a "$CONFIG_PATH" > "$out/mode"
    ;;
  raise)
    exec /usr/bin/python3 -c 'raise ValueError("boom at import")'
    ;;
  obey)
    exec sleep 30
    ;;
  trap)
    trap '' TERM
    sleep 30
    ;;
  fork)
    sleep 300 &
    echo $! > "$out/child"
    wait
    ;;
  artifact)
    ls artifact > "$out/artifact"
    ;;
  train)
    mkdir -p artifact
    echo '{"name":"m"}' > artifact/metadata.json
    echo weights > artifact/model.bin
    sleep 30
    ;;
esac
)";

// Installs a variant folder with its publish file and, unless `venv_of` is
// given (a child element using its parent's), a .venv whose python3 is the
// script.
inline void InstallVariant(const std::filesystem::path& data_dir, const std::string& variant_id,
                           const std::string& publish_json, bool with_venv = true) {
  auto dir = data_dir / "elements" / "elements" / variant_id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "publish.json") << publish_json;
  if (!with_venv) return;
  std::filesystem::create_directories(dir / ".venv" / "bin");
  auto python = dir / ".venv" / "bin" / "python3";
  std::ofstream(python) << kElementScript;
  ::chmod(python.c_str(), 0755);
}

// Waits at most 10 s for the condition, checking every 10 ms.
inline bool Eventually(const std::function<bool()>& condition) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace qanto::runtime::runner::testing
