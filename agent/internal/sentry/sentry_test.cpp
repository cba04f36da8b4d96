/*
 * Checks how DSNs are parsed and refused and how a switched-off client behaves, without sending
 * anything.
 */
#include "agent/internal/sentry/sentry.h"

#include <gtest/gtest.h>

namespace qanto::sentry {
namespace {

TEST(DsnTest, Parses) {
  auto dsn = ParseDsn("https://abc123@reports.example.com/42");
  ASSERT_TRUE(dsn) << dsn.error().message();
  EXPECT_EQ(dsn->public_key, "abc123");
  EXPECT_EQ(dsn->host, "reports.example.com");
  EXPECT_EQ(dsn->project_id, "42");
  EXPECT_EQ(dsn->EnvelopeUrl(), "https://reports.example.com/api/42/envelope/");
  auto local = ParseDsn("http://key@127.0.0.1:9000/prefix/7");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->EnvelopeUrl(), "http://127.0.0.1:9000/api/7/envelope/");
}

TEST(DsnTest, RejectsBadDsns) {
  // In order: no URI, a foreign scheme, no user, no project ID, no host. Init must fail as well,
  // not fall back to a switched-off client.
  for (const char* bad : {"not a dsn", "ftp://k@h/1", "https://host/1", "https://k@host/", "https://k@/1"}) {
    EXPECT_FALSE(ParseDsn(bad)) << bad;
    EXPECT_FALSE(Client::Init({bad, false, 0})) << bad;
  }
}

TEST(ClientTest, EmptyDsnIsOff) {
  auto client = Client::Init({});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->enabled());
  (*client)->CaptureError("ignored");
  // Nothing was queued, so this holds at once.
  EXPECT_TRUE((*client)->Flush(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace qanto::sentry
