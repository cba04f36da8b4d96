#pragma once

// For tests: a network namespace of the test's own, and a tool folder holding the uv stand-in of tools/uv and a data
// directory whose elements/wheels holds the wheels of this build, with the
// stand-in's environment dump switched on.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qanto::installer::testing {

namespace fs = std::filesystem;

// Moves this process (still single-threaded) into a network namespace of
// its own with loopback up, so that port 3003 is free whatever else runs.
inline bool EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// In a build with AddressSanitizer, has the element processes this test
// starts (plain interpreters loading the instrumented runner) preload the
// sanitizer's runtime with the options the build gives for them
// (cmake/qanto.cmake). This process read its own options at start.
inline void PreloadSanitizerForElements() {
#ifdef QANTO_ELEMENT_PRELOAD
  ::setenv("LD_PRELOAD", QANTO_ELEMENT_PRELOAD, 1);
  ::setenv("ASAN_OPTIONS", QANTO_ELEMENT_ASAN_OPTIONS, 1);
#endif
}


// One run of the stand-in: its arguments and its whole environment.
struct UvRun {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string Args() const {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k);
    return out;
  }
};

class StandInFolders {
 public:
  explicit StandInFolders(const std::string& name) {
    root_ = fs::temp_directory_path() / ("qanto-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(bin());
    fs::create_directories(wheels());
    fs::copy_file(QANTO_UV_STANDIN, bin() / "uv");
    ::chmod((bin() / "uv").c_str(), 0750);
    for (const auto& wheel : fs::directory_iterator(QANTO_WHEEL_DIR)) {
      if (wheel.path().extension() == ".whl") fs::copy_file(wheel.path(), wheels() / wheel.path().filename());
    }
    Switches({});
    // The Python set-up writes Poetry's settings; tests side by side each
    // keep theirs here rather than rewriting the user's one file together.
    ::setenv("POETRY_CONFIG_DIR", (root_ / "pypoetry").c_str(), 1);
  }
  ~StandInFolders() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root() const { return root_; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path data() const { return root_ / "data"; }
  fs::path wheels() const { return data() / "elements" / "wheels"; }

  // Sets the stand-in's switches; the environment dump is always on.
  void Switches(boost::json::object switches) {
    switches["env_dump"] = (root_ / "uv-runs.jsonl").string();
    std::ofstream(bin() / "uv-switches.json") << boost::json::serialize(switches);
  }

  // Every run of the stand-in so far, in order.
  std::vector<UvRun> Runs() const {
    std::vector<UvRun> runs;
    std::ifstream in(root_ / "uv-runs.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto doc = boost::json::parse(line).as_object();
      UvRun run;
      for (const auto& a : doc.at("argv").as_array()) run.argv.emplace_back(a.as_string());
      for (const auto& [k, v] : doc.at("env").as_object()) run.env[std::string(k)] = std::string(v.as_string());
      runs.push_back(std::move(run));
    }
    return runs;
  }
  // The runs whose arguments begin with `prefix`.
  std::vector<UvRun> RunsOf(const std::string& prefix) const {
    std::vector<UvRun> out;
    for (auto& r : Runs()) {
      if (r.Args().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  fs::path root_;
};

}  // namespace qanto::installer::testing
