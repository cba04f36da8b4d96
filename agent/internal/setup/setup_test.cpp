/*
 * Exercises the first run end to end on real files and a real SQLite database inside a temporary
 * folder. The fixture lays out a data directory beside a setup folder; the tests fill the latter
 * with wheels and flows, drive NewSetup and then Run, and judge the outcome by the files and rows
 * left behind. Success, a directory already installed, failing steps and an abrupt end are
 * covered. Post-setup has to be off before the settings are first read, since otherwise Run would
 * replace the test program.
 */
#include "agent/internal/setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::setup {

class SetupTestPeer {
 public:
  // Stores the node and its swarm as a run does, then ends the process at
  // once, as a power cut would.
  [[noreturn]] static void RegisterAndVanish(Setup& s) {
    // Opens the database and builds the swarm service by hand, which is what registerNode needs,
    // so that the run stops with a node and a swarm stored but no flows. Codes 3 and 4 tell a
    // failed preparation from the intended 9.
    auto opened = api::services::db::NewDatabaseClient(Context::Background(), s.data_dir_);
    if (!opened) std::_Exit(3);
    auto queries = std::make_shared<api::services::db::Queries>(std::move(*opened));
    s.swarm_service_ = std::make_unique<api::services::swarm::Service>(queries);
    if (!s.registerNode(Context::Background())) std::_Exit(4);
    // _Exit runs no destructors and no exit handlers, so neither the roll back nor the closing of
    // the database gets a chance, and the mark of the unfinished setup stays.
    std::_Exit(9);
  }
};

namespace {
namespace fs = std::filesystem;
namespace db = api::services::db;

// Settings are read once per process: first-run setup in these tests never
// replaces the test program.
const bool kPostSetupOff = [] { return ::setenv("QANTO_RUNTIME_DISABLE_POST_SETUP", "true", 1) == 0; }();

// Carries values that belong to another installation: a foreign swarm, 3 to 4 instances, two
// placements and, on the second node, a bare nodeId instead of a distribution. Setup has to
// replace these, while the form, frame method, position and edges must come through unchanged.
constexpr const char* kFlowA = R"({
  "id": "f0000000-0000-4000-8000-00000000000a",
  "swarmId": "not-this-swarm",
  "name": "camera to detector",
  "nodes": [
    {"id": "camera", "type": "element",
     "data": {"elementId": "e1", "version": "1.0.0", "form": {"fps": 5}, "frameMethod": "lossless",
              "distribution": {"minInstances": 3, "maxInstances": 4, "managerNodeId": "someone",
                               "placements": [{"nodeId": "someone"}, {"nodeId": "else"}]}},
     "position": {"x": 1.5, "y": 2}},
    {"id": "detector", "data": {"elementId": "e2", "version": "2.0.0", "form": {}, "frameMethod": "lossy",
                                "nodeId": "legacy-node"}}
  ],
  "edges": [{"id": "edge-1", "source": "camera", "sourceHandle": "", "target": "detector", "targetHandle": ""}]
})";

constexpr const char* kFlowB = R"({"name": "no id", "nodes": [], "edges": []})";

class SetupTest : public ::testing::Test {
 public:
  // The wheels and flows folders are not made here: Write creates them with the first file, so a
  // test that writes none runs against a setup folder lacking both.
  void SetUp() override {
    ASSERT_TRUE(kPostSetupOff);
    root_ = fs::path(tmp_.path());
    data_ = root_ / "data";
    setup_ = root_ / "setup";
    fs::create_directories(data_);
    fs::create_directories(setup_);
  }

  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void WriteFlow(const std::string& name, const std::string& text) { Write(setup_ / "flows" / name, text); }
  void WriteWheel(const std::string& name) { Write(setup_ / "wheels" / name, "wheel " + name); }

  // Folds both stages into one result, so a caller can't tell from success or failure alone which
  // of them ended the run. The Setup is destroyed before the result is looked at, so the tests
  // then find the final state of the directory.
  Result<void> NewAndRun() {
    auto s = NewSetup(setup_.string(), data_.string());
    if (!s) return s.error();
    return (*s)->Run();
  }

