#pragma once

// For tests: the loopback fake peer of tests/fakes/storage_peer.py, started
// as a child process, with helpers for its control paths.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/internal/api/http_client.h"
#include "agent/internal/config/base64.h"

extern char** environ;

namespace qanto::storage::testing {

// The fake's default fetch answer: the bytes 0..255 repeated to 128 KiB.
inline std::string FetchBody() {
  std::string body;
  for (int i = 0; i < 512; ++i) {
    for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  }
  return body;
}

class FakePeer {
 public:
  FakePeer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(QANTO_SOURCE_DIR) + "/tests/fakes/storage_peer.py";
    std::vector<char*> argv{const_cast<char*>(QANTO_PYTHON), script.data(), nullptr};
    if (posix_spawn(&pid_, QANTO_PYTHON, &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the fake peer");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* stdout_file = ::fdopen(out[0], "r");
    char line[64] = {};
    if (std::fgets(line, sizeof line, stdout_file) == nullptr || std::sscanf(line, "PORT %d", &port_) != 1) {
      throw std::runtime_error("the fake peer did not start");
    }
    std::fclose(stdout_file);
  }
  ~FakePeer() {
    ::close(stdin_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) < 0) ::kill(pid_, SIGKILL);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // The requests received so far (without the control requests).
  boost::json::array Requests() const { return Control("GET", "/__fake/requests", "").as_array(); }
  // Those of one path.
  std::vector<boost::json::object> RequestsTo(std::string_view path) const {
    std::vector<boost::json::object> out;
    for (auto& r : Requests()) {
      if (r.at("path").as_string() == path) out.push_back(r.as_object());
    }
    return out;
  }
  void Respond(std::string_view method, std::string_view path, int status, const boost::json::value& body) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"status", status}, {"body", body}};
    Control("POST", "/__fake/respond", boost::json::serialize(spec));
  }
  void RespondRaw(std::string_view method, std::string_view path, int status, std::string_view text) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"status", status}, {"body", text}, {"raw", true}};
    Control("POST", "/__fake/respond", boost::json::serialize(spec));
  }
  void RespondBytes(std::string_view method, std::string_view path, int status, std::string_view bytes) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"status", status}, {"b64", config::Base64Encode(bytes)}};
    Control("POST", "/__fake/respond", boost::json::serialize(spec));
  }
  // Announces the whole body, sends `bytes` of it and drops the connection.
  void Cut(std::string_view method, std::string_view path, int bytes) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"cut", bytes}};
    Control("POST", "/__fake/fault", boost::json::serialize(spec));
  }
  // Never answers.
  void Hang(std::string_view method, std::string_view path) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"hang", true}};
    Control("POST", "/__fake/fault", boost::json::serialize(spec));
  }

 private:
  boost::json::value Control(std::string method, std::string_view path, std::string body) const {
    api::HttpRequest request;
    request.method = std::move(method);
    request.url = Base() + std::string(path);
    if (!body.empty()) request.body = std::move(body);
    auto response = http_.Do(request);
    if (!response || response->status != 200) throw std::runtime_error("fake peer control failed");
    return boost::json::parse(response->body);
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
  api::HttpClient http_;
};

}  // namespace qanto::storage::testing
