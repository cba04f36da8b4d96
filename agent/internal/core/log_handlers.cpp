/*
 * Connects the log handlers to spdlog sinks without going through an spdlog logger. SinkHandler
 * turns a record into one payload string and passes it to its sink, whose pattern formatter adds
 * the time and level through the custom flags defined here. The two factory functions differ in
 * their pattern, in whether the message is quoted, and in who supplies the sink.
 */
#include "agent/internal/core/log_handlers.h"

#include <ctime>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace qanto::log {
namespace {

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The way back from ToSpd, used when the level name is printed. The four levels survive the round
// trip, so a warning still prints as WARN, and spdlog's additional levels fold into the nearest
// one or into info.
Level FromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::kError;
    default:
      return Level::kInfo;
  }
}

// The record's local time. spdlog fills the tm it passes only for its own
// time flags, so ours compute it.
std::tm LocalTime(const spdlog::details::log_msg& msg) {
  std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "%N": the level as DEBUG, INFO, WARN or ERROR.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = LevelName(FromSpd(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// "%K": "Jan 31 09:05:07.123" (day padded with a blank).
class ConsoleTimeFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::tm tm = LocalTime(msg);
    char buf[32];
    std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
    // The remainder keeps only the part within the second: 1500123 ms since the epoch gives 123,
    // padded to three digits so that 7 prints as 007.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    fmt::format_to(std::back_inserter(dest), "{}.{:03d}", buf, ms);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ConsoleTimeFlag>(); }
};

// "%R": RFC 3339 local time with milliseconds, as in 2025-01-31T09:05:07.123+01:00.
class FileTimeFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::tm tm = LocalTime(msg);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    // Seconds east of UTC. For example 19800 prints as +05:30, and -12600 as -03:30: the sign is
    // taken off first so that the division and remainder work on a positive number.
    long off = tm.tm_gmtoff;
    if (off == 0) {
      fmt::format_to(std::back_inserter(dest), "{}.{:03d}Z", buf, ms);
    } else {
      char sign = off < 0 ? '-' : '+';
      off = off < 0 ? -off : off;
      fmt::format_to(std::back_inserter(dest), "{}.{:03d}{}{:02d}:{:02d}", buf, ms, sign, off / 3600, (off % 3600) / 60);
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<FileTimeFlag>(); }
};

std::unique_ptr<spdlog::formatter> MakeFormatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flags must be registered before set_pattern, which compiles the pattern and looks them up
  // at that point.
  f->add_flag<LevelFlag>('N').add_flag<ConsoleTimeFlag>('K').add_flag<FileTimeFlag>('R').set_pattern(pattern);
  return f;
}

// Filters by its own level and then calls the sink directly. Locking is left to the sink, since
// the handler's own members do not change after construction.
class SinkHandler : public Handler {
 public:
  SinkHandler(std::shared_ptr<spdlog::sinks::sink> sink, Level level, bool quote_message)
      : sink_(std::move(sink)), level_(level), quote_message_(quote_message) {}

  bool Enabled(Level level) const override { return level >= level_; }

  void Handle(const Record& record) override {
    std::string payload = quote_message_ ? "msg=" + QuoteIfNeeded(record.message) : std::string(record.message);
    payload += FormatAttrs(record.attrs);
    // The message only views payload, so the string must stay alive until log returns.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", ToSpd(record.level), payload);
    // Replaces the time spdlog put in when the message was built, so the handlers that receive
    // this record all print the same moment.
    msg.time = record.time;
    sink_->log(msg);
    // Errors are pushed out at once in case the process ends soon after; lower levels wait for a
    // Flush. With a RotatingFileSink this means an fsync per error.
    if (record.level >= Level::kError) sink_->flush();
  }

  void Flush() override { sink_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
  Level level_;
  bool quote_message_;
};

}  // namespace

std::shared_ptr<Handler> NewConsoleHandler(Level level, bool color) {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      color ? spdlog::color_mode::always : spdlog::color_mode::never);
  // The %^ and %$ marks enclose only the level, so the colour does not reach the time or the text.
  sink->set_formatter(MakeFormatter("%K %^%N%$ %v"));
  sink->set_level(spdlog::level::trace);
  return std::make_shared<SinkHandler>(std::move(sink), level, false);
}

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<spdlog::sinks::sink> sink, Level level) {
  // Changes the caller's sink, so two handlers on one sink would share the formatter set last. A
  // record comes out like: time=2025-01-31T09:05:07.123Z level=INFO msg="first record" k=v
  sink->set_formatter(MakeFormatter("time=%R level=%N %v"));
  // The lowest spdlog level, which leaves the handler's level as the only filter.
  sink->set_level(spdlog::level::trace);
  return std::make_shared<SinkHandler>(std::move(sink), level, true);
}

}  // namespace qanto::log