  // The data directory's files, relative and sorted, without the log files
  // SQLite keeps beside an open database.
  std::vector<std::string> DataFiles() {
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(data_)) {
      std::string name = fs::relative(e.path(), data_).string();
      if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
      files.push_back(name);
    }
    // Directory iteration has no defined order, and the expected lists are written sorted. Folders
    // are entries as well, so an empty one left over would show up.
    std::sort(files.begin(), files.end());
    return files;
  }

  config::NodeInformation StoredNode() {
    auto loaded = config::LoadNodeInfoIn(data_.string());
    EXPECT_FALSE(loaded.error);
    return loaded.info.value_or(config::NodeInformation{});
  }

  std::shared_ptr<db::Database> OpenDatabase() {
    auto opened = db::Database::Open((data_ / "control.sqlite").string(), 5);
    // Throws because gtest's fatal assertions work only in functions returning void; gtest reports
    // the exception as a failure of the test.
    if (!opened) throw std::runtime_error(opened.error().message());
    return *opened;
  }

  // Writes a node identity as an earlier installation left it, in a form
  // of its own (compact, not the indented form the agent writes), and
  // returns its bytes.
  std::string WriteKnownNode() {
    auto keys = config::GenerateNewKeyPair();
    config::KeyPair pair;
    pair.public_key = keys->first;
    pair.private_key = keys->second;
    // The agent would save the same identity with different bytes, so comparing bytes later tells
    // a file that was put back from one that was merely written again.
    std::string text = R"({"nodeId":"0b5e1a52-3d7e-4c5e-9f0a-6f1e2d3c4b5a","organizationId":")" +
                       std::string(config::kDefaultOrganizationID) + R"(","keypair":)" + *pair.MarshalJSON() + "}";
    Write(data_ / "nodeInfo.json", text);
    ::chmod((data_ / "nodeInfo.json").c_str(), 0600);
    return text;
  }

  db::TempDir tmp_;
  fs::path root_, data_, setup_;
  // nodeInfo.json as it was before the run, when there was one.
  std::optional<std::string> node_info_before_;
};

