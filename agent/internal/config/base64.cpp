/*
 * Turns bytes into padded base64 text and back. Both directions treat three bytes and four
 * characters as one 24-bit group; encoding indexes the alphabet string, and decoding uses a
 * reverse table built from it at compile time. Decode errors give an offset into the text as
 * passed, skipped line breaks counted.
 */
#include "agent/internal/config/base64.h"

#include <array>

namespace qanto::config {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> MakeIndex() {
  std::array<int, 256> index{};
  // -1 marks a byte outside the alphabet; '=' and the string's final NUL keep it.
  for (auto& i : index) i = -1;
  for (int i = 0; i < 64; ++i) index[static_cast<unsigned char>(kAlphabet[i])] = i;
  return index;
}
constexpr auto kIndex = MakeIndex();

Error Illegal(size_t at) { return Errorf(ErrorCode::kInvalid, "illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the unsigned char step, a byte such as 0xff could sign-extend and spoil its
  // neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left, 'a' (0x61), gives indexes 24 and 16: "YQ==".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // The current group of four characters (line breaks left out): its bits,
  // how many it holds and how many of those are padding.
  unsigned quantum = 0;
  int have = 0;
  int padding = 0;
  size_t last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (padding > 0) {
      // Only more padding may follow padding, up to the quantum's end.
      if (c != '=' || have == 4) return Illegal(i);
      ++padding;
      ++have;
      continue;
    }
    // A full group waits for the next character, so the last one reaches the padding code below.
    if (have == 4) {
      out += static_cast<char>(quantum >> 16);
      out += static_cast<char>(quantum >> 8);
      out += static_cast<char>(quantum);
      quantum = 0;
      have = 0;
    }
    if (c == '=') {
      if (have < 2) return Illegal(i);
      padding = 1;
      ++have;
      continue;
    }
    int v = kIndex[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(i);
    quantum = quantum << 6 | static_cast<unsigned>(v);
    ++have;
  }
  if (have == 0) return out;
  // "aGVsbG8" ends three characters into a group and reports 7, its length.
  if (have != 4) return Illegal(have == 1 ? last : last + 1);
  int data = 4 - padding;
  // "Pg==" holds 12 bits; shifting by 12 puts its byte, 0x3e, on top.
  quantum <<= 6 * padding;
  out += static_cast<char>(quantum >> 16);
  if (data >= 3) out += static_cast<char>(quantum >> 8);
  if (data == 4) out += static_cast<char>(quantum);
  return out;
}

}  // namespace qanto::config
