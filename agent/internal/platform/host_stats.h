#pragma once

// The host's statistics as the machine metrics report them: processors,
// virtual memory and the usage of a file system. On Linux they come from
// /proc and statvfs; the readers of the /proc texts are exposed so that
// their forms can be checked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qanto::platform {

// One processor package: its model and how many processors it holds.
struct CPURecord {
  std::string model_name;
  int cores = 0;
};

struct VirtualMemory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
  double used_percent = 0;
  std::uint64_t free = 0;
  std::uint64_t active = 0;
  std::uint64_t inactive = 0;
  // Memory that cannot be paged out; Linux has no such figure (0).
  std::uint64_t wired = 0;
};

struct DiskUsage {
  std::string filesystem_type;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t used = 0;
  double used_percent = 0;
};

Result<std::vector<CPURecord>> CPURecords();
Result<VirtualMemory> VirtualMemoryStats();
// The file system that holds `path`.
Result<DiskUsage> DiskUsageOf(const std::string& path);

// One record per "physical id" of a /proc/cpuinfo text, in the order they
// first appear, counting its "processor" entries; a text without package
// numbers is one package. An error when it names no processor.
Result<std::vector<CPURecord>> ParseCPUInfo(std::string_view text);
// A /proc/meminfo text; an error without "MemTotal". Used is total less
// free, buffers and page cache.
Result<VirtualMemory> ParseMemInfo(std::string_view text);
// The type of the file system mounted last on the longest mount point that
// holds `path`, from a /proc/self/mounts text; empty when none does.
std::string FilesystemTypeOf(std::string_view mounts, std::string_view path);

}  // namespace qanto::platform
