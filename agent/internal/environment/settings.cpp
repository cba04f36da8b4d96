/*
 * Turns environment variables into typed settings, each read once through a Lookup, so tests can
 * supply their own variables. Flags compare the value with a few words, strings are taken as they
 * stand, and numbers and lists are parsed as JSON. A value that does not parse is logged and the
 * fallback stays, so a bad variable does not stop the program. Current builds the process-wide
 * instance on first use.
 */
#include "agent/internal/environment/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/json.hpp>

#include "agent/internal/core/log.h"

namespace qanto::environment {
namespace json = boost::json;
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

Result<json::value> ParseJson(const std::string& text) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 8;
  // The error code overload reports malformed text without throwing. Nesting deeper than 8 levels
  // is an error too.
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return Error::New(ec.message());
  return v;
}

// Declared without a general body: a new setting type needs its own specialisation here and an
// explicit instantiation of JsonSetting below.
template <typename T>
Result<T> Decode(const std::string& text);

template <>
Result<std::int64_t> Decode(const std::string& text) {
  auto v = ParseJson(text);
  if (!v) return v.error();
  // Only whole numbers pass: "3001" is accepted, while "3001.0" is parsed as a double and refused
  // rather than rounded. 9223372036854775808, one past the int64 maximum, arrives as uint64 and is
  // reported as an overflow.
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return Error::New("json: number " + text + " overflows int64");
  if (v->is_double()) return Error::New("json: cannot unmarshal number " + Trim(text) + " into int64");
  return Error::New(fmt::format("json: cannot unmarshal {} into int64", json::to_string(v->kind())));
}

template <>
Result<double> Decode(const std::string& text) {
  auto v = ParseJson(text);
  if (!v) return v.error();
  // Whole numbers are accepted as well, so "1" gives 1.0.
  if (v->is_number()) return v->to_number<double>();
  return Error::New(fmt::format("json: cannot unmarshal {} into float64", json::to_string(v->kind())));
}

// The value must be a JSON array such as ["a","b"]; a plain a,b is not JSON and fails. One item
// that is not a string rejects the whole list.
template <>
Result<std::vector<std::string>> Decode(const std::string& text) {
  auto v = ParseJson(text);
  if (!v) return v.error();
  if (!v->is_array()) return Error::New(fmt::format("json: cannot unmarshal {} into []string", json::to_string(v->kind())));
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) {
      return Error::New(fmt::format("json: cannot unmarshal {} into string", json::to_string(item.kind())));
    }
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace

Lookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied, because a later change to the environment may invalidate the pointer from getenv.
    return std::string(v);
  };
}

