// The caller check of the sender's address, and the records a publish makes
// for a canvas without element nodes, over a real database file.

#include "agent/internal/api/services/publish/publish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/storage/agent_testing.h"

namespace qanto::api::services::publish {
namespace {

using db::Must;

// Feeds pairs of sender URL and caller address through the check. The accepted ones cover equal
// addresses, differing loopback addresses, "localhost" and IPv4 callers in mapped IPv6 form; the
// refused ones cover foreign hosts, unresolved names, other schemes, text that is no URL and an
// empty caller.
TEST(CheckRemoteAddressTest, TheAddressMustNameTheCaller) {
  struct Case {
    std::string remote;
    std::string caller;
    bool accepted;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:3001", "127.0.0.1:40000", true},
           Case{"http://127.0.0.2:3001", "127.0.0.1:40000", true},
           Case{"http://localhost:3001", "127.0.0.1:40000", true},
           Case{"https://[::1]:3001", "[::1]:40000", true},
           Case{"http://127.0.0.1:3001", "[::ffff:127.0.0.1]:40000", true},
           Case{"http://10.9.0.1:3001", "10.9.0.1:40000", true},
           Case{"http://10.9.0.1:3001", "[::ffff:10.9.0.1]:40000", true},
           Case{"http://10.1.2.3:3001", "127.0.0.1:40000", false},
           Case{"http://127.0.0.1:3001", "10.9.0.1:40000", false},
           Case{"http://localhost:3001", "10.9.0.1:40000", false},
           Case{"http://agent.example:3001", "10.9.0.1:40000", false},
           Case{"file:///etc/passwd", "127.0.0.1:40000", false},
           Case{"127.0.0.1:3001", "127.0.0.1:40000", false},
           Case{"not a url", "127.0.0.1:40000", false},
           Case{"http://127.0.0.1:3001", "", false},
       }) {
    SCOPED_TRACE(c.remote + " from " + c.caller);
    auto checked = CheckRemoteAddress(c.remote, c.caller);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted);
    if (!checked) {
      // Each refusal carries the same text, so the reason for it is not told apart.
      EXPECT_EQ(checked.error().message(), "remote address does not match the caller");
    }
  }
}

// Sets up the publish service over the test database. The element service is null, which works
// only because no node built by Request has an element part: PublishCanvas then never reaches
// providePackage. A test with a real element node needs a real element service and storage agent.
class PublishServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    QueriesTest::SetUp();
    queries_ = std::make_shared<db::Queries>(*q_);
    service_ = std::make_unique<Service>(queries_, std::make_shared<storage::NullStorageAgent>(), nullptr);
  }

  PublishRequest Request(const std::string& version, const std::string& name) {
    PublishRequest request;
    request.CanvasVersionID = version;
    request.Canvas.Name = name;
    request.Canvas.FrameMethod = "lossless";
    // A placeholder and an element node without its element part need no
    // package.
    request.Canvas.Properties.Nodes = {canvas::CanvasNode{"p1", "placeholder", {}, {}},
                                       canvas::CanvasNode{"n1", "element", {}, {}}};
    // Not contacted in these tests, as no package is fetched.
    request.RemoteAddress = "http://127.0.0.1:1";
    return request;
  }

  // The project is p2 in every call, so tests that publish several canvases share one project row.
  Result<void> Publish(const std::string& user, const std::string& canvas, const std::string& version,
                       const std::string& name = "pub") {
    return service_->PublishCanvas(ctx_, canvas, user, kOrg, "cluster", "p2", Request(version, name));
  }

  std::shared_ptr<db::Queries> queries_;
  std::unique_ptr<Service> service_;
};

// Publishes the same version twice and then a new one as another user, checking the rows after
// each step.
TEST_F(PublishServiceTest, MakesWhatIsMissingOnce) {
  ASSERT_TRUE(Publish(kUser, "c2", "v2"));
  EXPECT_EQ(Select("SELECT name || '/' || creator_id FROM project WHERE id = 'p2'"), std::string("pub/") + kUser);
  // The canvas row is inserted without a latest version; v2 gets there through the later update in
  // the transaction.
  EXPECT_EQ(Select("SELECT project_id || '/' || latest_version_id FROM canvas WHERE id = 'c2'"), "p2/v2");
  EXPECT_EQ(Select("SELECT name || '/' || is_draft || '/' || frame_method FROM canvas_version WHERE id = 'v2'"),
            "pub/0/lossless");

  // Again, with another name: nothing changes.
  ASSERT_TRUE(Publish(kUser, "c2", "v2", "renamed"));
  EXPECT_EQ(Select("SELECT count(*) FROM canvas_version"), "1");
  // The second request said "renamed", but the version ID was already known, so its name was not
  // written.
  EXPECT_EQ(Select("SELECT name FROM canvas_version WHERE id = 'v2'"), "pub");
  EXPECT_EQ(Select("SELECT count(*) FROM project"), "1");

  // Another user's new version of that canvas leaves its latest version.
  ASSERT_TRUE(Publish("someone-else", "c2", "v3"));
  // The update that sets the latest version is limited to the canvas's creator. For someone-else
  // it matches no row, which is no error, so v3 exists while v2 stays the latest.
  EXPECT_EQ(Select("SELECT latest_version_id FROM canvas WHERE id = 'c2'"), "v2");
  EXPECT_EQ(Select("SELECT creator_id FROM canvas_version WHERE id = 'v3'"), "someone-else");
}

