#include "agent/internal/command/log_writer.h"

namespace qanto::command {
namespace {

constexpr std::string_view kTracebackStart = "Traceback (most recent call last)";
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// "\r\n" read as "\n".
std::string NormalizeLineEnds(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') continue;
    out.push_back(chunk[i]);
  }
  return out;
}

}  // namespace

void Logger::Log(log::Level level, std::string_view message, log::Attrs attrs) const {
  if (discard_) return;
  attrs.insert(attrs.begin(), log::Attr("command.label", label_));
  log::Write(level, message, attrs);
}

void LogWriter::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  // The unfinished line holds no line end, so only the new chunk needs
  // reading: a carriage return that ended the last one is the first half of
  // a "\r\n" when this one begins with "\n".
  if (chunk.front() == '\n' && !partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  std::string text = NormalizeLineEnds(chunk);
  std::string_view rest = text;
  if (auto newline = rest.find('\n'); newline != std::string_view::npos) {
    partial_.append(rest.substr(0, newline));
    Line(partial_);
    partial_.clear();
    rest.remove_prefix(newline + 1);
    for (newline = rest.find('\n'); newline != std::string_view::npos; newline = rest.find('\n')) {
      Line(rest.substr(0, newline));
      rest.remove_prefix(newline + 1);
    }
  }
  // The rest waits for the end of its line (a carriage return at the end
  // may be the first half of one), unless it has grown too long.
  partial_.append(rest);
  if (partial_.size() >= kMaxLine) {
    Line(partial_);
    partial_.clear();
  }
}

void LogWriter::Flush() {
  std::string rest = std::move(partial_);
  partial_.clear();
  Line(rest);
}

void LogWriter::Line(std::string_view piece) {
  std::string_view trimmed = Trim(piece);
  if (trimmed.empty()) return;
  if (is_error_) {
    if (trimmed.starts_with(kTracebackStart)) in_exception_ = true;
    if (in_exception_) {
      std::lock_guard lock(mutex_);
      exception_.emplace_back(piece);
      exception_bytes_ += piece.size();
      while (exception_bytes_ > kMaxException && exception_.size() > 1) {
        exception_bytes_ -= exception_.front().size();
        exception_.pop_front();
      }
    }
    if (piece.find("INFO") == std::string_view::npos) {
      logger_.Log(log::Level::kError, piece);
      return;
    }
  }
  logger_.Log(log::Level::kInfo, piece);
}

std::vector<std::string> LogWriter::GetException() const {
  if (!in_exception_) return {};
  std::lock_guard lock(mutex_);
  return {exception_.begin(), exception_.end()};
}

}  // namespace qanto::command