TEST_F(SetupTest, RegistersTheNodeAsManagerOfANewSwarmWithTheSetupFolder) {
  WriteWheel("runner-1.0-py3-none-any.whl");
  WriteWheel("sdk-2.0-py3-none-any.whl");
  // The explicit length keeps the zero bytes: built from the bare literal, the string would end at
  // the first one and the file would be empty. Nine is the eight characters plus the literal's own
  // terminator.
  Write(setup_ / "wheels" / ".DS_Store", std::string("\0\0\0\1Bud1", 9));
  fs::create_directories(setup_ / "wheels" / "nested");
  WriteFlow("a.json", kFlowA);
  WriteFlow("b.json", kFlowB);
  Write(setup_ / "flows" / ".DS_Store", std::string("\0\0\0\1Bud1", 9));
  fs::create_directories(setup_ / "flows" / "drafts");

  log::LogCapture logs;
  auto s = NewSetup(setup_.string(), data_.string());
  ASSERT_TRUE(s) << s.error().message();
  // Read between the two stages: NewSetup has already saved an identity, and Run replaces its ID,
  // which the inequality below checks.
  const std::string first_id = StoredNode().node_id;
  EXPECT_TRUE(Unfinished(data_.string()));
  ::testing::internal::CaptureStdout();
  auto ran = (*s)->Run();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(out, "Setup Complete. Agent is now available to run with config from " + data_.string() + "\n");
  EXPECT_FALSE(Unfinished(data_.string()));
  ASSERT_EQ(logs.Count("running setup"), 1u);
  EXPECT_EQ(logs.WithMessage("running setup")[0].attrs["agentDir"], data_.string());

  // The node information names the node row; the node manages the only
  // swarm of the default organisation and is in it.
  auto node = StoredNode();
  EXPECT_NE(node.node_id, first_id);
  EXPECT_EQ(node.organization_id, config::kDefaultOrganizationID);
  auto key = node.keypair->PublicKeyToString();
  ASSERT_TRUE(key);
  auto database = OpenDatabase();
  auto swarm_id = db::One(*database, "SELECT id FROM swarm_info");
  EXPECT_EQ(db::One(*database, "SELECT manager_node_id, organization_id FROM swarm_info"),
            node.node_id + "|" + config::kDefaultOrganizationID);
  // The helper joins a row's columns with a bar, so an empty column shows as nothing between two
  // bars. The expected node row ends in two bars because its ip and hostname are empty.
  EXPECT_EQ(db::One(*database, "SELECT id, organization_id, swarm_id, public_key, ip, hostname FROM swarm_node"),
            fmt::format("{}|{}|{}|{}||", node.node_id, config::kDefaultOrganizationID, swarm_id, *key));
  // The agent's own API, recorded and not opened.
  EXPECT_EQ(db::One(*database, "SELECT node_id, ip, name, port, public_key, swarm_id, local FROM connection"),
            fmt::format("{}|localhost|local|3001|{}|{}|1", node.node_id, *key, swarm_id));

  // Wheels: every file but .DS_Store.
  EXPECT_EQ(DataFiles(), (std::vector<std::string>{"agentInfo.json", "control.sqlite", "elements",
                                                   "elements/packages", "elements/wheels",
                                                   "elements/wheels/runner-1.0-py3-none-any.whl",
                                                   "elements/wheels/sdk-2.0-py3-none-any.whl", "nodeInfo.json"}));
  EXPECT_EQ(*utils::ReadFile((data_ / "elements/wheels/sdk-2.0-py3-none-any.whl").string()),
            "wheel sdk-2.0-py3-none-any.whl");

  // Flows: the file's ID or a new one, the new swarm, every node on this
  // node alone; the file that is no flow is skipped with a warning.
  auto flows = db::Rows(*database, "SELECT id, name, swarm_id, organization_id, user_id, nodes, edges FROM flow "
                                   "ORDER BY name");
  ASSERT_EQ(flows.size(), 2u);
  std::string distribution = fmt::format(
      R"("distribution":{{"minInstances":1,"maxInstances":1,"managerNodeId":"{0}","placements":[{{"nodeId":"{0}"}}]}})",
      node.node_id);
  // The camera's 3 and 4 instances and two placements collapse to 1, 1 and this node. The detector
  // had only a nodeId and gets the same distribution in its place, without gaining the type or
  // position its source lacks. Ordering by name puts "camera to detector" before "no id", so this
  // is the first row.
  EXPECT_EQ(flows[0], fmt::format(
                          "f0000000-0000-4000-8000-00000000000a|camera to detector|{0}|{1}|{2}|"
                          R"([{{"id":"camera","type":"element","data":{{"elementId":"e1","version":"1.0.0",)"
                          R"("form":{{"fps":5}},"frameMethod":"lossless",{3}}},"position":{{"x":1.5,"y":2}}}},)"
                          R"({{"id":"detector","data":{{"elementId":"e2","version":"2.0.0","form":{{}},)"
                          R"("frameMethod":"lossy",{3}}}}}]|)"
                          R"([{{"id":"edge-1","source":"camera","sourceHandle":"","target":"detector",)"
                          R"("targetHandle":""}}])",
                          swarm_id, config::kDefaultOrganizationID, kDefaultUserID, distribution));
  auto b = db::Rows(*database, "SELECT id, swarm_id FROM flow WHERE name = 'no id'");
  ASSERT_EQ(b.size(), 1u);
  // A generated ID is 36 characters of UUID text; one more is the bar between the columns, and the
  // swarm's ID makes up the rest.
  EXPECT_EQ(b[0].size(), 36u + 1 + swarm_id.size());
  auto skipped = logs.WithMessage("skipping file that is not a flow");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::kWarn);
  EXPECT_EQ(skipped[0].attrs["file"], ".DS_Store");
}

