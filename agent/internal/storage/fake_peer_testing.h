/*
 * Lets a test script an HTTP peer and read back what it was sent. The helpers describe a reply or
 * a fault as a JSON object and pass it through one private control call, replies and faults going
 * to separate control paths. They return after the peer has confirmed, so a script set before the
 * client's call is in place when that call arrives. A control call that fails throws, which stops
 * the test at that point.
 */
#pragma once

// For tests: the loopback fake peer of tests/fakes/storage_peer.py, started
// as a child process, with helpers for its control paths.

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/config/base64.h"
#include "agent/internal/utils/httpclient/http_client.h"

namespace qanto::storage::testing {

// The fake's default fetch answer: the bytes 0..255 repeated to 128 KiB.
inline std::string FetchBody() {
  std::string body;
  for (int i = 0; i < 512; ++i) {
    // 512 rounds of 256 bytes give 131072. The values include NUL and bytes above 127, so the body
    // must be handled by length, not as text.
    for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  }
  return body;
}

class FakePeer {
 public:
  FakePeer() : process_("storage_peer.py") {}
  // The object owns its child process, so it cannot be copied.
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return process_.port(); }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", process_.port()); }

  // The requests received so far (without the control requests).
  boost::json::array Requests() const { return Control("GET", "/__fake/requests", "").as_array(); }
  // Those of one path.
  std::vector<boost::json::object> RequestsTo(std::string_view path) const {
    std::vector<boost::json::object> out;
    // Requests() asks the peer anew on every call; the loop runs over that one snapshot.
    for (auto& r : Requests()) {
      if (r.at("path").as_string() == path) out.push_back(r.as_object());
    }
    return out;
  }
  void Respond(std::string_view method, std::string_view path, int status, const boost::json::value& body) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"status", status}, {"body", body}};
    Control("POST", "/__fake/respond", boost::json::serialize(spec));
  }
  // The "raw" flag keeps the text from being encoded as a JSON string, which lets a test send a
  // body that does not parse.
  void RespondRaw(std::string_view method, std::string_view path, int status, std::string_view text) const {
    boost::json::object spec{{"method", method}, {"path", path}, {"status", status}, {"body", text}, {"raw", true}};
    Control("POST", "/__fake/respond", boost::json::serialize(spec));
  }
  void RespondBytes(std::string_view method, std::string_view path, int status, std::string_view bytes) const {
    // Base64 is needed because a JSON string holds text and cannot carry arbitrary bytes.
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
    utils::httpclient::HttpRequest request;
    request.method = std::move(method);
    request.url = Base() + std::string(path);
    if (!body.empty()) request.body = std::move(body);
    auto response = http_.Do(request);
    // A transport failure and a status other than 200 are treated alike. The parse below throws
    // too, so the peer has to answer scripting requests with JSON as well.
    if (!response || response->status != 200) throw std::runtime_error("fake peer control failed");
    return boost::json::parse(response->body);
  }

  api::testing::FakeServerProcess process_;
  utils::httpclient::HttpClient http_;
};

}  // namespace qanto::storage::testing
