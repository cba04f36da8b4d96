/*
 * Turns a snake case member name into the capitalised name that FormatRecord's output shows, one
 * underscore-separated word at a time.
 */
#include "agent/internal/api/format.h"

#include <algorithm>
#include <cctype>

namespace qanto::api {
std::string GoFieldName(std::string_view member) {
  static constexpr std::string_view kInitialisms[] = {"id", "ip", "url", "api", "http", "json", "uuid"};
  std::string out;
  size_t start = 0;
  // For node_id the words end at 4 and 7, giving Node and ID; start then becomes 8, past the size,
  // which ends the loop.
  while (start <= member.size()) {
    size_t end = member.find('_', start);
    if (end == std::string_view::npos) end = member.size();
    std::string_view word = member.substr(start, end - start);
    if (std::find(std::begin(kInitialisms), std::end(kInitialisms), word) != std::end(kInitialisms)) {
      for (char c : word) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      out.append(word.substr(1));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace qanto::api
