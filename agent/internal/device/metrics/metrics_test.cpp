/*
 * Checks the JSON form of the machine facts and the timing of the collector, without a broker.
 * Fact tests replace the sources of a machineMetrics, run Collect, encode the result and compare
 * the parsed JSON, so they cover field names and omitted fields as well as values. Collector tests
 * publish into a recorder that stores each message under a lock and wakes waiting tests. Two tests
 * use real sources and so depend on the computer they run on.
 */
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/internal/device/metrics/collector.h"
#include "agent/internal/device/metrics/machine_metrics.h"

namespace qanto::device::metrics {
namespace {

namespace json = boost::json;

// Records every publish and lets a test wait for a number of them.
class PublishRecorder : public broker::Messager {
 public:
  // Called from the test's thread and from the collector's ticker, hence the lock. The topic and
  // payload are copied because the views need not outlive the call. The completed token lets the
  // collector go on at once.
  broker::TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) override {
    {
      std::lock_guard lock(mu_);
      published_.push_back({std::string(topic), std::string(payload), qos, retained});
    }
    changed_.notify_all();
    return broker::CompletedToken();
  }
  broker::TokenPtr Subscribe(std::string_view, int, broker::MessageHandler) override {
    return broker::CompletedToken();
  }
  broker::TokenPtr Unsubscribe(const std::vector<std::string>&) override { return broker::CompletedToken(); }

  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // Returns as soon as the count is reached, or false if it is still short at the timeout. The
    // predicate also covers messages recorded before the wait began.
    return changed_.wait_for(lock, timeout, [&] { return published_.size() >= n; });
  }
  // Returns a copy, so a test can loop over the messages while the ticker adds more.
  std::vector<broker::Message> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<broker::Message> published_;
};

// Builds a system_profiler answer from pairs of name and core count. The count stays text, as the
// parser expects, which lets tests pass malformed ones.
std::string Profile(const std::vector<std::pair<std::string, std::string>>& gpus) {
  json::array list;
  for (const auto& [name, cores] : gpus) {
    json::object gpu{{"_name", name},
                     {"spdisplays_vendor", "sppci_vendor_Apple"},
                     {"sppci_bus", "spdisplays_builtin"},
                     {"sppci_device_type", "spdisplays_gpu"},
                     {"sppci_model", name},
                     {"spdisplays_ndrvs", json::array{json::object{{"_name", "Color LCD"}, {"spdisplays_main",
                                                                                            "spdisplays_yes"}}}}};
    // This marker leaves the key out altogether, which the parser then sees as an empty text.
    if (cores != "<absent>") gpu["sppci_cores"] = cores;
    list.push_back(gpu);
  }
  return json::serialize(json::object{{"SPDisplaysDataType", list}});
}

// Goes through encoding and parsing again, so tests see null, a list or an error entry just as a
// subscriber would.
json::value GPUField(machineMetrics& source) {
  auto result = Collect(source);
  auto text = utils::json::Encode(result);
  EXPECT_TRUE(text);
  return json::parse(*text).at("gpu");
}

// Only the program runner is replaced; the CPU, memory and disk sources stay real unless a test
// sets them too. The runner also checks the exact command line.
machineMetrics WithProfile(std::string output) {
  machineMetrics m;
  m.runProgram = [output](const std::string& program, std::vector<std::string> args) -> Result<std::string> {
    EXPECT_EQ(program, "system_profiler");
    EXPECT_EQ(args, (std::vector<std::string>{"SPDisplaysDataType", "-json"}));
    return output;
  };
  return m;
}

TEST(MachineMetricsTest, GPUsFromSystemProfiler) {
  auto m = WithProfile(Profile({{"Apple M2 Pro", "10"}, {"Apple M2 Max", "38"}}));
  EXPECT_EQ(json::serialize(GPUField(m)),
            R"([{"vendor":"sppci_vendor_Apple","product":"Apple M2 Pro","cores":10},)"
            R"({"index":1,"vendor":"sppci_vendor_Apple","product":"Apple M2 Max","cores":38}])");
}

// The first GPU is valid in every case, so the single error entry expected shows that good entries
// are not kept beside a bad one.
TEST(MachineMetricsTest, AnyUnreadableCoreCountMakesTheWholeListAnError) {
  struct Case {
    std::string cores;
    std::string error;
  };
  for (const Case& c : {Case{"256", R"(strconv.ParseUint: parsing "256": value out of range)"},
                        Case{"<absent>", R"(strconv.ParseUint: parsing "": invalid syntax)"},
                        Case{"ten", R"(strconv.ParseUint: parsing "ten": invalid syntax)"},
                        Case{"-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"}}) {
    SCOPED_TRACE(c.cores);
    auto m = WithProfile(Profile({{"Apple M2 Pro", "10"}, {"Apple M2 Max", c.cores}}));
    EXPECT_EQ(GPUField(m), (json::array{json::object{{"error", c.error}}}));
  }
}

TEST(MachineMetricsTest, GPUListErrorsAndAbsence) {
  auto undecodable = WithProfile("not json");
  auto field = GPUField(undecodable);
  ASSERT_EQ(field.as_array().size(), 1u);
  EXPECT_TRUE(field.as_array()[0].as_object().contains("error"));

  // An empty list is no failure: the field is null here, while the undecodable answer above gave
  // an entry with an error.
  auto none = WithProfile(R"({"SPDisplaysDataType":[]})");
  EXPECT_TRUE(GPUField(none).is_null());

  machineMetrics missing;  // the real runner: this machine has no system_profiler
  field = GPUField(missing);
  ASSERT_EQ(field.as_array().size(), 1u) << field;
  // One key only: the zero index and core count and the empty names are left out, so the error
  // stands alone.
  EXPECT_EQ(field.as_array()[0].as_object().size(), 1u) << field;
  EXPECT_FALSE(field.as_array()[0].at("error").as_string().empty());
}

