/*
 * Parses and compares version texts and builds the record a node gives about itself. Split feeds
 * the dotted parts to ParsePart, and LessThan compares two Split results, so a malformed part
 * surfaces as an error and not as a false comparison. NewVersionInfo gathers build constants and
 * node data, and ReflectBody adds the caller's address when encoding them.
 */
#include "agent/internal/config/version.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "agent/internal/environment/build_values.h"

namespace qanto::config {
namespace {

// A decimal integer as the version parts are written: an optional sign and
// digits, within 64 bits.
Result<std::int64_t> ParsePart(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return Errorf(ErrorCode::kInvalid, "parsing \"{}\": invalid syntax", part); };
  if (digits.empty()) return syntax();
  // Checked by hand because from_chars would stop quietly at the first other character, reading
  // "3-rc1" as 3.
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Read as unsigned first, so that the lowest negative number fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // On overflow from_chars leaves magnitude at 0, so its error code is tested too. The limit is
  // one higher for negatives: -9223372036854775808 passes, 9223372036854775808 does not.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return Errorf(ErrorCode::kInvalid, "parsing \"{}\": value out of range", part);
  }
  // The lowest value is returned directly, since its magnitude has no positive int64 form to
  // negate.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

Result<SemverString::Parts> SemverString::Split() const {
  Parts parts;
  // ParsePart rejects an empty part, so the empty text must return before the loop.
  if (text_.empty()) return parts;
  std::int64_t* fields[] = {&parts.major, &parts.minor, &parts.patch};
  std::string_view rest = text_;
  for (std::int64_t* field : fields) {
    auto dot = rest.find('.');
    auto value = ParsePart(rest.substr(0, dot));
    if (!value) return value.error();
    *field = *value;
    // Without a further dot the remaining fields keep 0. After a trailing dot, as in "1.2.", the
    // next pass gets an empty part and fails.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

Result<bool> SemverString::LessThan(const SemverString& other) const {
  // When both texts are invalid, the error describes other.
  auto theirs = other.Split();
  if (!theirs) return theirs.error().Wrap("provided version is invalid");
  auto ours = Split();
  if (!ours) return ours.error().Wrap("provided version is invalid");
  if (ours->major != theirs->major) return ours->major < theirs->major;
  if (ours->minor != theirs->minor) return ours->minor < theirs->minor;
  return ours->patch < theirs->patch;
}

Result<void> JsonEncode(const SemverString& value, boost::json::value& out) {
  out = value.text();
  return Ok();
}

Result<void> JsonDecode(const boost::json::value& in, SemverString& value) {
  auto text = utils::json::FromValue<std::string>(in);
  if (!text) return text.error();
  value = SemverString(std::move(*text));
  return Ok();
}

Result<std::string> VersionInfo::ReflectBody(std::string_view remote_addr) const {
  VersionInfoWithReflect reflect{*this, std::string(remote_addr)};
  auto body = utils::json::Encode(reflect);
  if (!body) return body.error();
  *body += '\n';
  return body;
}

VersionInfo NewVersionInfo(const NodeInformation& node, std::string swarm_id) {
  VersionInfo info{
      .version = std::string(environment::Version),
      .commit = std::string(environment::Commit),
      .build_time = std::string(environment::BuildTime),
      .node_id = node.node_id,
      .swarm_id = std::move(swarm_id),
      .org_id = node.organization_id,
      .public_key = "",
  };
  // A missing key pair or a key that cannot be written as text leaves public_key empty; neither
  // fails the call.
  if (node.keypair) {
    if (auto key = node.keypair->PublicKeyToString()) info.public_key = std::move(*key);
  }
  return info;
}

}  // namespace qanto::config
