/*
 * Turns the kernel's text files about one process into four metrics at each scrape. `Collect`
 * reads the stat file once, splits it with `StatFields` and converts ticks and pages with the
 * system's own units, then counts the entries of the fd folder separately. The two halves do not
 * depend on each other, so a missing stat file still leaves the descriptor count. Nothing is kept
 * between scrapes except the two paths.
 */
#include "agent/internal/runtime/runner/metrics/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "agent/internal/core/log.h"

namespace qanto::runtime::runner::metrics {
namespace {

const Desc kCPU{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}};
const Desc kResident{"process_resident_memory_bytes", "Resident memory size in bytes.", {}};
const Desc kOpenFDs{"process_open_fds", "Number of open file descriptors.", {}};
const Desc kStartTime{"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {}};

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/<pid>/stat after the command name, which may hold
// blanks and parentheses: element 0 is the state (field 3 of proc(5)).
std::optional<std::vector<std::string>> StatFields(const std::string& stat) {
  // The last closing parenthesis ends the command name, even when the name holds some itself: "42
  // (a b) c) S" leaves "S" as the first field.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Field 24 is the highest one read and sits at index 21, so 22 elements are the least that
  // `Field` can index within bounds.
  if (fields.size() < 22) return std::nullopt;
  return fields;
}

// Field N of proc(5) (1-based) among the fields after the command name.
double Field(const std::vector<std::string>& fields, int n) { return std::stod(fields[n - 3]); }

std::optional<double> BootTime(const std::string& proc_stat) {
  auto text = ReadText(proc_stat);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is six characters long with its blank, so the number starts at position 6.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

// A metric that the builder refuses is dropped without a log line.
void Emit(const MetricSink& sink, const Desc& desc, MetricType type, double value) {
  if (auto m = NewConstMetric(desc, type, value, {}); m) sink(std::move(*m));
}

}  // namespace

ProcessCollector::ProcessCollector(std::string proc, std::string proc_stat)
    : proc_(std::move(proc)), proc_stat_(std::move(proc_stat)) {}

void ProcessCollector::Describe(const DescSink& sink) {
  for (const Desc* d : {&kCPU, &kResident, &kOpenFDs, &kStartTime}) sink(*d);
}

void ProcessCollector::Collect(const MetricSink& sink) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto stat = ReadText(proc_ + "/stat");
  auto fields = stat ? StatFields(*stat) : std::nullopt;
  if (fields && ticks > 0) {
    // `std::stod` throws on text that is not a number or is out of range. Figures sent before the
    // throw stay in the scrape; the later ones of this block are left out.
    try {
      Emit(sink, kCPU, MetricType::kCounter, (Field(*fields, 14) + Field(*fields, 15)) / ticks);
      Emit(sink, kResident, MetricType::kGauge, Field(*fields, 24) * page);
      // Field 22 counts ticks from boot: with 100 ticks a second, 1000 ticks after a boot at
      // 1700000000 give 1700000010.
      if (auto boot = BootTime(proc_stat_)) {
        Emit(sink, kStartTime, MetricType::kGauge, *boot + Field(*fields, 22) / ticks);
      }
    } catch (const std::exception& e) {
      log::Debug("cannot read process statistics", {{"error", e.what()}});
    }
  } else {
    log::Debug("cannot read process statistics", {{"path", proc_ + "/stat"}});
  }
  std::error_code ec;
  double open = 0;
  // The error-code forms keep a missing or unreadable folder from throwing; an error at any step
  // ends the loop, and the partial count is not exported.
  for (std::filesystem::directory_iterator it(proc_ + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  if (ec) {
    log::Debug("cannot count open file descriptors", {{"error", ec.message()}});
  } else {
    Emit(sink, kOpenFDs, MetricType::kGauge, open);
  }
}

}  // namespace qanto::runtime::runner::metrics
