/*
 * Tests the connection list against real files, with a new temporary directory for each test. Most
 * tests put a starting file in place, call LoadAgentInfo, and compare the list in memory with what
 * a second load reads back from disk. The cases that end the process, or that need their own port
 * settings, run in a child process through EXPECT_EXIT. The rest cover failed reads and writes,
 * the order and matching of entries, and changes from several threads.
 */
#include "agent/internal/config/agent_info.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/environment/settings.h"

namespace qanto::config {
namespace {
namespace fs = std::filesystem;
using ::testing::StartsWith;

// The mask can only be read by setting it, so it is set to 0 for a moment and put back. This
// affects the whole process, so no other thread should be creating files meanwhile.
mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class AgentInfoTest : public ::testing::Test {
 protected:
  // In this style the child starts the test binary afresh and runs the test again up to the
  // EXPECT_EXIT statement. It therefore has settings not yet read, and a temporary directory from
  // its own SetUp.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/agent_info_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    node_.data_dir = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name is spelled out rather than taken from kAgentInfoFile, so a changed constant makes
  // these tests fail.
  fs::path File() const { return dir_ / "agentInfo.json"; }
  std::string Read() const {
    std::ifstream in(File());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces earlier content. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next load.
  void Touch(const std::string& name, const std::string& text = "") { std::ofstream(dir_ / name) << text; }
  // The entries of the file as it is on disk.
  std::vector<ConnectionInfo> OnDisk() const {
    // The file must exist already: without it, this load would start a migration, which can end
    // the test process.
    auto reloaded = LoadAgentInfo(node_, false);
    EXPECT_FALSE(reloaded.error);
    return reloaded.info ? reloaded.info->Connections() : std::vector<ConnectionInfo>{};
  }
  static ConnectionInfo Default() {
    const auto& s = environment::Current();
    return {kDefaultOrganizationID, fmt::format("http://localhost:{}", s.Port.Get()),
            fmt::format("mqtt://localhost:{}", s.MQTTPort.Get()), "Default"};
  }

  fs::path dir_;
  NodeInformation node_;
};

// An empty control.sqlite is enough, since the migration looks only at whether it exists.
TEST_F(AgentInfoTest, UpgradedNodeWithTheDatabaseMigrates) {
  log::LogCapture logs;
  Touch("control.sqlite");
  auto loaded = LoadAgentInfo(node_, false);
  ASSERT_TRUE(loaded.info);
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error->Is(ErrAgentInfoInitialized()));
  EXPECT_EQ(loaded.error->message(), "agentinfo initialized, need to setup");
  EXPECT_EQ(logs.Count("Migrating config to agent information"), 1u);
  EXPECT_EQ(loaded.info->Connections(), std::vector{Default()});

  const auto d = Default();
  // Pins the exact text: two-space indentation, the order of the keys and no newline at the end.
  EXPECT_EQ(Read(), "{\n  \"connections\": [\n    {\n      \"organizationId\": \"" + d.organization_id +
                        "\",\n      \"serverAddress\": \"" + d.server_address + "\",\n      \"brokerAddress\": \"" +
                        d.broker_address + "\",\n      \"friendlyName\": \"Default\"\n    }\n  ]\n}");
  EXPECT_EQ(fs::status(File()).permissions(), static_cast<fs::perms>(0644 & ~CurrentUmask()));

  // The next start goes on normally.
  auto next = LoadAgentInfo(node_, false);
  // The file exists now, so this load reads it and does not report a new list again.
  EXPECT_FALSE(next.error);
  EXPECT_EQ(next.info->Connections(), std::vector{Default()});
}

// The older config has valid addresses, yet the result is the default connection and the old host
// appears nowhere in the new file.
TEST_F(AgentInfoTest, UpgradedNodeWithTheOlderConfigMigratesWithoutItsAddresses) {
  Touch("config.json", R"({"serverAddress": "http://10.0.0.5:3001", "brokerAddress": "mqtt://10.0.0.5:1883"})");
  auto loaded = LoadAgentInfo(node_, false);
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error->Is(ErrAgentInfoInitialized()));
  EXPECT_EQ(loaded.info->Connections(), std::vector{Default()});
  EXPECT_EQ(Read().find("10.0.0.5"), std::string::npos);
}

TEST_F(AgentInfoTest, MigrationWithoutAnythingToMigrateEndsTheProcess) {
  EXPECT_EXIT(LoadAgentInfo(node_, false), ::testing::ExitedWithCode(1),
              "Unable to migrate to agent information: no config found and not in control mode");
  EXPECT_FALSE(fs::exists(File()));

  // Valid JSON of the wrong shape gets past the check for a missing file and fails in decoding, so
  // the log line also carries an error field.
  Touch("config.json", R"(["not", "an", "object"])");
  EXPECT_EXIT(LoadAgentInfo(node_, false), ::testing::ExitedWithCode(1),
              "Unable to migrate to agent information.*error=.*cannot unmarshal array");
  EXPECT_FALSE(fs::exists(File()));
}

// The directory is empty here. Without setup the same load would end the process.
TEST_F(AgentInfoTest, SetupStartsAnEmptyListAndSavesTheDefault) {
  auto loaded = LoadAgentInfo(node_, true);
  ASSERT_TRUE(loaded.info);
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error->Is(ErrAgentInfoInitialized()));
  EXPECT_EQ(OnDisk(), std::vector{Default()});
}

TEST_F(AgentInfoTest, EmptyListsGetTheDefaultConnection) {
  // Four ways to have no entries: an empty list, a null list, no such key, and null as the whole
  // content.
  for (const char* text : {R"({"connections": []})", R"({"connections": null})", "{}", "null"}) {
    log::LogCapture logs;
    Touch("agentInfo.json", text);
    auto loaded = LoadAgentInfo(node_, false);
    ASSERT_TRUE(loaded.info) << text;
    EXPECT_FALSE(loaded.error) << text;
    EXPECT_EQ(loaded.info->Connections(), std::vector{Default()}) << text;
    // The capture is new in each round, so one load must warn exactly once. This has to stop the
    // test on failure, as the next line reads element 0.
    ASSERT_EQ(logs.Count("no connections left, adding default connection"), 1u) << text;
    EXPECT_EQ(logs.WithMessage("no connections left, adding default connection")[0].level, log::Level::kWarn);
    EXPECT_EQ(OnDisk(), std::vector{Default()}) << text;
  }
}

// The child exits with 3 on a mismatch, which keeps it apart from the status 1 of a failed
// migration.
TEST_F(AgentInfoTest, DefaultConnectionFollowsThePortSettings) {
  // Settings are read once per process: the child reads them after the
  // variables are set.
  EXPECT_EXIT(
      {
        ::setenv("QANTO_RUNTIME_PORT", "3005", 1);
        ::setenv("QANTO_RUNTIME_MQTT_PORT", "1999", 1);
        Touch("agentInfo.json", R"({"connections": []})");
        auto c = LoadAgentInfo(node_, false).info->Connections();
        bool ok = c.size() == 1 && c[0].server_address == "http://localhost:3005" &&
                  c[0].broker_address == "mqtt://localhost:1999";
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Covers JSON that is cut off, a number where a string belongs, and a path that cannot be read as
// a file.
TEST_F(AgentInfoTest, ReadErrors) {
  Touch("agentInfo.json", "{\"connections\": [");
  auto loaded = LoadAgentInfo(node_, false);
  EXPECT_FALSE(loaded.info);
  ASSERT_TRUE(loaded.error);
  EXPECT_THAT(loaded.error->message(), StartsWith("cannot decode state file: "));

  Touch("agentInfo.json", R"({"connections": [{"serverAddress": 1}]})");
  EXPECT_THAT(LoadAgentInfo(node_, false).error->message(), StartsWith("cannot decode state file: "));

  fs::remove(File());
  // A directory under the file's name passes the existence check, so the failure comes from
  // reading and not from the migration.
  fs::create_directory(File());
  loaded = LoadAgentInfo(node_, false);
  ASSERT_TRUE(loaded.error);
  EXPECT_THAT(loaded.error->message(), StartsWith("cannot open agentinfo file: "));
}

TEST_F(AgentInfoTest, ChangesKeepOrderAndMatchAddressesExactly) {
  // Keys match whatever their case, and unknown keys are ignored. They are gone from the file
  // after the first save.
  Touch("agentInfo.json", R"({"Connections": [{"ServerAddress": "http://a:3001", "organizationId": "o1",
                                               "extra": true}], "other": 1})");
  auto info = LoadAgentInfo(node_, false).info;
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->AddConnection("o2", "http://b:3001", "mqtt://b:1883", "B"));
  // The same server address as the first entry, which is kept as a separate entry; the next one
  // differs only in the case of its host.
  ASSERT_TRUE(info->AddConnection("o3", "http://a:3001", "mqtt://a:1883", "A again"));
  ASSERT_TRUE(info->AddConnection("o4", "http://A:3001", "mqtt://a:1883", "upper"));
  EXPECT_EQ(OnDisk(), info->Connections());
  EXPECT_EQ(Read().find("extra"), std::string::npos);

