/*
 * Builds and reads signed set-up payloads without altering the signed bytes. Encoding splices the
 * message text in as it is; decoding parses the payload to validate it, then uses a small scanner
 * to cut the same text out again. The scanner does no validation, so parsing must succeed first.
 * Decoding does not verify the signature: that is left to the caller.
 */
#include "agent/internal/runtime/remote_messages.h"

#include <cctype>
#include <cstddef>

#include "agent/internal/utils/json/text.h"

namespace qanto::runtime {
namespace {

// Just the four characters JSON allows between tokens; `std::isspace` accepts more.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans JSON text known to be valid, one value or token at a time.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void Next() { ++pos_; }

  // The string literal at the position, quotes included.
  std::string_view String() {
    // A backslash skips two characters, so an escaped quote does not end the literal. In `"a\"b"`
    // the position goes 1, 2, 4, 5 and stops at the last quote, giving all 6 characters.
    std::size_t start = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The value at the position, as it stands.
  std::string_view Value() {
    std::size_t start = pos_;
    int depth = 0;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '"') {
        // Skipped whole, so brackets and commas inside a string are not counted.
        String();
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // This bracket closes the enclosing object: in `{"a":12}` the value is `12`, without the
        // brace.
        if (depth == 0) break;
        if (--depth == 0) {
          ++pos_;
          break;
        }
      } else if (depth == 0 && (c == ',' || IsSpace(c))) {
        break;
      }
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Of several equal spellings, the last.
std::optional<std::string_view> RawMemberText(std::string_view object, std::string_view key) {
  Scanner s(object);
  s.SkipSpace();
  s.Next();  // '{'
  std::optional<std::string_view> exact;
  std::optional<std::string_view> folded;
  for (;;) {
    s.SkipSpace();
    if (s.Peek() != '"') break;
    auto literal = s.String();
    auto name = utils::json::Parse(literal);
    s.SkipSpace();
    s.Next();  // ':'
    s.SkipSpace();
    auto value = s.Value();
    if (name && name->is_string()) {
      std::string_view text = name->as_string();
      if (text == key) {
        exact = value;
      } else if (EqualFold(text, key)) {
        folded = value;
      }
    }
    s.SkipSpace();
    if (s.Peek() != ',') break;
    s.Next();
  }
  // For key `message`, `{"Message":1,"message":2,"MESSAGE":3}` gives `2`, whatever the order. The
  // view points into `object`, which must outlive it.
  return exact ? exact : folded;
}

Result<SignedAgentMessage> SignAgentMessage(const AgentMessage& message, const config::KeyPair& key_pair) {
  auto text = utils::json::Encode(message);
  if (!text) return text.error();
  auto signature = key_pair.SignBody(*text);
  if (!signature) return signature.error();
  return SignedAgentMessage{std::move(*text), std::move(*signature)};
}

std::string EncodeSignedAgentMessage(const SignedAgentMessage& signed_message) {
  // The message goes in unquoted, so it must already be valid JSON; only the signature is quoted.
  return "{\"message\":" + signed_message.message +
         ",\"signature\":" + utils::json::QuoteString(signed_message.signature) + "}";
}

Result<SignedAgentMessage> DecodeSignedAgentMessage(std::string_view payload) {
  auto parsed = utils::json::Parse(payload);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error::New("signed agent message is not a JSON object");
  auto message = RawMemberText(payload, "message");
  if (!message || *message == "null") return Error::New("signed agent message has no message");
  SignedAgentMessage out;
  out.message = std::string(*message);
  // A missing or null signature leaves the field empty and decoding still succeeds, so success
  // does not mean the message was signed.
  auto signature = RawMemberText(payload, "signature");
  if (signature) {
    auto value = utils::json::Parse(*signature);
    if (!value) return value.error();
    if (value->is_string()) {
      out.signature = std::string(value->as_string());
    } else if (!value->is_null()) {
      return Error::New("signed agent message: signature is not a text");
    }
  }
  return out;
}

}  // namespace qanto::runtime
