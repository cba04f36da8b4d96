/*
 * Drives a StorageAgent made by NewStorageAgent against a real temporary data folder, and checks
 * what it catalogues, writes, announces and logs. StorageAgentTest covers the local half: folder
 * scans, lookups and the refusal of bad IDs. StorageAgentPeerTest adds a fake HTTP peer that plays
 * manager, registry and file provider at once, so a test scripts an answer, calls the agent and
 * then counts the requests that arrived. Log text and attributes are compared exactly, so
 * rewording a message in the agent breaks tests here.
 */
#include "agent/internal/storage/agent.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/storage/fake_peer_testing.h"
#include "agent/internal/utils/files.h"

namespace qanto::storage {
namespace {
namespace fs = std::filesystem;
using testing::FakePeer;
using testing::FetchBody;

// Creates the parent folder too, which matters for packages: NewStorageAgent makes just the
// artifacts folder, so tests that write no package file first create the packages folder
// themselves.
void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Owns a fresh folder under /tmp for one test and deletes it with everything inside on
// destruction, so files left by one test can't be picked up by a scan in another.
class TempDataDir {
 public:
  TempDataDir() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/storage-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDataDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Timeouts short enough for tests: a peer that stops sending is given up after 500 ms without
// data. The port is the one joined to a resolved node address, so the default 0 suits tests that
// never fetch from a node by its ID.
ClientOptions FastOptions(int port = 0) {
  ClientOptions options;
  options.port = port;
  options.http.connect_timeout = std::chrono::seconds(5);
  options.http.idle_timeout = std::chrono::milliseconds(500);
  return options;
}

// Resolves every node to one address, or fails.
class FixedAddress : public AddressManager {
 public:
  // The answer is fixed at construction and returned for whichever node is asked about, while
  // `asked` keeps the node IDs in call order so that a test can check which one reached the
  // resolver.
  explicit FixedAddress(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> ResolveNode(const std::string& node_id) override {
    asked.push_back(node_id);
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  Result<std::string> answer_;
};

// Gives each test its own data folder, log capture and agent. The agent starts with an empty
// catalogue, because Start is left to the tests.
class StorageAgentTest : public ::testing::Test {
 protected:
  StorageAgentTest() : agent_(NewStorageAgent(dir_.path(), "node-1", "PUBLICKEY", FastOptions())) {}

  fs::path Packages() const { return fs::path(dir_.path()) / "elements" / "packages"; }
  fs::path Artifacts() const { return fs::path(dir_.path()) / "artifacts"; }

  // Declaration order matters: the folder must exist before the agent is built from its path, and
  // since members are destroyed in reverse, the agent lets go before the folder is removed.
  TempDataDir dir_;
  log::LogCapture logs_;
  std::shared_ptr<StorageAgent> agent_;
};

// A file that is already on disk stays unknown until a scan runs; creating the agent doesn't look
// into the folders.
TEST_F(StorageAgentTest, CreationMakesTheArtifactsFolderAndCataloguesNothing) {
  struct stat st {};
  ASSERT_EQ(::stat(Artifacts().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Passes when no permission bit outside 0755 is set, so a stricter umask is accepted: 0700
  // leaves 0, while 0775 would leave 020 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);

  WriteText(Packages() / "a.zip", "x");
  EXPECT_FALSE(agent_->Exists("a", "package"));
  EXPECT_FALSE(agent_->GetFilePath("package", "a"));
}

// One good package sits among three entries that must be passed over: an upper-case extension,
// another file type and a folder whose name ends in .zip. For artifacts, the "artifact-" prefix is
// stripped when present, so artifact-42.zip gives the ID 42 and model.zip gives model.
TEST_F(StorageAgentTest, StartCataloguesTheZipFilesOfBothFolders) {
  WriteText(Packages() / "a.zip", "a");
  WriteText(Packages() / "b.ZIP", "b");
  WriteText(Packages() / "notes.txt", "n");
  fs::create_directories(Packages() / "c.zip");
  WriteText(Artifacts() / "artifact-42.zip", "42");
  WriteText(Artifacts() / "model.zip", "m");

  agent_->Start();

  EXPECT_TRUE(agent_->Exists("a", "package"));
  for (const char* id : {"b", "b.ZIP", "notes", "c"}) EXPECT_FALSE(agent_->Exists(id, "package")) << id;
  auto updated = logs_.WithMessage("Packages updated");
  ASSERT_EQ(updated.size(), 1u);
  // The total counts folder entries, not catalogued packages: a.zip, b.ZIP, notes.txt and the
  // folder c.zip make 4, although a single ID was added.
  EXPECT_EQ(updated[0].attrs["total"], "4");

  EXPECT_TRUE(agent_->Exists("42", "artifact"));
  EXPECT_TRUE(agent_->Exists("model", "artifact"));
  EXPECT_FALSE(agent_->Exists("42", "package"));
  auto path = agent_->GetFilePath("artifact", "model");
  ASSERT_TRUE(path) << path.error().message();
  // The path is put together from the type and the ID, not remembered from the scan, so the ID
  // model yields the artifact-model.zip form.
  EXPECT_EQ(*path, (Artifacts() / "artifact-model.zip").string());
  EXPECT_EQ(*agent_->GetFilePath("package", "a"), (Packages() / "a.zip").string());
  ASSERT_EQ(logs_.Count("Artifacts updated"), 1u);
  EXPECT_EQ(logs_.WithMessage("Artifacts updated")[0].attrs["total"], "2");
  EXPECT_EQ(logs_.Count("Refreshing packages"), 1u);
  EXPECT_EQ(logs_.Count("Refreshing artifacts"), 1u);
}

// An unreadable packages folder is logged as an error and ends that scan without its "Packages
// updated" line, but Start still goes on to the artifacts.
TEST_F(StorageAgentTest, MissingPackagesFolderStillScansArtifacts) {
  WriteText(Artifacts() / "artifact-7.zip", "7");
  agent_->Start();
  auto failures = logs_.WithMessage("cannot read directory");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, log::Level::kError);
  EXPECT_NE(failures[0].attrs["error"].find("packages"), std::string::npos);
  EXPECT_EQ(logs_.Count("Packages updated"), 0u);
  EXPECT_TRUE(agent_->Exists("7", "artifact"));
}

// A scan can be repeated at any time and adds what has appeared since the last one; nothing is
// picked up between scans.
TEST_F(StorageAgentTest, RefreshFindsPackagesAddedLater) {
  fs::create_directories(Packages());
  agent_->Start();
  EXPECT_FALSE(agent_->Exists("late", "package"));
  WriteText(Packages() / "late.zip", "l");
  agent_->RefreshPackages();
  EXPECT_TRUE(agent_->Exists("late", "package"));
}

// The same ID is put in both catalogues so that a failed lookup can be blamed on the type word
// alone. Matching is case-sensitive, and an unknown type gets a different error from an unknown
// ID.
TEST_F(StorageAgentTest, TypeWordsAreExact) {
  ASSERT_TRUE(agent_->AddPackage("p"));
  ASSERT_TRUE(agent_->AddArtifact("p"));
  EXPECT_TRUE(agent_->Exists("p", "package"));
  EXPECT_FALSE(agent_->Exists("p", "Package"));
  EXPECT_FALSE(agent_->Exists("p", "image"));

  auto image = agent_->GetFilePath("image", "p");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "cannot find file of type image only package is supported");
  auto missing = agent_->GetFilePath("artifact", "zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot find artifact as we dont provide it: zz");
  EXPECT_EQ(agent_->GetFilePath("package", "zz").error().message(), "cannot find package as we dont provide it: zz");
}

// The catalogue isn't checked against the disk on lookup, so a caller given a path must still cope
// with a file that has gone. The download calls do look at the disk, as the direct fetch test
// shows.
TEST_F(StorageAgentTest, DeletedFileStaysCatalogued) {
  WriteText(Packages() / "gone.zip", "g");
  agent_->Start();
  fs::remove(Packages() / "gone.zip");
  EXPECT_TRUE(agent_->Exists("gone", "package"));
  EXPECT_TRUE(agent_->GetFilePath("package", "gone"));
}

// IDs that could name a file outside the store are refused wherever an ID
// becomes a path, before the catalogue is consulted.
class InvalidIDTest : public StorageAgentTest, public ::testing::WithParamInterface<std::string> {};

// Lookups and additions must fail with the ID refused as such, not as merely unknown; the kInvalid
// code tells the two apart. Exists has no error to return and just answers false.
TEST_P(InvalidIDTest, IsRefusedEverywhere) {
  const std::string& id = GetParam();
  for (const char* type : {"package", "artifact"}) {
    auto path = agent_->GetFilePath(type, id);
    ASSERT_FALSE(path) << type;
    EXPECT_EQ(path.error().code(), ErrorCode::kInvalid) << path.error().message();
    EXPECT_NE(path.error().message().find("invalid"), std::string::npos);
  }
  EXPECT_FALSE(agent_->AddPackage(id));
  EXPECT_FALSE(agent_->AddArtifact(id));
  EXPECT_FALSE(agent_->Exists(id, "package"));
  // Refused before any request is made: the base names no server.
  auto fetched = agent_->FetchPackageDirect("http://127.0.0.1:1", id);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code(), ErrorCode::kInvalid);
}

// Covers parent folders, both kinds of slash, absolute paths, a leading dot and a double dot
// inside a name. The string with a NUL needs its explicit length of 8, or it would end at "nul"
// and become an acceptable ID.
INSTANTIATE_TEST_SUITE_P(Ids, InvalidIDTest,
                         ::testing::Values("../../nodeInfo", "..", "a/b", "/etc/passwd", "a\\b", ".hidden",
                                           "x/../y", std::string("nul\0byte", 8), "a..b"));

// The counterpart of the refused list: single dots inside a name, spaces and hyphens are fine, so
// v1.2 passes where a..b does not. An ID may even begin with "artifact-".
TEST(ValidateIDTest, AcceptsIDsThatNameOneFile) {
  for (const char* id : {"3f0c2a8e-6c1e-4e47-9a57-0d5c3b1e2f10", "model", "v1.2", "a b", "artifact-7", ""}) {
    EXPECT_TRUE(ValidateID("package", id)) << id;
  }
}

// A file whose name would give a refused ID is skipped without stopping the scan, yet it still
// counts in the total: .hidden.zip and ok.zip make 2.
TEST_F(StorageAgentTest, ScanSkipsFilesWhoseNameIsNotAnID) {
  WriteText(Packages() / ".hidden.zip", "h");
  WriteText(Packages() / "ok.zip", "o");
  agent_->Start();
  EXPECT_TRUE(agent_->Exists("ok", "package"));
  EXPECT_FALSE(agent_->Exists(".hidden", "package"));
  EXPECT_EQ(logs_.WithMessage("Packages updated")[0].attrs["total"], "2");
}

class StorageAgentPeerTest : public StorageAgentTest {
 protected:
  // The base constructor has already built an agent with port 0. It is replaced here because the
  // peer's port is known only once peer_ has been constructed, which happens before this body
  // runs.
  StorageAgentPeerTest() { agent_ = NewStorageAgent(dir_.path(), "node-1", "PUBLICKEY", FastOptions(peer_.port())); }

