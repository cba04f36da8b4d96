/*
 * Builds the element service through real containers with a database in a temporary directory and,
 * where needed, a fake installer. The first test covers the error without an installer and the
 * reuse of a built service. The second shows that building the element service also fills the
 * registry slot, and that a sync request reaches that registry service.
 */
#include "agent/internal/api/services/control_service_getters.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/internal/api/services/element/element_testing.h"
#include "agent/internal/api/services/shared_services_testing.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::api::services {
namespace {

namespace fs = std::filesystem;

config::NodeInformation Node() {
  config::NodeInformation info;
  info.node_id = "node-1";
  return info;
}

TEST(ElementServiceGetterTest, NeedsAnInstallerAndBuildsOnce) {
  std::string dir = (fs::temp_directory_path() / "qanto-element-getter-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);

  auto without = NewSharedServices(Node(), "", {WithDatabasePath(dir)});
  ASSERT_TRUE(without) << without.error().message();
  auto failed = (*without)->Get(kElementService);
  ASSERT_FALSE(failed);
  // The builder itself only says "cannot get installer"; Get puts the part with the slot's name in
  // front.
  EXPECT_EQ(failed.error().message(), "cannot create element service: cannot get installer");

  // A second container on the same directory: the installer is the only difference from the one
  // that failed.
  auto with = NewSharedServices(
      Node(), "", {WithDatabasePath(dir), WithInstaller(std::make_shared<element::FakeInstaller>())});
  ASSERT_TRUE(with) << with.error().message();
  auto first = (*with)->Get(kElementService);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*with)->Get(kElementService).value().get(), first->get());
  fs::remove_all(dir);
}

TEST(ElementServiceGetterTest, TheElementServiceSyncsThroughTheRegistryServiceBuiltFirst) {
  std::string dir = (fs::temp_directory_path() / "qanto-element-getter-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto services = NewSharedServices(
      Node(), "", {WithDatabasePath(dir), WithInstaller(std::make_shared<element::FakeInstaller>())});
  ASSERT_TRUE(services) << services.error().message();
  auto elements = (*services)->Get(kElementService);
  ASSERT_TRUE(elements) << elements.error().message();
  // The test never asked for the registry slot itself, so the element builder must have filled it.
  EXPECT_TRUE(SharedServicesTestPeer::IsBuilt(**services, kRegistryService));

  // The registry (no address in tests) has not answered: the sync asks the
  // registry service and fails, where a service without one only warns.
  log::LogCapture logs;
  (*elements)->SyncRegistryAsUser(Context::Background(), config::kDefaultOrganizationID, config::kDefaultUserID);
  // The outcome of the sync is read from the log, which is why the capture begins before the call.
  EXPECT_EQ(logs.Count("Unable to sync registry as no registry client provided"), 0u);
  auto failed = logs.WithMessage("cannot sync elements");
  ASSERT_EQ(failed.size(), 1u);
  // Each layer adds its own prefix; the innermost text, "registry not connected", shows that the
  // request got as far as the registry service.
  EXPECT_EQ(failed[0].attrs.at("error"), "cannot sync registry: unable to get cache data: registry not connected");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qanto::api::services