  // Changes entries 0 and 2, which share the address, and leaves the upper-case entry 3 at o4. The
  // unknown address changes nothing and still succeeds.
  ASSERT_TRUE(info->UpdateConnection("http://a:3001", "o9"));
  ASSERT_TRUE(info->UpdateConnection("http://unknown:1", "o0"));
  auto c = OnDisk();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].organization_id, "o9");
  EXPECT_EQ(c[2].organization_id, "o9");
  EXPECT_EQ(c[3].organization_id, "o4");

  // Takes out both entries with this address, so four become two and those left keep their order.
  ASSERT_TRUE(info->RemoveConnection("http://a:3001"));
  ASSERT_TRUE(info->RemoveConnection("http://unknown:1"));
  c = OnDisk();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].server_address, "http://b:3001");
  EXPECT_EQ(c[1].server_address, "http://A:3001");

  ASSERT_TRUE(info->RemoveConnection("http://b:3001"));
  // This removes the last entry, so the save that follows brings the default back.
  ASSERT_TRUE(info->RemoveConnection("http://A:3001"));
  EXPECT_EQ(info->Connections(), std::vector{Default()});
  EXPECT_EQ(OnDisk(), std::vector{Default()});
}

TEST_F(AgentInfoTest, ConcurrentChangesAllReachTheFile) {
  auto info = LoadAgentInfo(node_, true).info;
  ASSERT_TRUE(info);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique for each thread and round, so a removal takes out just the entry added right
        // before it.
        auto address = fmt::format("http://node-{}-{}:3001", t, i);
        EXPECT_TRUE(info->AddConnection("o", address, "mqtt://x:1883", "n"));
        if (i % 2 == 1) {
          EXPECT_TRUE(info->RemoveConnection(address));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto on_disk = OnDisk();
  // The default from setup, plus 4 * 10 added, less the 20 removed in odd rounds: 21.
  EXPECT_EQ(on_disk.size(), 1u + kThreads * kEach / 2);
  EXPECT_EQ(on_disk, info->Connections());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary files
}

TEST_F(AgentInfoTest, FailedSaveKeepsTheChange) {
  // Making the object touches no files, so the missing directory shows only at the first save.
  auto info = NewAgentInformation((dir_ / "missing").string());
  auto r = info->AddConnection("o", "http://a:1", "mqtt://a:2", "a");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("cannot write empty state file: "));
  // The new entry stays in memory although the write failed, and no default joins it because the
  // list was not empty.
  EXPECT_EQ(info->Connections().size(), 1u);
}

}  // namespace
}  // namespace qanto::config
