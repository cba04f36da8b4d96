/*
 * Turns the text of Linux's /proc files and the result of statvfs into processor, memory and disk
 * figures. The parsers take plain text and touch no files, while the functions at the end read the
 * source and pass it on. The cpuinfo and meminfo parsers share one line splitter; the mount table
 * has its own loop. On systems other than Linux those last functions return errors, though the
 * parsers are still built.
 */
#include "agent/internal/platform/host_stats.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace qanto::platform {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "key<blanks>: value" lines.
template <typename Fn>
void ForEachKeyValue(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    // Without a final newline `end` is npos: substr then takes the whole rest, and the text is
    // emptied to end the loop.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon is passed on as a key with no value, so a blank line arrives as an
      // empty key, which the cpuinfo parser takes as the end of a block.
      fn(Trim(line), std::string_view());
      continue;
    }
    fn(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
}

Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HoldsPath(std::string_view mount_point, std::string_view path) {
  // The root needs its own case: its slash is already part of the prefix, so the boundary test
  // below would reject /home.
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mount_point.size()) != mount_point) return false;
  // The match must end at a component boundary: /home holds /home/u but not /homework.
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

Result<std::vector<CPURecord>> ParseCPUInfo(std::string_view text) {
  std::vector<CPURecord> records;
  // Maps a physical id to its index in `records`, which keeps the packages in order of first
  // appearance.
  std::map<std::string, size_t, std::less<>> by_package;
  std::string model;
  std::string package;
  // Arm boards name their model once, after the last processor's block.
  std::string board;
  bool in_processor = false;
  // Closes the current processor block and counts it. Outside a block it does nothing, so a blank
  // line followed by a new "processor" line counts only once.
  auto finish = [&] {
    if (!in_processor) return;
    // records.size() is the index the new record is about to get. Blocks with physical ids 0, 0,
    // 1, 1 give two records of 2 each; blocks without an id share the empty key and so one record.
    auto [it, made] = by_package.try_emplace(package, records.size());
    if (made) records.push_back({model, 0});
    ++records[it->second].cores;
    model.clear();
    package.clear();
    in_processor = false;
  };
  ForEachKeyValue(text, [&](std::string_view key, std::string_view value) {
    if (key.empty()) {
      finish();
    } else if (key == "processor") {
      finish();
      in_processor = true;
    } else if (key == "model name" || (key == "Model" && model.empty())) {
      (in_processor ? model : board) = value;
    } else if (key == "physical id") {
      package = value;
    }
  });
  // The text may end without a blank line, and the last block must still be counted.
  finish();
  for (auto& record : records) {
    if (record.model_name.empty()) record.model_name = board;
  }
  if (records.empty()) return Error::New("cpuinfo names no processor");
  return records;
}

Result<VirtualMemory> ParseMemInfo(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> kib;
  ForEachKeyValue(text, [&](std::string_view key, std::string_view value) {
    std::uint64_t n = 0;
    // Reads the leading digits and stops at the unit: "16384 kB" gives 16384, which `bytes` later
    // turns into 16777216. Lines without a number are left out of the map.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc()) kib[std::string(key)] = n;
  });
  auto bytes = [&](std::string_view key) -> std::uint64_t {
    auto it = kib.find(key);
    return it == kib.end() ? 0 : it->second * 1024;
  };
  if (!kib.contains("MemTotal")) return Error::New("meminfo has no MemTotal");
  VirtualMemory m;
  m.total = bytes("MemTotal");
  m.free = bytes("MemFree");
  // Kernels that do not report MemAvailable get an estimate from free and cached memory.
  m.available = kib.contains("MemAvailable") ? bytes("MemAvailable") : m.free + bytes("Cached");
  m.active = bytes("Active");
  m.inactive = bytes("Inactive");
  std::uint64_t cached = bytes("Cached") + bytes("SReclaimable");
  std::uint64_t unused = m.free + bytes("Buffers") + cached;
  // Guards the unsigned subtraction, which would wrap to a huge number. With total 1000, free 200,
  // buffers 50 and cached 350, unused is 600 and used is 400, or 40 percent.
  m.used = m.total > unused ? m.total - unused : 0;
  m.used_percent = m.total == 0 ? 0 : static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0;
  return m;
}

std::string FilesystemTypeOf(std::string_view mounts, std::string_view path) {
  std::string type;
  size_t best = 0;
  while (!mounts.empty()) {
    size_t end = mounts.find('\n');
    std::istringstream line{std::string(mounts.substr(0, end))};
    mounts = end == std::string_view::npos ? std::string_view() : mounts.substr(end + 1);
    std::string device, mount_point, fs_type;
    // Blank lines and lines with fewer than three fields are skipped.
    if (!(line >> device >> mount_point >> fs_type)) continue;
    // Later mounts on the same point hide the earlier ones.
    if (HoldsPath(mount_point, path) && mount_point.size() >= best) {
      best = mount_point.size();
      type = fs_type;
    }
  }
  return type;
}

#if defined(__linux__)

Result<std::vector<CPURecord>> CPURecords() {
  auto text = ReadFile("/proc/cpuinfo");
  if (!text) return text.error();
  return ParseCPUInfo(*text);
}

Result<VirtualMemory> VirtualMemoryStats() {
  auto text = ReadFile("/proc/meminfo");
  if (!text) return text.error();
  return ParseMemInfo(*text);
}

Result<DiskUsage> DiskUsageOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Errorf("statvfs {}: {}", path, std::strerror(errno));
  DiskUsage d;
  // The type is an extra: if the mount table cannot be read, the sizes are still returned.
  if (auto mounts = ReadFile("/proc/self/mounts"); mounts) d.filesystem_type = FilesystemTypeOf(*mounts, path);
  // statvfs counts blocks in units of f_frsize; widening before the multiplication avoids overflow
  // where the fields are narrower.
  d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // Free to unprivileged users, as df reports it.
  d.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // Uses f_bfree, which includes blocks reserved for root, so used and free may add up to less
  // than the total. With 100 blocks, 30 free and 25 of them available, used is 70 and the
  // percentage is 70 of 95, about 73.7.
  d.used = (static_cast<std::uint64_t>(st.f_blocks) - st.f_bfree) * st.f_frsize;
  std::uint64_t usable = d.used + d.free;
  d.used_percent = usable == 0 ? 0 : static_cast<double>(d.used) / static_cast<double>(usable) * 100.0;
  return d;
}

#else

Result<std::vector<CPURecord>> CPURecords() { return Error::New("cpu records are not available on this system"); }
Result<VirtualMemory> VirtualMemoryStats() { return Error::New("memory statistics are not available on this system"); }
Result<DiskUsage> DiskUsageOf(const std::string&) { return Error::New("disk usage is not available on this system"); }

#endif

}  // namespace qanto::platform
