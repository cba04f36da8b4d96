#pragma once

#include <memory>
#include <string>

#include "agent/internal/core/log.h"
#include "agent/internal/core/rotating_file.h"

namespace qanto::startup {
using qanto::RotatingFileSink;

// The console level from the RuntimeLogLevel setting: "debug", "info",
// "warn" or "error" after lower-casing; anything else is info.
log::Level Level();
// The same mapping for a given text (logs "Logging level set").
log::Level LevelFor(const std::string& setting);

// Installs the process-wide logger: a console handler on standard error at
// `Level()` and a key=value handler at info level writing
// <data dir>/logs/runtime.log. Returns the log file.
std::shared_ptr<RotatingFileSink> handleLogging(const std::string& data_dir);

}  // namespace qanto::startup
