#pragma once

#include <memory>

#include <spdlog/sinks/sink.h>

#include "agent/internal/core/log.h"

namespace qanto::log {

// Human-readable records on standard error: "Jan 31 09:05:07.123 INFO msg
// key=value", the level coloured when `color` is set.
std::shared_ptr<Handler> NewConsoleHandler(Level level, bool color);

// One "time=... level=INFO msg=... key=value" record per line into `sink`.
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<spdlog::sinks::sink> sink, Level level);

}  // namespace qanto::log