  std::string FetchPath(std::string_view type, std::string_view id) const {
    return fmt::format("/storage/fetch/{}/{}", type, id);
  }
  std::vector<std::string> FolderNames(const fs::path& folder) const {
    std::vector<std::string> names;
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    }
    return names;
  }

  FakePeer peer_;
};

// Adding a package twice sends two announcements, while an artifact is announced only when new.
// Repeating a package is therefore a way to announce it again, and callers of AddArtifact can't
// use it like that.
TEST_F(StorageAgentPeerTest, AddPackageAnnouncesEachTimeAndAddArtifactOnce) {
  ASSERT_TRUE(agent_->AddManager("swarm-1", peer_.Base()));
  ASSERT_TRUE(agent_->AddPackage("p1"));
  ASSERT_TRUE(agent_->AddPackage("p1"));
  ASSERT_TRUE(agent_->AddArtifact("a1"));
  ASSERT_TRUE(agent_->AddArtifact("a1"));

  auto tracked = peer_.RequestsTo("/storage/track/package/p1");
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(peer_.RequestsTo("/storage/track/artifact/a1").size(), 1u);

  auto body = boost::json::parse(tracked[0].at("body").as_string()).as_object();
  EXPECT_EQ(body.at("swarmId"), "swarm-1");
  EXPECT_EQ(body.at("nodeId"), "node-1");
  EXPECT_EQ(body.at("publicKey"), "PUBLICKEY");
  // 36 characters is the usual text form of a UUID: 32 hex digits and 4 hyphens. A repeated
  // announcement gets a new one, as the second body shows.
  EXPECT_EQ(body.at("requestId").as_string().size(), 36u);
  auto second = boost::json::parse(tracked[1].at("body").as_string()).as_object();
  EXPECT_NE(second.at("requestId"), body.at("requestId"));
  // Plain requests: no content type of our own.
  EXPECT_FALSE(tracked[0].at("headers").as_object().contains("content-type"));
}

// The client accepts nothing but 204 as success, so even a 200 answer counts as a failed
// announcement. The package stays catalogued and AddPackage succeeds; the failure is visible in
// the log alone.
TEST_F(StorageAgentPeerTest, FailedPackageAnnouncementIsLoggedAndNotReturned) {
  ASSERT_TRUE(agent_->AddManager("swarm-1", peer_.Base()));
  peer_.Respond("POST", "/storage/track/package/p1", 200, boost::json::object{{"ok", true}});
  ASSERT_TRUE(agent_->AddPackage("p1"));
  auto errors = logs_.WithMessage("Error adding package");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].attrs["id"], "p1");
  EXPECT_EQ(errors[0].attrs["error"], R"(request failed: status - 200 OK: {"ok":true})");
  EXPECT_TRUE(agent_->Exists("p1", "package"));
}

// The manager is added before the scan, because announcements go to the managers known at the time
// a package is catalogued.
TEST_F(StorageAgentPeerTest, StartAnnouncesPackagesToKnownManagers) {
  WriteText(Packages() / "p1.zip", "1");
  WriteText(Packages() / "p2.zip", "2");
  ASSERT_TRUE(agent_->AddManager("swarm-1", peer_.Base()));
  agent_->RefreshPackages();
  EXPECT_EQ(peer_.RequestsTo("/storage/track/package/p1").size(), 1u);
  EXPECT_EQ(peer_.RequestsTo("/storage/track/package/p2").size(), 1u);
}

// Follows one package through the full path: download, file with the right bytes and mode,
// catalogue entry, log line and announcement. It then shows that a repeat call needs both the
// entry and the file to skip the download.
TEST_F(StorageAgentPeerTest, FetchDirectDownloadsCataloguesAndAnnounces) {
  fs::create_directories(Packages());
  ASSERT_TRUE(agent_->AddManager("swarm-1", peer_.Base()));
  auto fetched = agent_->FetchPackageDirect(peer_.Base(), "p9");
  ASSERT_TRUE(fetched) << fetched.error().message();

  EXPECT_EQ(*utils::ReadFile((Packages() / "p9.zip").string()), FetchBody());
  struct stat st {};
  ASSERT_EQ(::stat((Packages() / "p9.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
  EXPECT_TRUE(agent_->Exists("p9", "package"));
  EXPECT_EQ(logs_.WithMessage("Fetched package, adding to provider list").at(0).attrs["id"], "p9");
  EXPECT_EQ(peer_.RequestsTo("/storage/track/package/p9").size(), 1u);

  // Catalogued and on disk: no second request.
  ASSERT_TRUE(agent_->FetchPackageDirect(peer_.Base(), "p9"));
  EXPECT_EQ(peer_.RequestsTo(FetchPath("package", "p9")).size(), 1u);

  // Catalogued but gone from disk: fetched again.
  fs::remove(Packages() / "p9.zip");
  ASSERT_TRUE(agent_->FetchPackageDirect(peer_.Base(), "p9"));
  EXPECT_EQ(peer_.RequestsTo(FetchPath("package", "p9")).size(), 2u);
  EXPECT_EQ(*utils::ReadFile((Packages() / "p9.zip").string()), FetchBody());
}

// Reading the file inside the callback proves that the complete download is on disk when the check
// runs. The second call shows that a refusal leaves nothing to block a later fetch of the same ID,
// and the single tracked request belongs to that accepted one.
TEST_F(StorageAgentPeerTest, ACheckedFetchThatIsRefusedLeavesNothing) {
  fs::create_directories(Packages());
  ASSERT_TRUE(agent_->AddManager("swarm-1", peer_.Base()));
  std::string seen;
  auto refused = agent_->FetchPackageDirectChecked(peer_.Base(), "p9", [&](const std::string& path) -> Result<void> {
    seen = *utils::ReadFile(path);
    return Error::New("not the package asked for");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not the package asked for");
  EXPECT_EQ(seen, FetchBody());
  EXPECT_FALSE(fs::exists(Packages() / "p9.zip"));
  EXPECT_FALSE(agent_->Exists("p9", "package"));
  EXPECT_TRUE(peer_.RequestsTo("/storage/track/package/p9").empty());

  ASSERT_TRUE(agent_->FetchPackageDirectChecked(peer_.Base(), "p9", [](const std::string&) { return Ok(); }));
  EXPECT_TRUE(agent_->Exists("p9", "package"));
  EXPECT_EQ(peer_.RequestsTo("/storage/track/package/p9").size(), 1u);
}

TEST_F(StorageAgentPeerTest, FetchArtifactDirectWritesTheArtifactFile) {
  // The zero byte in the middle shows that the body is kept as raw bytes; the length 9 is given
  // because a plain literal would stop at "zip".
  peer_.RespondBytes("GET", FetchPath("artifact", "a5"), 200, std::string("zip\0bytes", 9));
  ASSERT_TRUE(agent_->FetchArtifactDirect(peer_.Base(), "a5"));
  EXPECT_EQ(*utils::ReadFile((Artifacts() / "artifact-a5.zip").string()), std::string("zip\0bytes", 9));
  EXPECT_TRUE(agent_->Exists("a5", "artifact"));
  EXPECT_EQ(logs_.Count("Fetched artifact, adding to provider list"), 1u);
}

// A transfer that does not complete leaves the local file as it was (absent
// or old), no temporary file that a scan would list, and no catalogue entry.
TEST_F(StorageAgentPeerTest, IncompleteTransfersLeaveNothingCatalogued) {
  fs::create_directories(Packages());
  // This file is on disk but not catalogued, as no scan has run, so the fetch of "old" does go to
  // the peer and could damage it.
  WriteText(Packages() / "old.zip", "old content");
  peer_.Cut("GET", FetchPath("package", "cut"), 1000);
  peer_.Cut("GET", FetchPath("package", "old"), 10);
  // This fetch ends through the 500 ms idle timeout from FastOptions, so the test takes at least
  // that long.
  peer_.Hang("GET", FetchPath("package", "hang"));
  peer_.Respond("GET", FetchPath("package", "refused"), 400, boost::json::object{{"detail", "no"}});

  for (const char* id : {"cut", "old", "hang", "refused"}) {
    auto fetched = agent_->FetchPackageDirect(peer_.Base(), id);
    EXPECT_FALSE(fetched) << id;
    EXPECT_FALSE(agent_->Exists(id, "package")) << id;
  }
  EXPECT_EQ(agent_->FetchPackageDirect(peer_.Base(), "refused").error().message(),
            R"(fetch failed: status - 400 Bad Request: {"detail":"no"})");
  EXPECT_EQ(*utils::ReadFile((Packages() / "old.zip").string()), "old content");
  // Comparing the whole folder listing, not just the expected names, also catches a leftover
  // temporary file under an unknown name.
  EXPECT_EQ(FolderNames(Packages()), std::vector<std::string>{"old.zip"});
  EXPECT_EQ(logs_.Count("Fetched package, adding to provider list"), 0u);

  // The scan would now catalogue anything named like a package, so "cut" staying unknown confirms
  // that no partial file was left under its final name.
  agent_->RefreshPackages();
  EXPECT_FALSE(agent_->Exists("cut", "package"));
}

TEST_F(StorageAgentPeerTest, FetchFromANodeResolvesItsAddress) {
  fs::create_directories(Packages());
  auto resolver = std::make_shared<FixedAddress>(std::string("127.0.0.1"));
  agent_->AddAddressManager("swarm-1", resolver);
  ASSERT_TRUE(agent_->FetchPackage("swarm-1", "node-7", "p3"));
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"node-7"});
  EXPECT_EQ(peer_.RequestsTo(FetchPath("package", "p3")).size(), 1u);
  EXPECT_TRUE(agent_->Exists("p3", "package"));
}

// Three ways to have no address: no manager for the swarm, a manager that can't resolve the node,
// and a manager that was removed. The resolver's own error is passed on unchanged, and the empty
// request list shows that each attempt ended before any network use.
TEST_F(StorageAgentPeerTest, FetchFromANodeFailsWithoutAnAddress) {
  fs::create_directories(Packages());
  auto none = agent_->FetchPackage("swarm-2", "node-7", "p3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "address manager not found for swarm-2");

  agent_->AddAddressManager("swarm-2", std::make_shared<FixedAddress>(Error::New("cannot get address for node:node-7")));
  auto unresolved = agent_->FetchArtifact("swarm-2", "node-7", "a3");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "cannot get address for node:node-7");

  agent_->RemoveAddressManager("swarm-2");
  EXPECT_EQ(agent_->FetchPackage("swarm-2", "node-7", "p3").error().message(), "address manager not found for swarm-2");
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_FALSE(agent_->Exists("p3", "package"));
}

// The swarm ID "registry" selects the registry address in place of a node lookup, so no address
// manager is needed for it and the node ID "anyone" has no effect.
TEST_F(StorageAgentPeerTest, FetchFromTheRegistryUsesItsAddress) {
  fs::create_directories(Packages());
  ASSERT_TRUE(agent_->SetRegistryServer(peer_.Base()));
  agent_->AddAddressManager("swarm-1", std::make_shared<FixedAddress>(Error::New("must not resolve")));
  ASSERT_TRUE(agent_->FetchPackage("registry", "anyone", "p4"));
  EXPECT_EQ(peer_.RequestsTo(FetchPath("package", "p4")).size(), 1u);
}

}  // namespace
}  // namespace qanto::storage