TEST_F(SetupTest, ADataDirectoryWithADatabaseIsLeftAlone) {
  // An empty file is enough, since the existence of the database decides and not its content.
  // NewSetup refuses before it saves anything, so no nodeInfo.json and no mark join the file.
  Write(data_ / "control.sqlite", "");
  auto s = NewSetup(setup_.string(), data_.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "skipping as already installed");
  EXPECT_EQ(DataFiles(), std::vector<std::string>{"control.sqlite"});
}

TEST_F(SetupTest, WithoutWheelsAndFlowsOnlyWarns) {
  log::LogCapture logs;
  ::testing::internal::CaptureStdout();
  auto ran = NewAndRun();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error().message();
  // Neither source folder exists here, which is a warning and not an error. The list below has no
  // elements/wheels, while elements/packages is made even without anything to install.
  EXPECT_EQ(logs.Count("no wheels to install"), 1u);
  EXPECT_EQ(logs.Count("no flows to install"), 1u);
  // The folder the package catalogue lists at every start is there.
  EXPECT_EQ(DataFiles(), (std::vector<std::string>{"agentInfo.json", "control.sqlite", "elements", "elements/packages",
                                                   "nodeInfo.json"}));
}

// A step that fails half-way, and what makes the next run succeed.
struct FailureCase {
  const char* name;
  std::function<void(SetupTest&)> break_it;
  std::function<void(SetupTest&)> mend_it;
  const char* error_prefix;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SetupFailureTest : public SetupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetupFailureTest, IsRolledBackSoThatTheNextRunFinishes) {
  const auto& c = GetParam();
  WriteWheel("runner-1.0-py3-none-any.whl");
  WriteFlow("a.json", kFlowA);
  // A control server the user placed before the first start stays.
  std::string servers =
      R"({"connections": [{"organizationId": "o", "serverAddress": "http://localhost:3001", )"
      R"("brokerAddress": "mqtt://localhost:1883", "friendlyName": "mine"}]})";
  Write(data_ / "agentInfo.json", servers);
  c.break_it(*this);

  auto failed = NewAndRun();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(c.error_prefix)) << failed.error().message();
  EXPECT_FALSE(Unfinished(data_.string()));
  // Same bytes as the user wrote, although NewSetup loads and saves this file: the roll back
  // restores the text kept from before.
  EXPECT_EQ(*utils::ReadFile((data_ / "agentInfo.json").string()), servers);
  if (node_info_before_) {
    // The node's identity, with its private key, is as it was.
    EXPECT_EQ(DataFiles(), (std::vector<std::string>{"agentInfo.json", "nodeInfo.json"}));
    EXPECT_EQ(*utils::ReadFile((data_ / "nodeInfo.json").string()), *node_info_before_);
  } else {
    EXPECT_EQ(DataFiles(), std::vector<std::string>{"agentInfo.json"});
  }
  std::string key_before;
  // Taken before the second run saves the file again. The key is compared and not the node ID,
  // since a run gives the node a new ID.
  if (node_info_before_) key_before = *StoredNode().keypair->PublicKeyToString();

  c.mend_it(*this);
  ::testing::internal::CaptureStdout();
  auto ran = NewAndRun();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error().message();
  auto database = OpenDatabase();
  EXPECT_EQ(db::One(*database, "SELECT id FROM swarm_node"), StoredNode().node_id);
  EXPECT_EQ(db::One(*database, "SELECT count(*) FROM flow"), "1");
  EXPECT_TRUE(fs::exists(data_ / "elements/wheels/runner-1.0-py3-none-any.whl"));
  if (node_info_before_) {
    EXPECT_EQ(db::One(*database, "SELECT public_key FROM swarm_node"), key_before);
  }
}

