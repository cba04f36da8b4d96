#pragma once

// For tests: a fake of tests/fakes (see fake_server_testing.h) with its
// recorded requests and answer overrides (http_fake.py's control paths).

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::testing {

// A fake server program of tests/fakes, started on a free port.
class FakeServer {
 public:
  explicit FakeServer(const std::string& script, std::vector<std::string> args = {}, const char* scheme = "http")
      : process_(script, std::move(args)) {
    // A test certificate names localhost.
    base_url_ = std::string(scheme) + (scheme == std::string("https") ? "://localhost:" : "://127.0.0.1:") +
                std::to_string(process_.port());
  }

  const std::string& base_url() const { return base_url_; }
  int port() const { return process_.port(); }

  boost::json::array Requests() const {
    auto answer = http_.Do({"GET", base_url_ + "/__fake/requests", {}, std::nullopt});
    if (!answer) throw std::runtime_error(answer.error().message());
    return utils::json::Parse(answer->body)->as_array();
  }
  boost::json::object LastRequest() const {
    auto all = Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? boost::json::object() : all.back().as_object();
  }
  void Reset() const { http_.Do({"POST", base_url_ + "/__fake/reset", {}, std::string()}); }
  // Answers `path` with `status` and the JSON `body` (or raw text).
  void Respond(const std::string& method, const std::string& path, int status, boost::json::value body,
               bool raw = false, boost::json::object headers = {}) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"status", status},
                             {"body", body},     {"raw", raw},   {"headers", headers}};
    http_.Do({"POST", base_url_ + "/__fake/respond", {}, utils::json::Serialize(spec)});
  }

 private:
  FakeServerProcess process_;
  std::string base_url_;
  utils::httpclient::HttpClient http_;
};

}  // namespace qanto::api::testing
