#pragma once

// Small text helpers with Go's strings semantics.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace qanto::utils {

// `s` without white space at either end.
inline std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// `s` with its first `from` (if any) replaced by `to`.
inline std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The parts of `s` between each `sep`: n separators give n + 1 parts, empty
// ones included.
inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace qanto::utils
