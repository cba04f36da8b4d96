/*
 * Waits for the outcome of broker operations held in tokens, and decides whether a subscription
 * filter covers a topic. HandleToken is HandleTokenFor with a fixed wait, and CompletedToken
 * supplies tokens whose outcome is known from the start, so waiting on them returns at once.
 */
#include "agent/internal/broker/messager.h"

#include "agent/internal/core/log.h"

namespace qanto::broker {
namespace {

constexpr auto kTokenWait = std::chrono::seconds(2);

class DoneToken : public Token {
 public:
  explicit DoneToken(std::optional<Error> error) : error_(std::move(error)) {}
  bool WaitFor(std::chrono::milliseconds) override { return true; }
  std::optional<Error> Err() const override { return error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace

TokenPtr CompletedToken(std::optional<Error> error) { return std::make_shared<DoneToken>(std::move(error)); }

Result<void> HandleToken(const TokenPtr& token, std::string_view label) {
  return HandleTokenFor(token, label, kTokenWait);
}

Result<void> HandleTokenFor(const TokenPtr& token, std::string_view label, std::chrono::milliseconds timeout) {
  bool done = token->WaitFor(timeout);
  // Checked before the wait's result, so a known error is returned even when the wait ran out.
  if (auto err = token->Err()) {
    log::Warn("Failed token", {{"label", label}, {"error", *err}});
    return *err;
  }
  if (done) return Ok();
  log::Warn("Timed out waiting for token", {{"label", label}});
  return Error::New("timed out waiting for token", ErrorCode::kTimeout);
}

// Compares level by level: "a/+/c" matches "a/b/c" but not "a/b/d".
bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Topics beginning with "$" are not matched by a leading wildcard.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  size_t f = 0;
  size_t t = 0;
  for (;;) {
    size_t f_end = filter.find('/', f);
    std::string_view f_level = filter.substr(f, f_end == std::string_view::npos ? std::string_view::npos : f_end - f);
    // Matches whatever remains, so "a/#" covers "a/b/c".
    if (f_level == "#") return true;
    size_t t_end = topic.find('/', t);
    std::string_view t_level = topic.substr(t, t_end == std::string_view::npos ? std::string_view::npos : t_end - t);
    if (f_level != "+" && f_level != t_level) return false;
    bool f_last = f_end == std::string_view::npos;
    bool t_last = t_end == std::string_view::npos;
    if (f_last || t_last) {
      // For "a/#" and "a" the topic ends first and the filter's remainder is "#", which matches;
      // "a/b" leaves "b" and does not.
      if (f_last && t_last) return true;
      // "a/#" also matches "a".
      return t_last && !f_last && filter.substr(f_end + 1) == "#";
    }
    f = f_end + 1;
    t = t_end + 1;
  }
}

}  // namespace qanto::broker
