#pragma once

// An internal failure inside a call from Python. The Python layer turns it
// into the extension's PanicException (derived from BaseException) carrying
// the same text.

#include <stdexcept>
#include <string>

namespace qanto::runner {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] inline void panic(const std::string& text) { throw Panic(text); }

}  // namespace qanto::runner