// Case and surrounding spaces don't matter, so " Yes " counts as on. Everything outside the list,
// such as "y", "2" or an empty value, is off.
bool IsFlagWord(const std::string& value) {
  std::string v = Trim(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "true" || v == "1" || v == "yes" || v == "on" || v == "enabled";
}

// The fallback applies only when the variable is absent; a value that is set but not recognised
// reads as off. Negation comes last and covers the fallback too: a "disable" variable with
// fallback false gives an enabled setting when absent, and a disabled one when set to "true".
EnabledSetting::EnabledSetting(const Lookup& lookup, const std::string& name, bool fallback, bool negate) {
  auto value = lookup(name);
  bool on = value ? IsFlagWord(*value) : fallback;
  if (negate) on = !on;
  enabled_ = initial_value_ = on;
}

template <typename T>
JsonSetting<T>::JsonSetting(const Lookup& lookup, const std::string& name, T fallback) : value_(std::move(fallback)) {
  if (auto text = lookup(name)) {
    // Strings skip JSON, so they need no quotes, and a variable set to nothing replaces the
    // fallback with an empty string. For the other types an empty value fails to parse and the
    // fallback stays.
    if constexpr (std::is_same_v<T, std::string>) {
      value_ = *text;
    } else {
      auto decoded = Decode<T>(*text);
      if (decoded) {
        value_ = std::move(*decoded);
      } else {
        log::Error("failed to parse setting", {{"key", name}, {"value", *text}, {"error", decoded.error()}});
      }
    }
  }
  // Taken after parsing, so the initial value is the one in effect at start, not always the
  // fallback.
  initial_value_ = value_;
}

// The constructor template is defined in this source file, so other files can link only against
// the types instantiated here.
template class JsonSetting<std::string>;
template class JsonSetting<std::int64_t>;
template class JsonSetting<double>;
template class JsonSetting<std::vector<std::string>>;

// Settings with a "DISABLE" variable pass negate as true, so they are on by default. The default
// allowed origin is built from Port, giving localhost with 3001, or with 4000 if the port variable
// says 4000. Members are initialised in the order of their declaration, so Port must be declared
// before CORSAllowedOrigins.
Settings::Settings(const Lookup& env)
    : VistrelVerboseInstall(env, "QANTO_RUNTIME_VISTREL_VERBOSE_INSTALL", false, false),
      VistrelVersion(env, "QANTO_RUNTIME_VISTREL_VERSION", ""),
      FilesystemWatchInterval(env, "USE_WATCH_FILESYSTEM_INTERVAL", false, false),
      RegistryAddress(env, "QANTO_RUNTIME_REGISTRY_ADDRESS", kStagingRegistryAddress),
      Hostname(env, "QANTO_RUNTIME_HOST", ""),
      Port(env, "QANTO_RUNTIME_PORT", 3001),
      MQTTPort(env, "QANTO_RUNTIME_MQTT_PORT", 1883),
      MQTTWSPort(env, "QANTO_RUNTIME_MQTT_WS_PORT", 1882),
      PreviewPorts(env, "QANTO_RUNTIME_PREVIEW_PORTS", 10501),
      ElementPorts(env, "QANTO_RUNTIME_ELEMENT_PORTS", 20106),
      BinDir(env, "QANTO_RUNTIME_BINDIR", ""),
      CORSAllowedOrigins(env, "QANTO_RUNTIME_CORSALLOWEDORIGINS",
                         std::vector<std::string>{fmt::format("http://localhost:{}", Port.Get())}),
      ElementsFolder(env, "QANTO_ELEMENTS_FOLDER", ""),
      PostSetup(env, "QANTO_RUNTIME_DISABLE_POST_SETUP", false, true),
      PythonInstall(env, "QANTO_DISABLE_PYTHON_INSTALL", false, true),
      RegistrySync(env, "QANTO_RUNTIME_DISABLE_REGISTRY_SYNC", false, true),
      RuntimeDataDir(env, "QANTO_RUNTIME_DATADIR", ""),
      RuntimeLogLevel(env, "QANTO_RUNTIME_LOG_LEVEL", "info"),
      SetupFolder(env, "QANTO_SETUP_FOLDER", "./setup"),
      ShowFPSLogs(env, "QANTO_RUNTIME_RUNNER_SHOW_FPS_LOGS", false, false),
      FPSLogFreq(env, "QANTO_RUNTIME_RUNNER_FPS_LOG_FREQUENCY", 50),
      Sentry(env, "QANTO_RUNTIME_SENTRY_ENABLED", false, false),
      // Error reporting is off unless a DSN is given.
      SentryDSN(env, "QANTO_RUNTIME_SENTRY_DSN", ""),
      SentryTracing(env, "QANTO_RUNTIME_SENTRY_ENABLE_TRACING", false, false),
      SentryTracingSampleRate(env, "QANTO_RUNTIME_SENTRY_TRACING_SAMPLE_RATE", 0.01),
      WorkerAutoApprove(env, kWorkerAutoApproveVariable, false, false),
      ConnectionAutoApprove(env, kConnectionAutoApproveVariable, false, false),
      UVReleaseURL(env, "QANTO_RUNTIME_UV_RELEASE_URL", "https://github.com/astral-sh/uv/releases/download"),
      UVReleaseSHA256(env, "QANTO_RUNTIME_UV_RELEASE_SHA256", ""),
      PypiIndexAddress(env, "QANTO_RUNTIME_PYPI_INDEX_ADDRESS", "https://pypi.org"),
      PypiFilesAddress(env, "QANTO_RUNTIME_PYPI_FILES_ADDRESS", "https://files.pythonhosted.org"),
      PackageRegistryAddress(env, "QANTO_RUNTIME_PACKAGE_REGISTRY_ADDRESS", "https://packages.qanto.dev/pypi/"),
      VistrelIndexAddress(env, "QANTO_RUNTIME_VISTREL_INDEX_ADDRESS", "https://packages.qanto.dev/vistrel/simple/"),
      MinicondaAddress(env, "QANTO_RUNTIME_MINICONDA_ADDRESS", "https://repo.anaconda.com/miniconda"),
      MinicondaSHA256(env, "QANTO_RUNTIME_MINICONDA_SHA256", ""),
      IdentityProviderAddress(env, "QANTO_RUNTIME_IDENTITY_PROVIDER_ADDRESS", kIdentityProviderAddress),
      IdentityProviderStagingAddress(env, "QANTO_RUNTIME_IDENTITY_PROVIDER_STAGING_ADDRESS",
                                     kIdentityProviderStagingAddress),
      ElementRuntime(env, "QANTO_RUNTIME_DISABLE_ELEMENT_RUNTIME", false, true) {}

const Settings& Current() {
  // Built on the first call, which the language makes safe across threads; later changes to the
  // environment are not seen. Nothing the constructor runs, logging included, may call Current,
  // since re-entering this initialisation is undefined.
  static const Settings settings(ProcessEnvironment());
  return settings;
}

}  // namespace qanto::environment