TEST(MachineMetricsTest, EachFactFailsOnItsOwn) {
  auto m = WithProfile(Profile({{"Apple M2", "8"}}));
  // The one count of 8 is expected below as both physicalCores and logicalCores.
  m.cpuRecords = [] { return Result<std::vector<platform::CPURecord>>(std::vector<platform::CPURecord>{{"M2", 8}}); };
  m.virtualMemory = [] { return Result<platform::VirtualMemory>(Error::New("vm_stat failed")); };
  m.diskUsage = [](const std::string& path) {
    EXPECT_EQ(path, "/");
    return Result<platform::DiskUsage>(Error::New("no such disk"));
  };
  auto text = utils::json::Encode(Collect(m));
  ASSERT_TRUE(text);
  auto v = json::parse(*text);
  EXPECT_EQ(v.at("cpu"), (json::array{json::object{{"modelName", "M2"}, {"physicalCores", 8}, {"logicalCores", 8}}}));
  EXPECT_EQ(v.at("memory"), (json::object{{"error", "vm_stat failed"}}));
  EXPECT_EQ(v.at("disk"), (json::object{{"error", "no such disk"}}));
  EXPECT_EQ(v.at("gpu").as_array().size(), 1u);

  // Memory and disk still fail from the setup above; this adds the CPU, whose error must come as a
  // list of one entry rather than a bare object.
  m.cpuRecords = [] { return Result<std::vector<platform::CPURecord>>(Error::New("no cpus")); };
  text = utils::json::Encode(Collect(m));
  EXPECT_EQ(json::parse(*text).at("cpu"), (json::array{json::object{{"error", "no cpus"}}}));
}

TEST(MachineMetricsTest, ThisMachinesFacts) {
  machineMetrics m;
  auto text = utils::json::Encode(Collect(m));
  ASSERT_TRUE(text);
  auto v = json::parse(*text).as_object();
  EXPECT_EQ(v.at("cpu").as_array()[0].as_object().count("error"), 0u) << v;
  EXPECT_GT(v.at("cpu").as_array()[0].at("logicalCores").as_int64(), 0);
  EXPECT_GT(v.at("memory").at("totalMemory").to_number<std::uint64_t>(), 0u) << v;
  EXPECT_FALSE(v.at("disk").at("filesystemType").as_string().empty()) << v;
  EXPECT_GT(v.at("disk").at("totalDiskSpace").to_number<std::uint64_t>(), 0u) << v;
}

TEST(MachineMetricsTest, TimesCarryTheLocalOffset) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  machineMetrics m = WithProfile("{}");
  MetricsEntry entry{.SwarmID = "S", .NodeID = "N", .Data = Collect(m), .Timestamp = utils::json::Time::LocalNow()};
  // The zone is restored before encoding, so the +05:30 expected below must have been stored in
  // the times when they were taken. A variable that was unset is unset again rather than left
  // empty.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  auto text = utils::json::Encode(entry);
  ASSERT_TRUE(text);
  auto v = json::parse(*text);
  EXPECT_TRUE(v.at("timestamp").as_string().ends_with("+05:30")) << v;
  EXPECT_TRUE(v.at("data").at("timestamp").as_string().ends_with("+05:30")) << v;
  EXPECT_EQ(v.at("swarmId"), "S");
  EXPECT_EQ(v.at("nodeId"), "N");
}

TEST(CollectorTest, PublishesAtOnceThenOnEveryTickUntilStopped) {
  auto mqtt = std::make_shared<PublishRecorder>();
  auto source = std::make_shared<machineMetrics>(WithProfile("{}"));
  // The short period keeps the test quick; the source answers GPU queries without starting a
  // program.
  auto collector = NewCollector(mqtt, "S", "N", {WithInterval(std::chrono::milliseconds(40)), WithSource(source)});

  collector->CollectAndPublish();
  ASSERT_GE(mqtt->Published().size(), 1u);  // the first one before it returns
  // One immediate message and three ticks, so the period is shown to repeat.
  ASSERT_TRUE(mqtt->WaitForCount(4));
  for (const auto& m : mqtt->Published()) {
    EXPECT_EQ(m.topic, "node-metrics/N");
    EXPECT_EQ(m.qos, 2);
    EXPECT_TRUE(m.retained);
    auto v = json::parse(m.payload);
    EXPECT_EQ(v.at("swarmId"), "S");
    EXPECT_EQ(v.at("nodeId"), "N");
  }

  collector->Stop();
  auto stopped_at = mqtt->Published().size();
  // 200 ms spans five periods of 40 ms, long enough for a timer still running to show itself.
  EXPECT_FALSE(mqtt->WaitForCount(stopped_at + 1, std::chrono::milliseconds(200)));

  // Again connected: at once, then ticking again.
  collector->CollectAndPublish();
  // Exactly one more: the immediate publish is done when the call returns, and the next tick is
  // due 40 ms later.
  EXPECT_EQ(mqtt->Published().size(), stopped_at + 1);
  // The immediate message and two ticks, which shows that the ticker survived the Stop.
  EXPECT_TRUE(mqtt->WaitForCount(stopped_at + 3));
}

TEST(CollectorTest, DefaultPeriodIsThirtySeconds) {
  auto collector = NewCollector(std::make_shared<PublishRecorder>(), "S2", "N");
  EXPECT_EQ(collector->Interval(), CollectionInterval);
  EXPECT_EQ(CollectionInterval, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qanto::device::metrics
