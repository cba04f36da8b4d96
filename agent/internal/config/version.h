#pragma once

// What a node answers on GET /version, and version texts with their order.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "agent/internal/config/node_info.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::config {

// A version text such as "1.2.3": parts separated by ".", read as major,
// minor and patch numbers. In JSON a plain string.
class SemverString {
 public:
  SemverString() = default;
  SemverString(std::string text) : text_(std::move(text)) {}  // NOLINT: a text is a version text
  SemverString(const char* text) : text_(text) {}             // NOLINT

  struct Parts {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    bool operator==(const Parts&) const = default;
  };

  // Major, minor and patch; missing parts are 0, parts after the third are
  // ignored, the empty text is 0.0.0. Each part used must be a decimal
  // integer (optional sign) within 64 bits.
  Result<Parts> Split() const;

  // The text, or "0.0.0" when it is empty; not normalised.
  std::string ToString() const { return text_.empty() ? "0.0.0" : text_; }

  // Whether this version is lower than `other`, numerically part by part.
  // Error: "provided version is invalid: <why>".
  Result<bool> LessThan(const SemverString& other) const;

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const SemverString&) const = default;

 private:
  std::string text_;
};

Result<void> JsonEncode(const SemverString& value, boost::json::value& out);
Result<void> JsonDecode(const boost::json::value& in, SemverString& value);
inline bool JsonIsEmpty(const SemverString& value) { return value.empty(); }

// Which build and which node answers.
struct VersionInfo {
  std::string version;
  std::string commit;
  std::string build_time;
  std::string node_id;
  std::string swarm_id;
  std::string org_id;
  std::string public_key;

  // The body of the /version answer: this record's keys followed by
  // "remoteAddr" (the caller as the server saw it, host:port), as JSON with
  // a final newline. The listener sends it with Content-Type
  // application/json and Cache-Control no-cache, status 200; when this
  // fails, status 500 with "Internal Server Error".
  Result<std::string> ReflectBody(std::string_view remote_addr) const;
};
QANTO_JSON_RECORD(VersionInfo, (),
                  (version, "version"),
                  (commit, "commit"),
                  (build_time, "buildTime"),
                  (node_id, "nodeId"),
                  (swarm_id, "swarmId"),
                  (org_id, "orgId"),
                  (public_key, "publicKey"))

// The /version answer: every key of VersionInfo at the same level, then the
// caller's address.
struct VersionInfoWithReflect : VersionInfo {
  std::string remote_addr;
};
QANTO_JSON_RECORD(VersionInfoWithReflect, (VersionInfo), (remote_addr, "remoteAddr"))

// The record of this build and node; the public key is empty when the node
// has none to show.
VersionInfo NewVersionInfo(const NodeInformation& node, std::string swarm_id);

}  // namespace qanto::config