TEST_F(PublishServiceTest, ACanvasOrProjectDeletedHereIsMadeLiveAgain) {
  ASSERT_TRUE(Publish(kUser, "c2", "v2"));
  // Fills both draft columns so that the check below can tell cleared columns from ones that were
  // never set.
  Exec("UPDATE canvas SET draft_version_id = 'gone', draft_deployment_map_id = 'gone' WHERE id = 'c2'");
  Must(q_->DeleteCanvas(ctx_, {kUser, "c2"}));
  ASSERT_TRUE(Publish(kUser, "c2", "v3"));
  // The two IS NULL results are joined without a slash, so "0/v3/11" reads as not deleted, latest
  // version v3, and both draft columns null.
  EXPECT_EQ(Select("SELECT deleted || '/' || latest_version_id || '/' || (draft_version_id IS NULL) || "
                   "(draft_deployment_map_id IS NULL) FROM canvas WHERE id = 'c2'"),
            "0/v3/11");
  std::vector<std::string> versions;
  // The version from before the deletion is listed again beside the new one, so restoring brings
  // back the canvas with its history.
  for (const auto& v : Must(q_->GetCanvasVersions(ctx_, {"c2", kUser}))) versions.push_back(v.ID);
  EXPECT_THAT(versions, ::testing::UnorderedElementsAre("v2", "v3"));

  Must(q_->DeleteProject(ctx_, {kUser, "p2"}));
  ASSERT_TRUE(Publish(kUser, "c3", "v4"));
  EXPECT_EQ(Select("SELECT deleted FROM project WHERE id = 'p2'"), "0");
  EXPECT_EQ(Select("SELECT project_id || '/' || latest_version_id FROM canvas WHERE id = 'c3'"), "p2/v4");

  // Another user's deleted canvas stays as it is.
  Must(q_->DeleteCanvas(ctx_, {kUser, "c3"}));
  // Project p2 is live, so the canvas step is the one that refuses: no live row, nothing of this
  // user's to restore, and an insert that leaves the existing row alone. The second read then
  // finds nothing and yields the error.
  auto refused = Publish("someone-else", "c3", "v5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to create canvas - canvasID: c3, error: canvas deleted by another user");
  EXPECT_EQ(Select("SELECT deleted FROM canvas WHERE id = 'c3'"), "1");
  // The refusal comes before the version's transaction starts, so v5 was not written.
  EXPECT_EQ(Select("SELECT count(*) FROM canvas_version WHERE id = 'v5'"), "0");
}

TEST_F(PublishServiceTest, AVersionIsMadeTogetherWithBeingTheLatest) {
  // The trigger aborts the update of the latest version, which runs after the version's insert. It
  // does not fire on the canvas's own insert, so the failure falls exactly between the two writes
  // of the transaction.
  Exec("CREATE TRIGGER no_latest BEFORE UPDATE OF latest_version_id ON canvas "
       "BEGIN SELECT RAISE(ABORT, 'no latest'); END;");
  auto failed = Publish(kUser, "c2", "v2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to set latest canvas version - canvasVersionID: v2, error: no latest");
  // The insert of v2 had succeeded, so a count of 0 shows it was rolled back.
  EXPECT_EQ(Select("SELECT count(*) FROM canvas_version"), "0");

  Exec("DROP TRIGGER no_latest");
  // The project and canvas from the failed attempt were kept, and the retry builds on them.
  ASSERT_TRUE(Publish(kUser, "c2", "v2"));
  EXPECT_EQ(Select("SELECT latest_version_id FROM canvas WHERE id = 'c2'"), "v2");
}

// Without the table the version lookup fails with an error other than "no rows". Had that been
// taken for absence, the message would start with "failed to create canvas version".
TEST_F(PublishServiceTest, AFailedReadIsNotTakenForAbsence) {
  Exec("DROP TABLE canvas_version");
  auto published = Publish(kUser, "c2", "v2");
  ASSERT_FALSE(published);
  EXPECT_THAT(published.error().message(), ::testing::StartsWith("cannot get canvas version: "));
}

}  // namespace
}  // namespace qanto::api::services::publish
