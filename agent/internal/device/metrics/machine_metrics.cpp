/*
 * Reads CPU, memory, disk and GPU facts through the replaceable sources of machineMetrics and
 * gathers them into one result. Collect asks for each fact in turn and turns a failure into an
 * entry holding its message, so it has no error of its own to return. The GPU path is the longest:
 * a child process prints JSON, which is decoded and whose core counts are then parsed from text.
 */
#include "agent/internal/device/metrics/machine_metrics.h"

#include <charconv>
#include <limits>

#include "agent/internal/command/command.h"

namespace qanto::device::metrics {
namespace {

// The core count as a decimal number from 0 to 255, with the errors that
// name the text.
Result<std::uint8_t> ParseCores(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Syntax is checked before range, and the whole text must be used: "10x" stops at the x and
  // fails here. "-1" fails too, because from_chars takes no minus sign for an unsigned type.
  if (text.empty() || ec == std::errc::invalid_argument || stop != end) {
    return Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  }
  // "256" fits in unsigned but not in the result, so the limit is checked apart from the error
  // code. For a number too large even for unsigned, value stays 0 and only the error code tells.
  if (ec == std::errc::result_out_of_range || value > std::numeric_limits<std::uint8_t>::max()) {
    return Errorf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

Result<std::vector<CPUInfo>> machineMetrics::GetCPUInfo() {
  auto records = cpuRecords();
  if (!records) return records.error();
  std::vector<CPUInfo> infos;
  infos.reserve(records->size());
  for (const auto& record : *records) {
    // A record carries a single core count, so the physical and logical figures are equal.
    infos.push_back({.ModelName = record.model_name, .PhysicalCores = record.cores, .LogicalCores = record.cores});
  }
  return infos;
}

Result<MemoryInfo> machineMetrics::GetMemoryInfo() {
  auto m = virtualMemory();
  if (!m) return m.error();
  return MemoryInfo{.TotalMemory = m->total,
                    .AvailableMemory = m->available,
                    .UsedMemory = m->used,
                    .UsedMemoryPercentage = m->used_percent,
                    .Free = m->free,
                    .Active = m->active,
                    .Inactive = m->inactive,
                    .Wired = m->wired};
}

Result<DiskInfo> machineMetrics::GetDiskInfo() {
  auto d = diskUsage("/");
  if (!d) return d.error();
  return DiskInfo{.FilesystemType = d->filesystem_type,
                  .TotalDiskSpace = d->total,
                  .AvailableDiskSpace = d->free,
                  .UsedDiskSpace = d->used,
                  .UsedDiskSpacePercentage = d->used_percent};
}

Result<std::vector<GPUInfo>> machineMetrics::GetGPUInfo() {
  auto output = runProgram("system_profiler", {"SPDisplaysDataType", "-json"});
  if (!output) return output.error();
  return ParseSystemProfilerGPU(*output);
}

Result<std::string> machineMetrics::RunProgram(const std::string& program, std::vector<std::string> args) {
  auto out = std::make_shared<std::string>();
  auto cmd = command::NewCommand(program, program, std::move(args));
  cmd->Silent();
  // The runner fills this buffer while the program runs, so it is read only after RunAndWait
  // succeeds; on failure any captured text is dropped.
  cmd->Cmd().stdout_to = command::Output::Capture(out);
  if (auto ran = cmd->RunAndWait(); !ran) return ran.error();
  return *out;
}

Result<std::vector<GPUInfo>> ParseSystemProfilerGPU(std::string_view output) {
  auto profile = utils::json::Decode<SystemProfilerGPU>(output);
  if (!profile) return profile.error();
  std::vector<GPUInfo> gpus;
  for (size_t i = 0; i < profile->SPDisplaysDataType.size(); ++i) {
    const auto& entry = profile->SPDisplaysDataType[i];
    auto cores = ParseCores(entry.Cores);
    // One unreadable count discards the GPUs already parsed, so the caller gets either the full
    // list or an error.
    if (!cores) return cores.error();
    gpus.push_back({.Index = static_cast<std::uint8_t>(i),
                    .Vendor = entry.Vendor,
                    .Product = entry.Name,
                    .Cores = *cores});
  }
  return gpus;
}

MetricsResult Collect(MachineMetrics& source) {
  MetricsResult result;
  if (auto cpu = source.GetCPUInfo(); cpu) {
    result.CPU = std::move(*cpu);
  } else {
    result.CPU = {CPUInfo{.Error = cpu.error().message()}};
  }
  if (auto memory = source.GetMemoryInfo(); memory) {
    result.Memory = std::move(*memory);
  } else {
    result.Memory = MemoryInfo{.Error = memory.error().message()};
  }
  if (auto disk = source.GetDiskInfo(); disk) {
    result.Disk = std::move(*disk);
  } else {
    result.Disk = DiskInfo{.Error = disk.error().message()};
  }
  // Three outcomes: a failure gives a list with one error entry, a filled list is moved in, and an
  // empty list leaves the field unset, which is encoded as null.
  if (auto gpu = source.GetGPUInfo(); !gpu) {
    result.GPU = std::vector<GPUInfo>{GPUInfo{.Error = gpu.error().message()}};
  } else if (!gpu->empty()) {
    result.GPU = std::move(*gpu);
  }
  result.Timestamp = utils::json::Time::LocalNow();
  return result;
}

}  // namespace qanto::device::metrics
