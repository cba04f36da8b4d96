#pragma once

// The agent's settings, read from the environment once at start and only
// read afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qanto::environment {

// Looks a variable up; nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
Lookup ProcessEnvironment();

// True for "true", "1", "yes", "on" and "enabled", in any case, blanks at
// both ends ignored.
bool IsFlagWord(const std::string& value);

// An on/off setting. Settings whose variable holds "DISABLE" are negated:
// they read on unless their variable switches the behaviour off.
class EnabledSetting {
 public:
  EnabledSetting(const Lookup& lookup, const std::string& name, bool fallback, bool negate);
  bool IsEnabled() const { return enabled_; }
  bool IsDisabled() const { return !enabled_; }
  std::string ToString() const { return enabled_ ? "true" : "false"; }

 private:
  bool enabled_;
  bool initial_value_;
};

// A value setting. Text takes the variable verbatim; other kinds decode the
// variable as JSON and keep the default (logging "failed to parse setting")
// when that fails.
template <typename T>
class JsonSetting {
 public:
  JsonSetting(const Lookup& lookup, const std::string& name, T fallback);
  const T& Get() const { return value_; }
  void Override(T value) { value_ = std::move(value); }
  void Reset() { value_ = initial_value_; }

 private:
  T value_;
  T initial_value_;
};

extern template class JsonSetting<std::string>;
extern template class JsonSetting<std::int64_t>;
extern template class JsonSetting<double>;
extern template class JsonSetting<std::vector<std::string>>;

// Every setting, in load order (the default of CORSAllowedOrigins is built
// from Port).
struct Settings {
  explicit Settings(const Lookup& lookup);

  EnabledSetting VistrelVerboseInstall;
  JsonSetting<std::string> VistrelVersion;
  EnabledSetting FilesystemWatchInterval;
  JsonSetting<std::string> RegistryAddress;
  JsonSetting<std::string> Hostname;
  JsonSetting<std::int64_t> Port;
  JsonSetting<std::int64_t> MQTTPort;
  JsonSetting<std::int64_t> MQTTWSPort;
  JsonSetting<std::int64_t> PreviewPorts;
  JsonSetting<std::int64_t> ElementPorts;
  JsonSetting<std::string> BinDir;
  JsonSetting<std::vector<std::string>> CORSAllowedOrigins;
  JsonSetting<std::string> ElementsFolder;
  EnabledSetting PostSetup;
  EnabledSetting PythonInstall;
  EnabledSetting RegistrySync;
  JsonSetting<std::string> RuntimeDataDir;
  JsonSetting<std::string> RuntimeLogLevel;
  JsonSetting<std::string> SetupFolder;
  EnabledSetting ShowFPSLogs;
  JsonSetting<std::int64_t> FPSLogFreq;
  EnabledSetting Sentry;
  JsonSetting<std::string> SentryDSN;
  EnabledSetting SentryTracing;
  JsonSetting<double> SentryTracingSampleRate;
  EnabledSetting WorkerAutoApprove;
  EnabledSetting ConnectionAutoApprove;
  // Where the uv release is downloaded from, and the SHA-256 its archive
  // must have before anything in it runs.
  JsonSetting<std::string> UVReleaseURL;
  JsonSetting<std::string> UVReleaseSHA256;
  // The upstreams of the local package proxy: the public Python package
  // index, its file host, and the maker's package registry (with the base
  // path of its project, ending in "/").
  JsonSetting<std::string> PypiIndexAddress;
  JsonSetting<std::string> PypiFilesAddress;
  JsonSetting<std::string> PackageRegistryAddress;
  // The maker's package index of the web front-end (its simple index; the
  // front-end's other index is PackageRegistryAddress followed by
  // "simple").
  JsonSetting<std::string> VistrelIndexAddress;
  // Where the Miniconda installer is downloaded from (the legacy Python
  // set-up with the UV flag off), and the SHA-256 it must have before it
  // runs.
  JsonSetting<std::string> MinicondaAddress;
  JsonSetting<std::string> MinicondaSHA256;
  // The identity providers' base addresses: the production one serves
  // "prod" builds, the staging one every other build. Their key sets are
  // at "/.well-known/jwks.json".
  JsonSetting<std::string> IdentityProviderAddress;
  JsonSetting<std::string> IdentityProviderStagingAddress;
  // Test builds only: off leaves the element runtime out of the start, so
  // that a test can play the swarm's manager itself.
  EnabledSetting ElementRuntime;
};

// The staging element registry, the default of RegistryAddress.
inline constexpr const char* kStagingRegistryAddress = "https://registry-staging.qanto.dev";

// The variables of the two auto-approval settings. Their names are crossed
// (worker pre-registration reads the CONNECTION variable, agent connections
// the NODE one) and stay so: operators rely on them.
inline constexpr const char* kWorkerAutoApproveVariable = "QANTO_RUNTIME_CONNECTION_AUTO_APPROVE";
inline constexpr const char* kConnectionAutoApproveVariable = "QANTO_RUNTIME_NODE_AUTO_APPROVE";

// The identity providers, the defaults of the two settings above.
inline constexpr const char* kIdentityProviderAddress = "https://auth.qanto.dev";
inline constexpr const char* kIdentityProviderStagingAddress = "https://auth-staging.qanto.dev";

// The process's settings, read from the environment on the first call.
const Settings& Current();

}  // namespace qanto::environment
