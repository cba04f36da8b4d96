#pragma once

// The computer's CPU, memory, disk and GPU facts as every agent reports
// them to its swarms. Each fact is collected on its own: a fact that cannot
// be read becomes an entry holding only its error, and the others are still
// reported.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/platform/host_stats.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::device::metrics {

using utils::json::kOmitEmpty;

struct CPUInfo {
  std::string ModelName{};
  std::int32_t PhysicalCores = 0;
  std::int32_t LogicalCores = 0;
  std::string Error{};
};
QANTO_JSON_RECORD(CPUInfo, (),
                  (ModelName, "modelName", kOmitEmpty),
                  (PhysicalCores, "physicalCores", kOmitEmpty),
                  (LogicalCores, "logicalCores", kOmitEmpty),
                  (Error, "error", kOmitEmpty))

struct MemoryInfo {
  std::uint64_t TotalMemory = 0;
  std::uint64_t AvailableMemory = 0;
  std::uint64_t UsedMemory = 0;
  double UsedMemoryPercentage = 0;
  std::uint64_t Free = 0;
  std::uint64_t Active = 0;
  std::uint64_t Inactive = 0;
  std::uint64_t Wired = 0;
  std::string Error{};
};
QANTO_JSON_RECORD(MemoryInfo, (),
                  (TotalMemory, "totalMemory", kOmitEmpty),
                  (AvailableMemory, "availableMemory", kOmitEmpty),
                  (UsedMemory, "usedMemory", kOmitEmpty),
                  (UsedMemoryPercentage, "usedMemoryPercentage", kOmitEmpty),
                  (Free, "free", kOmitEmpty),
                  (Active, "active", kOmitEmpty),
                  (Inactive, "inactive", kOmitEmpty),
                  (Wired, "wired", kOmitEmpty),
                  (Error, "error", kOmitEmpty))

struct DiskInfo {
  std::string FilesystemType{};
  std::uint64_t TotalDiskSpace = 0;
  std::uint64_t AvailableDiskSpace = 0;
  std::uint64_t UsedDiskSpace = 0;
  double UsedDiskSpacePercentage = 0;
  std::string Error{};
};
QANTO_JSON_RECORD(DiskInfo, (),
                  (FilesystemType, "filesystemType", kOmitEmpty),
                  (TotalDiskSpace, "totalDiskSpace", kOmitEmpty),
                  (AvailableDiskSpace, "availableDiskSpace", kOmitEmpty),
                  (UsedDiskSpace, "usedDiskSpace", kOmitEmpty),
                  (UsedDiskSpacePercentage, "usedDiskSpacePercentage", kOmitEmpty),
                  (Error, "error", kOmitEmpty))

// The first GPU has index 0, which leaves its "index" out.
struct GPUInfo {
  std::uint8_t Index = 0;
  std::string Vendor{};
  std::string Product{};
  std::uint8_t Cores = 0;
  std::string Error{};
};
QANTO_JSON_RECORD(GPUInfo, (),
                  (Index, "index", kOmitEmpty),
                  (Vendor, "vendor", kOmitEmpty),
                  (Product, "product", kOmitEmpty),
                  (Cores, "cores", kOmitEmpty),
                  (Error, "error", kOmitEmpty))

struct MetricsResult {
  std::vector<CPUInfo> CPU{};
  MemoryInfo Memory{};
  DiskInfo Disk{};
  // None (null) when no GPU was listed.
  std::optional<std::vector<GPUInfo>> GPU{};
  utils::json::Time Timestamp{};
};
QANTO_JSON_RECORD(MetricsResult, (),
                  (CPU, "cpu"),
                  (Memory, "memory"),
                  (Disk, "disk"),
                  (GPU, "gpu"),
                  (Timestamp, "timestamp"))

struct MetricsEntry {
  std::string SwarmID{};
  std::string NodeID{};
  MetricsResult Data{};
  utils::json::Time Timestamp{};
};
QANTO_JSON_RECORD(MetricsEntry, (),
                  (SwarmID, "swarmId"),
                  (NodeID, "nodeId"),
                  (Data, "data"),
                  (Timestamp, "timestamp"))

// What "system_profiler SPDisplaysDataType -json" prints; only the name,
// vendor and core count of each entry are used.
struct SystemProfilerGPUResult {
  std::string Name{};
  std::string MtlGPUFamilySupport{};
  boost::json::value Displays;
  std::string Vendor{};
  std::string Bus{};
  std::string Cores{};
  std::string DeviceType{};
  std::string Model{};
};
QANTO_JSON_RECORD(SystemProfilerGPUResult, (),
                  (Name, "_name"),
                  (MtlGPUFamilySupport, "spdisplays_mtlgpufamilysupport"),
                  (Displays, "spdisplays_ndrvs"),
                  (Vendor, "spdisplays_vendor"),
                  (Bus, "sppci_bus"),
                  (Cores, "sppci_cores"),
                  (DeviceType, "sppci_device_type"),
                  (Model, "sppci_model"))

struct SystemProfilerGPU {
  std::vector<SystemProfilerGPUResult> SPDisplaysDataType;
};
QANTO_JSON_RECORD(SystemProfilerGPU, (), (SPDisplaysDataType, "SPDisplaysDataType"))

class MachineMetrics {
 public:
  virtual ~MachineMetrics() = default;
  virtual Result<std::vector<CPUInfo>> GetCPUInfo() = 0;
  virtual Result<DiskInfo> GetDiskInfo() = 0;
  virtual Result<std::vector<GPUInfo>> GetGPUInfo() = 0;
  virtual Result<MemoryInfo> GetMemoryInfo() = 0;
};

// Runs a program with its arguments and gives what it wrote on standard
// output, or why it could not run or failed.
using ProgramRunner = std::function<Result<std::string>(const std::string& program, std::vector<std::string> args)>;

// The facts of this computer, each from a replaceable source.
class machineMetrics final : public MachineMetrics {
 public:
  std::function<Result<std::vector<platform::CPURecord>>()> cpuRecords = platform::CPURecords;
  std::function<Result<platform::VirtualMemory>()> virtualMemory = platform::VirtualMemoryStats;
  std::function<Result<platform::DiskUsage>(const std::string& path)> diskUsage = platform::DiskUsageOf;
  ProgramRunner runProgram = RunProgram;

  Result<std::vector<CPUInfo>> GetCPUInfo() override;
  Result<DiskInfo> GetDiskInfo() override;
  Result<std::vector<GPUInfo>> GetGPUInfo() override;
  Result<MemoryInfo> GetMemoryInfo() override;

  // The child-process runner, its output captured and nothing logged.
  static Result<std::string> RunProgram(const std::string& program, std::vector<std::string> args);
};

// The GPU list of a system_profiler answer.
Result<std::vector<GPUInfo>> ParseSystemProfilerGPU(std::string_view output);

// One pass over the four facts, stamped with the time it ended.
MetricsResult Collect(MachineMetrics& source);

}  // namespace qanto::device::metrics
