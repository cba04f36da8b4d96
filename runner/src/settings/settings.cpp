/*
 * Turns environment variables into a settings record and keeps one such record for the process
 * behind a mutex. read_settings works through the lookup it is given and touches no shared state.
 * global() runs it once over the real environment, and both accessors go through global() before
 * they lock. Updates replace only the two maps, so the values read from the environment stay as
 * first read.
 */
#include "runner/src/settings/settings.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "runner/src/lib/text.h"

namespace qanto::runner::settings {
namespace {

// An absent variable and one that is not UTF-8 are read alike.
std::optional<std::string> utf8_or_none(std::optional<std::string> value) {
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

struct GlobalSettings {
  std::mutex mu;
  Settings settings;
};

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Built once; the record lives until the process ends.
Result<GlobalSettings*> global() {
  // Concurrent first callers wait for this initializer, so they all get the same pointer or the
  // same error.
  static const Result<GlobalSettings*> instance = []() -> Result<GlobalSettings*> {
    auto settings = read_settings(process_getenv);
    if (!settings) return settings.error();
    auto* g = new GlobalSettings;
    g->settings = std::move(*settings);
    return g;
  }();
  return instance;
}

}  // namespace

std::uint64_t parse_fps_log_frequency(const std::optional<std::string>& text) {
  auto value = utf8_or_none(text);
  if (!value) return kDefaultFpsLogFrequency;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultFpsLogFrequency;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultFpsLogFrequency;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, a next digit of 5 just fits, while 6 lowers the bound to
    // 1844674407370955160 and gives the default.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefaultFpsLogFrequency;
    n = n * 10 + d;
  }
  return n;
}

Result<Settings> read_settings(const Getenv& getenv) {
  Settings s;
  auto keys = getenv("ELEMENT_SERVER_KEYS");
  if (!keys) return Error::New("ELEMENT_SERVER_KEYS environment variable not set: environment variable not found");
  if (!is_valid_utf8(*keys)) {
    return Error::New("ELEMENT_SERVER_KEYS environment variable not set: environment variable was not valid unicode");
  }
  s.element_server_keys = std::move(*keys);
  // An absent or non-UTF-8 value becomes nullopt, which never equals "true", so logging stays off.
  s.show_fps_logs = utf8_or_none(getenv("SHOW_FPS_LOGS")) == std::optional<std::string>("true");
  s.fps_log_frequency = parse_fps_log_frequency(getenv("FPS_LOG_FREQUENCY"));
  return s;
}

Result<Settings> get_global_settings() {
  auto g = global();
  if (!g) return g.error();
  std::lock_guard lock((*g)->mu);
  // The copy is made before the lock is released, so an update can't change the maps midway.
  return (*g)->settings;
}

Result<void> update_global_settings(std::optional<StringMap> host_by_key, std::optional<StringMap> pubkey_by_key) {
  auto g = global();
  if (!g) return g.error();
  std::lock_guard lock((*g)->mu);
  if (host_by_key) (*g)->settings.host_by_key = std::move(*host_by_key);
  if (pubkey_by_key) (*g)->settings.pubkey_by_key = std::move(*pubkey_by_key);
  return Ok();
}

}  // namespace qanto::runner::settings