// A copied flow file repeats the ID of a.json, and the error has to name b.json, so a.json must be
// stored first. A link to nothing gives a flow that can't be read, and a named pipe gives a wheel
// that is no regular file.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailureTest,
    ::testing::Values(
        FailureCase{"FlowWithATakenID",
                    [](SetupTest& t) { t.WriteFlow("b.json", kFlowA); },
                    [](SetupTest& t) { fs::remove(t.setup_ / "flows" / "b.json"); },
                    "cannot create flows: cannot create flow b.json: "},
        FailureCase{"FlowWithATakenIDOnAKnownNode",
                    [](SetupTest& t) {
                      t.node_info_before_ = t.WriteKnownNode();
                      t.WriteFlow("b.json", kFlowA);
                    },
                    [](SetupTest& t) { fs::remove(t.setup_ / "flows" / "b.json"); },
                    "cannot create flows: cannot create flow b.json: "},
        FailureCase{"UnreadableFlow",
                    [](SetupTest& t) { fs::create_symlink(t.root_ / "missing.json", t.setup_ / "flows" / "c.json"); },
                    [](SetupTest& t) { fs::remove(t.setup_ / "flows" / "c.json"); },
                    "cannot create flows: cannot read in flow c.json: "},
        FailureCase{"WheelThatIsNoFile",
                    [](SetupTest& t) { ASSERT_EQ(::mkfifo((t.setup_ / "wheels" / "z.whl").c_str(), 0644), 0); },
                    [](SetupTest& t) { fs::remove(t.setup_ / "wheels" / "z.whl"); },
                    "cannot create wheels: CopyFile: non-regular source file z.whl"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, AFailedRunLeavesADatabaseItDidNotMake) {
  fs::create_directories(setup_ / "flows");
  fs::create_symlink(root_ / "missing.json", setup_ / "flows" / "c.json");
  auto s = NewSetup(setup_.string(), data_.string());
  ASSERT_TRUE(s) << s.error().message();
  {
    // Made by someone else after this run looked for it.
    auto opened = db::NewDatabaseClient(Context::Background(), data_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    db::Queries queries(std::move(*opened));
    ASSERT_TRUE(queries.Close());
  }
  auto ran = (*s)->Run();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().message().starts_with("cannot create flows: cannot read in flow c.json: "))
      << ran.error().message();
  // The run still takes back its own nodeInfo.json, agentInfo.json and folders; only the database,
  // which already existed when Run opened it, stays.
  EXPECT_EQ(DataFiles(), std::vector<std::string>{"control.sqlite"});
}

TEST_F(SetupTest, TheNextRunRedoesASetupThatEndedAbruptly) {
  WriteFlow("a.json", kFlowA);
  // The statement runs in a child process, whose end leaves this test alive and its files in the
  // shared directory. Only code 9 proves that the node was registered; 2, 3 and 4 stand for a step
  // that failed earlier.
  EXPECT_EXIT(
      {
        auto s = NewSetup(setup_.string(), data_.string());
        if (!s) std::_Exit(2);
        SetupTestPeer::RegisterAndVanish(**s);
      },
      ::testing::ExitedWithCode(9), "");
  ASSERT_TRUE(fs::exists(data_ / "control.sqlite"));
  ASSERT_TRUE(Unfinished(data_.string()));

  log::LogCapture logs;
  ::testing::internal::CaptureStdout();
  auto ran = NewAndRun();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(logs.Count("removing the database of an unfinished setup"), 1u);
  EXPECT_FALSE(Unfinished(data_.string()));
  auto database = OpenDatabase();
  EXPECT_EQ(db::One(*database, "SELECT id FROM swarm_node"), StoredNode().node_id);
  // A second swarm here would mean that the run had added to the abandoned database instead of
  // starting a new one.
  EXPECT_EQ(db::One(*database, "SELECT count(*) FROM swarm_info"), "1");
  EXPECT_EQ(db::One(*database, "SELECT count(*) FROM flow"), "1");

  // Once finished, the data directory is installed.
  auto again = NewSetup(setup_.string(), data_.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "skipping as already installed");
}

}  // namespace
}  // namespace qanto::setup
