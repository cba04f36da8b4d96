#pragma once

// Plain lines written straight to the process's standard output or standard
// error (file descriptors 1 and 2), bypassing Python's sys.stdout; the agent
// logs them as the element's output lines.

#include <string_view>

namespace qanto::runner {

// Writes `line` and a line feed to standard output as one write.
void print_line(std::string_view line);
// The same on standard error.
void print_error_line(std::string_view line);

}  // namespace qanto::runner
