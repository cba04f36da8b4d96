#include "runner/src/lib/process_args.h"

#include <fstream>
#include <iterator>

namespace qanto::runner {

// Linux keeps the argument vector in /proc/self/cmdline, each argument
// followed by a NUL byte.
Result<std::vector<std::string>> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Error::New("cannot read the process arguments");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace qanto::runner
