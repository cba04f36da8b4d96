// The element import of every start, against the loopback fake of a
// control API (tests/fakes/control_server.py).

#include "agent/internal/startup/upgrade.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/installer/temp_dir.h"
#include "agent/internal/installer/zip.h"

namespace qanto::startup {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Returns the same signature for any input, so the tests need no key.
class FakeSigner : public api::Signable {
 public:
  Result<std::string> SignJSON(const json::value&) const override { return std::string("signed"); }
};

// Gives each test its own temporary folder and its own fake server, so neither packages nor
// recorded requests carry over from one test to the next.
class UpdateElementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = installer::TempDir::Make("upgrade-test-");
    // A failed assertion returns from SetUp here, before the result is dereferenced.
    ASSERT_TRUE(made);
    dir_ = std::make_unique<installer::TempDir>(std::move(*made));
    root_ = dir_->path();
    packages_ = root_ / "packages";
    fs::create_directories(packages_);
  }

  // A package of element `id` at `version`.
  void Package(const std::string& file, const std::string& id, const std::string& name, const std::string& version) {
    // The sources lie beside the packages folder and not in it, so the import scan sees just the
    // finished archive.
    fs::path folder = root_ / ("src-" + file);
    fs::create_directories(folder);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before ZipFolder reads it.
    std::ofstream(folder / "publish.json")
        << json::serialize(json::object{{"id", id}, {"name", name}, {"version", version}});
    std::ofstream(folder / "main.py") << "print('hello')\n";
    ASSERT_TRUE(installer::ZipFolder(folder.string(), (packages_ / file).string()));
  }

  // The request paths as the fake server lists them; the tests compare this whole sequence, so an
  // extra, missing or reordered call fails them.
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto& r : control_.Requests()) paths.push_back(std::string(r.at("path").as_string()));
    return paths;
  }

  // The node ID given here is what comes back as "nodeId" in the body of the variant lookup.
  api::Client Client() {
    return api::Client(api::ApiClient(control_.base_url()), std::make_shared<FakeSigner>(), "node-1",
                       std::string(api::kDefaultUserID));
  }

  std::unique_ptr<installer::TempDir> dir_;
  fs::path root_;
  fs::path packages_;
  api::testing::FakeServer control_{"control_server.py"};
};

// The file names set the order: the import sorts them, so ".DS_Store" comes before "a-known.zip"
// and "b-new.zip", and the expected requests rely on that.
TEST_F(UpdateElementsTest, KnownVersionsAreSkippedAndOthersImportedWithTheFallbacks) {
  Package("a-known.zip", "e1", "detector", "1.0.0");
  Package("b-new.zip", "e2", "tracker", "2.0.0");
  // The length is explicit because the text starts with a zero byte and would otherwise be read as
  // empty; 9 is its 8 bytes plus the terminator.
  std::ofstream(packages_ / ".DS_Store") << std::string("\0\0\0\1Bud1", 9);
  // A folder among the packages must be passed over without a request or a warning.
  fs::create_directories(packages_ / "nested");

  // The agent's variant route is missing: the registry-style one answers,
  // and it knows only e1 1.0.0. The admin import is missing too.
  control_.Respond("POST", "/agent/elements/get-variants", 404, json::object{});
  control_.Respond("GET", "/elements/e1/versions/1.0.0/variants", 200,
                   json::array{json::object{{"id", "v1"}, {"elementId", "e1"}, {"version", "1.0.0"}}});
  control_.Respond("POST", "/admin/elements/import", 404, json::object{});

  log::LogCapture logs;
  UpdateElementsFrom(Client(), packages_.string());

  // Detector needs two lookups and stops there as known; tracker needs two lookups and then two
  // imports, six requests in all. The unreadable file adds none.
  EXPECT_EQ(Paths(), (std::vector<std::string>{
                         "/agent/elements/get-variants", "/elements/e1/versions/1.0.0/variants",
                         "/agent/elements/get-variants", "/elements/e2/versions/2.0.0/variants",
                         "/admin/elements/import", "/elements/import"}));
  auto requests = control_.Requests();
  // Objects compare by key and value, so the order in which the client writes the fields does not
  // matter.
  EXPECT_EQ(json::parse(std::string(requests[0].at("body").as_string())),
            (json::object{{"elementID", "e1"}, {"version", "1.0.0"}, {"nodeId", "node-1"}}));
  // The last request is the registry import, and it must carry the new package, not the known one.
  EXPECT_NE(std::string(requests.back().at("body").as_string()).find("b-new.zip"), std::string::npos);

  auto skipped = logs.WithMessage("skipping element as already installed");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].attrs["name"], "detector");
  auto unreadable = logs.WithMessage("cannot read element details");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].attrs["name"], ".DS_Store");
  auto imported = logs.WithMessage("imported element");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].attrs["name"], "tracker");
  EXPECT_EQ(imported[0].attrs["version"], "2.0.0");
}

// An empty list is a successful answer, so the lookup does not fall back, yet the version still
// counts as unknown and is imported. The 500 differs from a not-found, so the registry import is
// not tried either.
TEST_F(UpdateElementsTest, AnEmptyVariantListOrAFailedImportIsLoggedAndTheRestGoOn) {
  Package("a.zip", "e1", "detector", "1.0.0");
  Package("b.zip", "e2", "tracker", "2.0.0");
  control_.Respond("POST", "/agent/elements/get-variants", 200, json::array{});
  control_.Respond("POST", "/admin/elements/import", 500, json::object{{"error", "disk full"}});

  log::LogCapture logs;
  UpdateElementsFrom(Client(), packages_.string());

  // No fallback for anything but a missing route.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/agent/elements/get-variants", "/admin/elements/import",
                                               "/agent/elements/get-variants", "/admin/elements/import"}));
  auto failed = logs.WithMessage("failed to import element");
  // Two records show that the first failure did not end the loop.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].attrs["name"], "detector");
  EXPECT_EQ(failed[1].attrs["name"], "tracker");
}

TEST_F(UpdateElementsTest, AMissingFolderImportsNothing) {
  log::LogCapture logs;
  UpdateElementsFrom(Client(), (root_ / "none").string());
  EXPECT_TRUE(Paths().empty());
  // The message about checking for new elements comes from UpdateElements, which this test
  // bypasses, so even that one is absent.
  EXPECT_EQ(logs.Records().size(), 0u);
}

}  // namespace
}  // namespace qanto::startup
