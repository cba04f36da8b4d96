/*
 * Checks how NewSharedServices turns a node, a broker address and a list of options into a
 * container. Options run in list order on the container being built, the first error ends the
 * construction, and a missing node is reported even when the options succeed. The cases use small
 * recording options or a database in a temporary directory, so they need no broker. The slot test
 * then shows that Get builds a service on first use, shares it among threads and keeps it per
 * container.
 */
#include "agent/internal/api/services/shared_services.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qanto::api::services {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and removes it with its contents on destruction. The tests declare it
// before the services, so it is destroyed after them and an open database never loses its
// directory.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qanto-services-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and `pattern` names a real directory only after the call succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

config::NodeInformation Node() {
  config::NodeInformation info;
  info.node_id = "node-1";
  info.organization_id = "org-1";
  return info;
}

// Makes an option that notes its name in `ran` and then succeeds or fails. `ran` is captured by
// reference and must outlive the option. The name is pushed before the failure check, so a failing
// option still shows as run.
SharedServicesOptions Record(std::vector<std::string>& ran, std::string name, bool fail = false) {
  return [&ran, name, fail](SharedServices&) -> Result<void> {
    ran.push_back(name);
    if (fail) return Error::New(name + " failed");
    return Ok();
  };
}

TEST(SharedServicesTest, OptionsRunInOrderAndTheFirstFailureStopsTheRest) {
  std::vector<std::string> ran;
  auto services = NewSharedServices(Node(), "mqtt://localhost:1", {Record(ran, "a"), Record(ran, "b", true),
                                                                   Record(ran, "c")});
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message(), "b failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(SharedServicesTest, FailedDatabaseStopsBeforeTheMQTTClientConnects) {
  TempDir dir;
  // The database option puts control.sqlite below the path it is given. Below a regular file
  // nothing can be created, so the option fails whatever rights the user has.
  std::string not_a_dir = dir.path() + "/file";
  std::ofstream(not_a_dir) << "x";
  // WithDefaultMQTT would end the process: no broker listens there.
  auto services = NewSharedServices(Node(), "mqtt://127.0.0.1:1", {WithDatabasePath(not_a_dir), WithDefaultMQTT()});
  ASSERT_FALSE(services);
  EXPECT_TRUE(services.error().message().starts_with("cannot connect to database: ")) << services.error().message();
}

TEST(SharedServicesTest, WithoutNodeInformationTheOptionsStillRun) {
  TempDir dir;
  std::vector<std::string> ran;
  // Both options succeed, so the error can only come from the node check. The entry in `ran` and
  // the database file show that this check does not cut the options short.
  auto services = NewSharedServices(std::nullopt, "", {WithDatabasePath(dir.path()), Record(ran, "after")});
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message(), "node info is required");
  EXPECT_EQ(ran, (std::vector<std::string>{"after"}));
  EXPECT_TRUE(fs::exists(dir.path() + "/control.sqlite"));
}

TEST(SharedServicesTest, HoldsWhatTheOptionsGaveAndNamesWhatIsMissing) {
  TempDir dir;
  auto services = NewSharedServices(Node(), "mqtt://localhost:1883", {WithDatabasePath(dir.path()),
                                                                      WithApprovalService()});
  ASSERT_TRUE(services) << services.error().message();
  // The first star unwraps the Result, the second the pointer it holds.
  auto& s = **services;
  EXPECT_EQ(s.GetNodeID(), "node-1");
  EXPECT_EQ(s.GetBrokerAddress(), "mqtt://localhost:1883");
  EXPECT_NE(s.GetDiscoveryService(), nullptr);
  ASSERT_NE(s.GetDB(), nullptr);
  EXPECT_TRUE(s.GetDB()->GetSwarmsForOrganization(Context::Background(), config::kDefaultOrganizationID));
  // No option supplied these three services, so each getter returns an error naming its service.
  EXPECT_EQ(s.GetMQTT().error().message(), "mqtt client not initialized");
  EXPECT_EQ(s.GetStorageAgent().error().message(), "storage agent not initialized");
  EXPECT_EQ(s.GetVistrelService().error().message(), "vistrel service not initialized");
  // After closing, GetDB still gives a usable pointer, but the query that succeeded above now
  // returns an error.
  s.CloseDB();
  EXPECT_FALSE(s.GetDB()->GetSwarmsForOrganization(Context::Background(), config::kDefaultOrganizationID));
}

// A service only this test knows: it counts its builds, and its first
// build fails.
struct CountingService {
  std::string node_id;
  // Shared by all containers in the process, and atomic because builds may run on different
  // threads.
  static inline std::atomic<int> builds{0};
};
Result<std::shared_ptr<CountingService>> BuildCountingService(SharedServices& services) {
  // The counter rises before the check, so the failed build is counted too.
  if (++CountingService::builds == 1) return Error::New("not yet");
  return std::make_shared<CountingService>(CountingService{services.GetNodeID()});
}
// The one declaration the service costs.
inline constexpr ServiceSlot<CountingService> kCountingService{"counting", &BuildCountingService};

TEST(SharedServicesTest, AServiceIsBuiltOnceFromItsSlotAndAFailedBuildIsTriedAgain) {
  // Makes the next build the failing one, also when the test is repeated in one process.
  CountingService::builds = 0;
  auto services = NewSharedServices(Node(), "", {});
  ASSERT_TRUE(services);
  auto failed = (*services)->Get(kCountingService);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot create counting service: not yet");

  // Many first users at once get one instance, built once.
  std::vector<std::shared_ptr<CountingService>> got(8);
  std::vector<std::thread> users;
  // Each thread writes only its own element and the vector is not resized meanwhile, so no lock is
  // needed; the joins make the writes visible here.
  for (auto& g : got) users.emplace_back([&] { g = (*services)->Get(kCountingService).value(); });
  for (auto& u : users) u.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(got[0]->node_id, "node-1");
  // One failed build plus one successful build. A second success among the eight threads would
  // give at least 3.
  EXPECT_EQ(CountingService::builds, 2);

  // Another container has its own.
  auto other = NewSharedServices(Node(), "", {});
  ASSERT_TRUE(other);
  // The same slot gives another instance here, because what was built is kept in the container and
  // not in the slot. This is the third build, so the failure on the first does not apply.
  EXPECT_NE((*other)->Get(kCountingService).value().get(), got[0].get());
}

TEST(SharedServicesTest, WithoutDatabaseOptionThereIsNoDatabase) {
  auto services = NewSharedServices(Node(), "", {});
  ASSERT_TRUE(services);
  EXPECT_EQ((*services)->GetDB(), nullptr);
  (*services)->CloseDB();
}

}  // namespace
}  // namespace qanto::api::services
