#pragma once

// Structured logging: a constant message plus key=value attributes, sent to
// the process-wide logger. Until `SetDefault` installs the configured
// handlers, records go to standard error as plain lines.

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace qanto::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Upper-case level name: "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One key=value attribute. The value is kept as text; `quote_` tells the
// text handlers whether it is a string (quoted when needed) or a number or
// boolean (never quoted).
class Attr {
 public:
  Attr(std::string key, std::string_view value) : key_(std::move(key)), value_(value) {}
  Attr(std::string key, const std::string& value) : key_(std::move(key)), value_(value) {}
  Attr(std::string key, const char* value) : key_(std::move(key)), value_(value) {}
  Attr(std::string key, const Error& error) : key_(std::move(key)), value_(error.message()) {}
  Attr(std::string key, bool value) : key_(std::move(key)), value_(value ? "true" : "false"), text_(false) {}
  template <typename T>
    requires std::integral<T> || std::floating_point<T>
  Attr(std::string key, T value) : key_(std::move(key)), value_(fmt::format("{}", value)), text_(false) {}

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  bool is_text() const { return text_; }

 private:
  std::string key_;
  std::string value_;
  bool text_ = true;
};

using Attrs = std::vector<Attr>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  const Attrs& attrs;
};

// A destination for records. Handlers must be safe to call from any thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
  virtual void Flush() {}
};

// Installs the process-wide handlers; each record goes to every handler whose
// level it reaches, in the order given.
void SetDefault(std::vector<std::shared_ptr<Handler>> handlers);

// The handler used before `SetDefault`: plain "2006/01/02 15:04:05 LEVEL msg
// key=value" lines on standard error at info level.
std::shared_ptr<Handler> NewStderrHandler(Level level = Level::kInfo);

// Flushes every installed handler; called before the process ends.
void Flush();

void Write(Level level, std::string_view message, const Attrs& attrs);

inline void Debug(std::string_view message, const Attrs& attrs = {}) { Write(Level::kDebug, message, attrs); }
inline void Info(std::string_view message, const Attrs& attrs = {}) { Write(Level::kInfo, message, attrs); }
inline void Warn(std::string_view message, const Attrs& attrs = {}) { Write(Level::kWarn, message, attrs); }
inline void Error(std::string_view message, const Attrs& attrs = {}) { Write(Level::kError, message, attrs); }

// The attributes formatted as " key=value key2=value2", values quoted as the
// text handlers quote them.
std::string FormatAttrs(const Attrs& attrs);
// A value as a text handler writes it: bare when it is safe, else quoted
// with Go-style escapes.
std::string QuoteIfNeeded(std::string_view value);

}  // namespace qanto::log
