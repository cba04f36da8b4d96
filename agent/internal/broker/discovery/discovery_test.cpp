/*
 * Exercises the discovery library at three levels: address ranking and formatting, the reading of
 * one advertisement's TXT strings, and the whole path from a browse to a list of managers. The
 * address tests are mostly tables of inputs and expected results run through parameterised suites.
 * The manager tests put FakeService in the place of the network: FindManagers asks it for a
 * resolver, the resolver records the browse and hands over the prepared entries, and the tests
 * check what survives. Only the routable address test depends on the machine it runs on.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/broker/discovery/addresses.h"
#include "agent/internal/broker/discovery/discovery.h"
#include "agent/internal/broker/discovery/managers.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::broker::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// First in this file, so that nothing of the library has run before it.
TEST(NewDiscoveryService, AvahiIsQuietedBeforeTheProgramStarts) {
  // Set before main, while no other thread runs, and never by a later call.
  const char* quiet = std::getenv("AVAHI_COMPAT_NOWARN");
  ASSERT_NE(quiet, nullptr);
  EXPECT_STREQ(quiet, "1");
  ASSERT_NE(NewDiscoveryService(), nullptr);
  // Compares the pointers, not the texts, so a repeated setenv that replaced the stored string
  // would show here as well.
  EXPECT_EQ(std::getenv("AVAHI_COMPAT_NOWARN"), quiet);
}

// The higher score comes first. The expected order below has the scores 4, 3, 2, 1 and 0, and
// "myhost" is dropped because it does not parse as an address.
TEST(SortIPAddresses, RanksByKindAndDropsWhatIsNoAddress) {
  EXPECT_THAT(SortIPAddresses({"fd00::1", "8.8.8.8", "192.168.1.2", "100.100.1.1", "169.254.3.4", "myhost"}),
              ElementsAre("169.254.3.4", "192.168.1.2", "100.100.1.1", "8.8.8.8", "fd00::1"));
  // Each text here is close to an address but must be refused: brackets, a port, a prefix length,
  // a zone, nothing at all, and an octet with a leading zero.
  EXPECT_THAT(SortIPAddresses({"[::1]", "10.0.0.1:80", "10.0.0.0/8", "fe80::1%eth0", "", "010.0.0.1"}), IsEmpty());
  // Equal scores keep their order; texts come back unchanged.
  EXPECT_THAT(SortIPAddresses({"10.0.0.2", "::ffff:10.0.0.1", "192.168.0.1"}),
              ElementsAre("10.0.0.2", "::ffff:10.0.0.1", "192.168.0.1"));
}

// One row of the score table: an address and the rank it must get, where a higher score sorts
// earlier.
struct ScoreCase {
  const char* address;
  int score;
};

class SortingScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(SortingScore, FollowsTheTable) {
  auto a = ParseIP(GetParam().address);
  // An address that does not parse stops the case here, since the next line dereferences the
  // optional.
  ASSERT_TRUE(a.has_value()) << GetParam().address;
  EXPECT_EQ(GetSortingScoreForIPAddress(*a), GetParam().score) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SortingScore,
                         ::testing::Values(ScoreCase{"169.254.0.1", 4}, ScoreCase{"192.168.1.1", 3},
                                           ScoreCase{"192.169.1.1", 1}, ScoreCase{"10.1.2.3", 3},
                                           ScoreCase{"172.15.0.1", 1}, ScoreCase{"172.16.0.1", 3},
                                           ScoreCase{"172.31.255.1", 3}, ScoreCase{"172.32.0.1", 1},
                                           ScoreCase{"127.0.0.1", 3}, ScoreCase{"100.63.0.1", 1},
                                           ScoreCase{"100.64.0.1", 2}, ScoreCase{"100.127.0.1", 2},
                                           ScoreCase{"100.128.0.1", 1}, ScoreCase{"8.8.8.8", 1},
                                           ScoreCase{"::ffff:10.0.0.1", 3}, ScoreCase{"::ffff:169.254.1.1", 4},
                                           ScoreCase{"fd00::1", 0}, ScoreCase{"::1", 0}));

// An address as it may be written, with or without port and brackets, and the host expected for
// use in a URL.
struct FormatCase {
  const char* in;
  const char* out;
};

class FormatAddressCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatAddressCases, GivesTheUrlHost) { EXPECT_EQ(FormatAddress(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Forms, FormatAddressCases,
    ::testing::Values(FormatCase{"192.168.1.5:3001", "192.168.1.5"}, FormatCase{"[::1]:3001", "127.0.0.1"},
                      FormatCase{"[::1]", "127.0.0.1"}, FormatCase{"::1", "127.0.0.1"},
                      FormatCase{"fe80::1", "[fe80::1]"}, FormatCase{"[fe80::1]", "[fe80::1]"},
                      FormatCase{"[fe80::1]:80", "[fe80::1]"}, FormatCase{"myhost:80", "myhost"},
                      FormatCase{"10.0.0.1", "10.0.0.1"}, FormatCase{"", ""}));

TEST(IsIPv6, OnlyAddressesWithAnIPv4FormAreNot) {
  EXPECT_FALSE(IsIPv6("10.0.0.1"));
  EXPECT_FALSE(IsIPv6("::ffff:10.0.0.1"));
  EXPECT_TRUE(IsIPv6("fd00::1"));
  EXPECT_TRUE(IsIPv6("[fe80::1]"));
  // A host name also counts, because the question is whether the text has an IPv4 form, not
  // whether it is a valid IPv6 address.
  EXPECT_TRUE(IsIPv6("myhost"));
}

// Uses the real interfaces, so it checks properties of each result rather than fixed values; a
// machine with no routable address passes with an empty list.
TEST(GetRoutableIPAddresses, LeavesOutLoopbackAndLinkLocal) {
  auto addresses = GetRoutableIPAddresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  for (const auto& a : *addresses) {
    auto ip = ParseIP(a);
    ASSERT_TRUE(ip.has_value()) << a;
    EXPECT_FALSE(ip->is_loopback()) << a;
    EXPECT_FALSE(a.starts_with("169.254.")) << a;
    EXPECT_FALSE(a.starts_with("fe80:")) << a;
    // Neither a zone such as "%eth0" nor a prefix length such as "/24" may be left on the text.
    EXPECT_EQ(a.find('%'), std::string::npos) << a;
    EXPECT_EQ(a.find('/'), std::string::npos) << a;
  }
}

// Builds an advertisement in which only the TXT strings and addresses vary. The port field is
// fixed at 3001, but the manager code takes its ports from the TXT strings, so tests must pass
// those explicitly.
ServiceEntry Entry(std::vector<std::string> text, std::vector<std::string> ipv4 = {"192.168.1.7"}) {
  return ServiceEntry{.instance = "control-api-x",
                      .service = "_control_api._tcp.",
                      .domain = "local.",
                      .host_name = "node.local.",
                      .port = 3001,
                      .text = std::move(text),
                      .ipv4 = std::move(ipv4)};
}

TEST(GetResolvedService, ReadsTheTxtStrings) {
  // The value ends at a second "=", so "nodeID=a=b" gives "a". "junk" has no "=" and is skipped,
  // and the later of two equal keys wins, which gives port 3001 rather than 1. Of the two
  // addresses the first is taken.
  auto r = GetResolvedService(Entry({"nodeID=a=b", "junk", "RUNTIME_API_PORT=1", "RUNTIME_API_PORT=3001"},
                                    {"192.168.1.7", "10.0.0.1"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->NodeID, "a");
  EXPECT_EQ(r->APIPort, "3001");
  EXPECT_EQ(r->MQTTPort, "");
  EXPECT_EQ(r->IPv4, "192.168.1.7");
  EXPECT_EQ(r->Hostname, "node.local.");

  auto no_id = GetResolvedService(Entry({"RUNTIME_NODE_ID=x"}));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "cannot find nodeID");
  // An ID alone is not enough: without an IPv4 address the entry is refused.
  EXPECT_FALSE(GetResolvedService(Entry({"nodeID=x"}, {})));
}

// A resolver that delivers fixed entries and checks the browse it is given.
class FakeService : public DiscoveryService {
 public:
  std::vector<ServiceEntry> entries;
  std::optional<Error> resolver_error;
  // Time left until the deadline when the browse began, so a little less than the time-out asked
  // for.
  std::chrono::milliseconds browse_time{0};
  std::string browsed;

  Result<std::unique_ptr<DiscoveryResolver>> NewResolver() override {
    // Lets a test fail the step before browsing, which callers report differently from a failed
    // browse.
    if (resolver_error) return *resolver_error;
    return std::unique_ptr<DiscoveryResolver>(new Resolver(*this));
  }
  Result<std::unique_ptr<DiscoveryServer>> Register(std::string_view, std::string_view, std::string_view, int,
                                                    const std::vector<std::string>&,
                                                    const std::vector<std::string>&) override {
    return Error::New("not used");
  }

 private:
  // Keeps a reference to the fake, which must therefore outlive the resolvers it hands out.
  struct Resolver : DiscoveryResolver {
    explicit Resolver(FakeService& s) : s(s) {}
    Result<void> Browse(const Context& ctx, std::string_view service, std::string_view domain,
                        const EntryHandler& on_entry) override {
      s.browsed = std::string(service) + " " + std::string(domain);
      // Dereferences the deadline, so the fake can only be browsed with a context that has one.
      s.browse_time = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - Context::Clock::now());
      for (const auto& e : s.entries) on_entry(e);
      // Fails after the entries have gone out, which proves to the tests that callers keep what
      // was delivered despite the error.
      return Error::New("browse failed after delivering");
    }
    FakeService& s;
  };
};

TEST(FindManagers, KeepsOtherNodesValidAdvertisementsInOrder) {
  log::LogCapture logs;
  FakeService fake;
  // Of the six entries, the second is this node, the third has no ID and the fourth has no
  // address. The first, fifth and sixth remain, which makes three.
  fake.entries = {Entry({"nodeID=N1", "RUNTIME_API_PORT=3001", "RUNTIME_MQTT_PORT=1883"}),
                  Entry({"nodeID=self", "RUNTIME_API_PORT=3001"}), Entry({"RUNTIME_API_PORT=3001"}),
                  Entry({"nodeID=N2"}, {}), Entry({"nodeID=N3", "RUNTIME_MQTT_PORT=1883"}, {"10.0.0.3"}),
                  Entry({"nodeID=N1", "RUNTIME_API_PORT=3001", "RUNTIME_MQTT_PORT=1883"})};
  auto found = FindManagers(fake, std::chrono::seconds(2), "self");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(fake.browsed, "_control_api._tcp local.");
  // The lower bound leaves 100 ms for the time that passes between setting the deadline and
  // reading it.
  EXPECT_GT(fake.browse_time, std::chrono::milliseconds(1900));
  EXPECT_LE(fake.browse_time, std::chrono::milliseconds(2000));
  ASSERT_EQ(found->size(), 3u);
  const ManagerService& first = (*found)[0];
  EXPECT_EQ(first.Host, "192.168.1.7");
  EXPECT_EQ(first.Hostname, "node.local.");
  EXPECT_EQ(first.ControlAPIAddress, "http://192.168.1.7:3001");
  EXPECT_EQ(first.BrokerAddress, "mqtt://192.168.1.7:1883");
  EXPECT_EQ(first.NodeID, "N1");
  // N3 advertises no API port, and the address is still built, with nothing after the colon.
  EXPECT_EQ((*found)[1].ControlAPIAddress, "http://10.0.0.3:");
  EXPECT_EQ((*found)[1].BrokerAddress, "mqtt://10.0.0.3:1883");
  // The same node advertised twice is listed twice; nothing removes duplicates.
  EXPECT_EQ((*found)[2].NodeID, "N1");
  EXPECT_EQ(logs.Count("Skipping current machine"), 1u);
  auto invalid = logs.WithMessage("Skipping invalid entry");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].attrs["error"], "cannot find nodeID");
}

TEST(ManagerService, JsonKeysInOrder) {
  // The key names differ from the field names: ControlAPIAddress is written as "serverAddress".
  auto text = utils::json::Encode(NewManagerService("192.168.1.7", "3001", "1883", "node.local.", "N1"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"host":"192.168.1.7","hostname":"node.local.","serverAddress":"http://192.168.1.7:3001",)"
            R"("brokerAddress":"mqtt://192.168.1.7:1883","nodeId":"N1"})");
  auto empty = utils::json::Encode(std::vector<ManagerService>{});
  ASSERT_TRUE(empty);
  // An empty list must encode as an array, not as null.
  EXPECT_EQ(*empty, "[]");
}

TEST(FindManagers, ZeroTimeoutBrowsesFiveSecondsAndNothingFoundIsAnEmptyList) {
  FakeService fake;
  auto found = FindManagers(fake, std::chrono::milliseconds(0), "self");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // Zero stands for the default of five seconds, not for an immediate return.
  EXPECT_GT(fake.browse_time, std::chrono::milliseconds(4900));
}

TEST(FindManagers, ResolverFailureIsWrapped) {
  FakeService fake;
  fake.resolver_error = Error::New("no sockets");
  auto found = FindManagers(fake, std::chrono::seconds(1), "self");
  ASSERT_FALSE(found);
  // Each layer puts its own prefix before the message, the outermost first.
  EXPECT_EQ(found.error().message(), "cannot resolve api: cannot initialise resolver: no sockets");
}

}  // namespace
}  // namespace qanto::broker::discovery
