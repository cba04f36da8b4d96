#pragma once

// The runner's settings record: what the agent hands the element at start
// in its environment (the element's key pair and the frame-rate logging
// switches) and, once the deployment begins, the addresses and public keys
// of the deployment's elements. One record per process, built lazily from
// the environment on first use and read by copy.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"

namespace qanto::runner::settings {

using StringMap = std::map<std::string, std::string>;

struct Settings {
  // ELEMENT_SERVER_KEYS as text; parsed by the element input server.
  std::string element_server_keys;
  bool show_fps_logs = false;
  // 0 means never log.
  std::uint64_t fps_log_frequency = 50;
  // Element key to the websocket address of its own server, plus "type".
  StringMap host_by_key;
  // Element key to its public key (base64), plus "type".
  StringMap pubkey_by_key;
};

constexpr std::uint64_t kDefaultFpsLogFrequency = 50;

// Reads one environment variable; nullopt when it is absent.
using Getenv = std::function<std::optional<std::string>(const char* name)>;

// A settings record read from the environment through `getenv`; fails when
// ELEMENT_SERVER_KEYS is absent or not UTF-8.
Result<Settings> read_settings(const Getenv& getenv);

// FPS_LOG_FREQUENCY: an unsigned decimal number with an optional leading
// "+" within 64 bits; absent, non-UTF-8 or invalid text gives 50.
std::uint64_t parse_fps_log_frequency(const std::optional<std::string>& text);

// A copy of the process's record. The first access builds it from the
// process environment; a failed build is final.
Result<Settings> get_global_settings();

// Replaces each given map whole; a map not given is left as it is.
Result<void> update_global_settings(std::optional<StringMap> host_by_key, std::optional<StringMap> pubkey_by_key);

}  // namespace qanto::runner::settings
