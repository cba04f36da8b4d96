/*
 * Keeps the process-wide list of log handlers and sends records to it, and holds the text
 * formatting that handlers share. Write loads the current list, builds one record and offers it to
 * the handlers whose level it reaches; SetDefault swaps in a whole new list. Until then the list
 * holds one handler that prints plain lines to standard error.
 */
#include "agent/internal/core/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qanto::log {
namespace {

class StderrHandler : public Handler {
 public:
  explicit StderrHandler(Level level) : level_(level) {}
  bool Enabled(Level level) const override { return level >= level_; }
  void Handle(const Record& record) override {
    std::time_t t = std::chrono::system_clock::to_time_t(record.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = fmt::format("{} {} {}{}\n", when, LevelName(record.level), record.message,
                                   FormatAttrs(record.attrs));
    // The line is built before the lock is taken, so threads wait only for the write itself, and
    // lines from different threads do not mix.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  Level level_;
  std::mutex mutex_;
};

struct Handlers {
  std::vector<std::shared_ptr<Handler>> list;
};

// Made on first use, so logging works even during static initialisation. Readers hold a shared
// pointer to an immutable list, so a swap never changes a list that is being walked, and replaced
// handlers live until their last user lets go.
std::atomic<std::shared_ptr<const Handlers>>& Current() {
  static std::atomic<std::shared_ptr<const Handlers>> current{
      std::make_shared<const Handlers>(Handlers{{NewStderrHandler()}})};
  return current;
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  // Read as unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values below the
  // blank.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string QuoteIfNeeded(std::string_view value) {
  if (!NeedsQuote(value)) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control characters without a short escape become two hex digits: byte 0x1b is written as
        // \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatAttrs(const Attrs& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    // The leading blank lets callers append the result straight to a message; no attributes give
    // an empty string.
    out += ' ';
    out += a.key();
    out += '=';
    out += a.is_text() ? QuoteIfNeeded(a.value()) : a.value();
  }
  return out;
}

std::shared_ptr<Handler> NewStderrHandler(Level level) { return std::make_shared<StderrHandler>(level); }

void SetDefault(std::vector<std::shared_ptr<Handler>> handlers) {
  Current().store(std::make_shared<const Handlers>(Handlers{std::move(handlers)}));
}

void Flush() {
  auto handlers = Current().load();
  for (const auto& h : handlers->list) h->Flush();
}

void Write(Level level, std::string_view message, const Attrs& attrs) {
  auto handlers = Current().load();
  // The record borrows message and attrs, so a handler that keeps it must copy them, and one time
  // stamp serves all handlers.
  Record record{std::chrono::system_clock::now(), level, message, attrs};
  for (const auto& h : handlers->list) {
    if (h->Enabled(level)) h->Handle(record);
  }
}

}  // namespace qanto::log
