/*
 * Checks the user service against the seeded database of the shared query fixture. Results are
 * compared through the service and, for creation, also by counting rows in org_user, so that a
 * refused call is shown to have left nothing behind.
 */
#include "agent/internal/api/services/user/user.h"

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::user {
namespace {

class UserServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as q_ is dereferenced on the next line.
    db::QueriesTest::SetUp();
    // The service owns its own copy of the Queries object.
    service_ = std::make_unique<Service>(std::make_shared<db::Queries>(*q_));
  }
  std::unique_ptr<Service> service_;
};

TEST_F(UserServiceTest, GetsTheSeededUserWithItsOrganisation) {
  auto user = service_->Get(ctx_, kUser);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(*user);
  EXPECT_EQ((*user)->ID, kUser);
  EXPECT_EQ((*user)->Organization.ID, kOrg);
  EXPECT_FALSE((*user)->Organization.Name.empty());
  // Doubled braces are fmt's escape for single ones. For user "u" in organisation "o" named "n"
  // the text is {"ID":"u","Organization":{"ID":"o","Name":"n"}}, which pins both key names and
  // order.
  EXPECT_EQ(utils::json::Encode(**user).value(),
            fmt::format(R"({{"ID":"{}","Organization":{{"ID":"{}","Name":"{}"}}}})", kUser, kOrg,
                        (*user)->Organization.Name));

  // An unknown user is neither a user nor an error.
  auto missing = service_->Get(ctx_, "no-such-user");
  // The outer result succeeded; only the optional inside it is empty.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(UserServiceTest, CreatesUnderTheGivenOrAFreshID) {
  auto given = service_->Create(ctx_, kOrg, "11111111-2222-3333-4444-555555555555");
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(given->ID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(given->Organization.ID, kOrg);

  // An empty ID asks for a generated one, 36 characters long as UUID text.
  auto fresh = service_->Create(ctx_, kOrg, "");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->ID.size(), 36u);
  EXPECT_NE(fresh->ID, given->ID);
  EXPECT_EQ(Select("SELECT count(*) FROM org_user WHERE id = '" + fresh->ID + "'"), "1");

  // The same ID twice stores nothing more.
  auto again = service_->Create(ctx_, kOrg, given->ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrUserExists()));
  // The count stays at 1: the refused call neither added nor removed a row.
  EXPECT_EQ(Select("SELECT count(*) FROM org_user WHERE id = '" + given->ID + "'"), "1");
}

TEST_F(UserServiceTest, AUserOfAnUnknownOrganisationIsNotStored) {
  // Fixed by the test, so that the same ID can be tried again after the refusal.
  const std::string id = "22222222-3333-4444-5555-666666666666";
  auto refused = service_->Create(ctx_, "no-such-org", id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnknownOrganization()));
  EXPECT_EQ(Select("SELECT count(*) FROM org_user WHERE id = '" + id + "'"), "0");
  // The ID is still free.
  auto created = service_->Create(ctx_, kOrg, id);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Organization.ID, kOrg);
}

}  // namespace
}  // namespace qanto::api::services::user
