/*
 * Drives the storage client against loopback fake peers that stand in for swarm managers and the
 * registry. A test scripts a peer's answer, hands the peer's address to the client, makes a call,
 * and then compares the result, the log or the requests the peer received. The fixture builds a
 * fresh client for each test, so managers and a registry address set in one do not reach the next.
 * Order matters inside a test: the address must be known to the client before the call that is to
 * use it.
 */
#include "agent/internal/storage/client.h"

#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/storage/fake_peer_testing.h"

namespace qanto::storage {
namespace {
using testing::FakePeer;

// The port keeps its default of 0, as no test here downloads from a node of a swarm. The 500 ms
// idle limit bounds how long a silent peer can hold up a test.
ClientOptions FastOptions() {
  ClientOptions options;
  options.http.connect_timeout = std::chrono::seconds(5);
  options.http.idle_timeout = std::chrono::milliseconds(500);
  return options;
}

// The keys are the wire names of Identifier. Entries differ in the node ID alone, so that is what
// the tests tell providers apart by.
boost::json::object Provider(std::string_view node) {
  return {{"swarmId", "s"}, {"nodeId", node}, {"publicKey", "k"}, {"requestId", "r"}};
}

// Keeps order and duplicates, so a provider listed by two managers shows up twice.
std::vector<std::string> NodeIDs(const std::vector<Identifier>& providers) {
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p.node_id);
  return ids;
}

class StorageClientTest : public ::testing::Test {
 protected:
  // The data directory need not exist: no test here gets as far as writing a file.
  StorageClient client_{"node-1", "KEY", "/nonexistent", FastOptions()};
  log::LogCapture logs_;
};

TEST_F(StorageClientTest, LookupWithNothingKnownIsEmpty) {
  // With neither a manager nor a registry there is nobody to fail, so both kinds give an empty
  // success rather than an error.
  for (auto type : {kTypePackage, kTypeArtifact}) {
    auto found = client_.FindProviders("p", type);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->empty());
  }
}

TEST_F(StorageClientTest, OnlyPackageLookupsFallBackToTheRegistry) {
  FakePeer registry;
  // The registry's list counts even though "success" is false; the same answer from a manager
  // would add nobody, as ManagersAnswersAreCollected shows.
  registry.Respond("GET", "/storage/find/package/p", 200,
                   boost::json::object{{"success", false}, {"providers", boost::json::array{Provider("reg")}}});
  ASSERT_TRUE(client_.SetRegistryServer(registry.Base()));

  auto package = client_.FindProviders("p", kTypePackage);
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(NodeIDs(*package), std::vector<std::string>{"reg"});

  auto artifact = client_.FindProviders("p", kTypeArtifact);
  ASSERT_TRUE(artifact);
  EXPECT_TRUE(artifact->empty());
  // The single request is the package lookup's. The artifact lookup came back empty without
  // contacting the registry.
  EXPECT_EQ(registry.Requests().size(), 1u);
}

TEST_F(StorageClientTest, RegistryFailureShowsItsAnswer) {
  FakePeer registry;
  registry.Respond("GET", "/storage/find/package/p", 404,
                   boost::json::object{{"status", 404}, {"error", "not found"}, {"tags", boost::json::array{"a", 1.5}}});
  ASSERT_TRUE(client_.SetRegistryServer(registry.Base()));
  auto found = client_.FindProviders("p", kTypePackage);
  ASSERT_FALSE(found);
  // The error prints the decoded answer with its keys sorted: status, error, tags as sent become
  // error, status, tags.
  EXPECT_EQ(found.error().message(), "cannot find provider: map[error:not found status:404 tags:[a 1.5]]");

  // A body that is not JSON fails at decoding, even with status 200, and so gives a different
  // message from a decoded refusal.
  registry.RespondRaw("GET", "/storage/find/package/q", 200, "not json");
  auto bad = client_.FindProviders("q", kTypePackage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot decode response: ")) << bad.error().message();
}

TEST_F(StorageClientTest, ManagersAnswersAreCollected) {
  FakePeer first, second, third;
  first.Respond("GET", "/storage/find/package/p", 200,
                boost::json::object{{"success", true}, {"providers", boost::json::array{Provider("n1"), Provider("n2")}}});
  second.Respond("GET", "/storage/find/package/p", 200,
                 boost::json::object{{"success", true}, {"providers", boost::json::array{Provider("n1")}}});
  // "success" false contributes nothing, whatever it lists.
  third.Respond("GET", "/storage/find/package/p", 200,
                boost::json::object{{"success", false}, {"providers", boost::json::array{Provider("n3")}}});
  client_.AddManager("s1", first.Base());
  client_.AddManager("s2", second.Base());
  client_.AddManager("s3", third.Base());

  auto found = client_.FindProviders("p", kTypePackage);
  ASSERT_TRUE(found) << found.error().message();
  auto ids = NodeIDs(*found);
  // The managers are asked at the same time, so the test does not rely on the order of their
  // answers and sorts before comparing.
  std::sort(ids.begin(), ids.end());
  // Lists are joined without removing duplicates: n1 and n2 from the first manager plus n1 from
  // the second make three entries.
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n1", "n2"}));
  EXPECT_EQ(found->front().public_key, "k");
}

TEST_F(StorageClientTest, FailingManagerDoesNotHideTheOthers) {
  FakePeer good, broken, failing;
  good.Respond("GET", "/storage/find/artifact/a", 200,
               boost::json::object{{"success", true}, {"providers", boost::json::array{Provider("n1")}}});
  broken.RespondRaw("GET", "/storage/find/artifact/a", 200, "<html>");
  // A failure status with a JSON body that has no "success" lists nobody.
  failing.Respond("GET", "/storage/find/artifact/a", 500, boost::json::object{{"error", "boom"}});
  client_.AddManager("s1", good.Base());
  client_.AddManager("s2", broken.Base());
  client_.AddManager("s3", failing.Base());
  // Nothing is expected to listen on port 1, so this manager fails at connecting, while s2 fails
  // at decoding.
  client_.AddManager("s4", "http://127.0.0.1:1");

  auto found = client_.FindProviders("a", kTypeArtifact);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(NodeIDs(*found), std::vector<std::string>{"n1"});
  auto failures = logs_.WithMessage("cannot find providers at manager");
  // Four managers, two failures: s2 could not be decoded and s4 could not be reached. The 500 from
  // s3 held readable JSON, so it counts as an answer that lists nobody and is not logged here.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) EXPECT_TRUE(f.attrs.at("swarmID") == "s2" || f.attrs.at("swarmID") == "s4");
}

TEST_F(StorageClientTest, LookupFailsWhenNoManagerAnswered) {
  FakePeer broken;
  broken.RespondRaw("GET", "/storage/find/package/p", 200, "oops");
  // The sole manager fails and no registry is set, which is the case where the lookup itself
  // fails, with the manager's own error.
  client_.AddManager("s1", broken.Base());
  auto found = client_.FindProviders("p", kTypePackage);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("cannot decode response: ")) << found.error().message();

  // A manager that answered with nobody makes an empty result no failure.
  FakePeer empty;
  // The broken s1 is still registered. One answer from s2, the fake's unscripted default, is
  // enough to turn the same lookup into a success.
  client_.AddManager("s2", empty.Base());
  auto none = client_.FindProviders("p", kTypePackage);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(StorageClientTest, SilentManagerTimesOut) {
  FakePeer silent;
  silent.Hang("GET", "/storage/find/package/p");
  client_.AddManager("s1", silent.Base());
  // The peer accepts the request and stays silent, so the idle limit from FastOptions is what ends
  // the call. As this is the only manager, its timeout fails the whole lookup.
  auto found = client_.FindProviders("p", kTypePackage);
  EXPECT_FALSE(found);
}

TEST_F(StorageClientTest, AnnouncementNeedsAManagerAnswering204) {
  auto none = client_.Add("s1", "p", kTypePackage);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "manager for swarm is not registered");

  FakePeer manager;
  ASSERT_TRUE(client_.AddManager("s1", manager.Base()));
  EXPECT_EQ(logs_.WithMessage("Adding manager").at(0).attrs["swarmID"], "s1");
  EXPECT_EQ(logs_.WithMessage("Adding manager").at(0).attrs["address"], manager.Base());
  // Nothing is scripted for this path, so the fake's default answer to an announcement is the one
  // that must be accepted.
  ASSERT_TRUE(client_.Add("s1", "p", kTypePackage));

  // The scripted answer applies to "q" alone. Its status and body text both have to appear in the
  // error below.
  manager.RespondRaw("POST", "/storage/track/package/q", 404, "no such route");
  auto refused = client_.Add("s1", "q", kTypePackage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "request failed: status - 404 Not Found: no such route");

  ASSERT_TRUE(client_.RemoveManager("s1"));
  // The first removal took the entry out, so a second one fails, and announcing gives the same
  // error as before any manager was added.
  EXPECT_EQ(client_.RemoveManager("s1").error().message(), "no manager connected with this swarmID");
  EXPECT_EQ(client_.Add("s1", "p", kTypePackage).error().message(), "manager for swarm is not registered");
}

TEST_F(StorageClientTest, RegistryAddressMustParse) {
  FakePeer registry;
  ASSERT_TRUE(client_.SetRegistryServer(registry.Base()));
  // "%zz" is not a valid percent escape, since two hexadecimal digits must follow the sign, so the
  // address does not parse.
  auto bad = client_.SetRegistryServer("http://host/%zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot parse registry server: ")) << bad.error().message();
  // The old address stays.
  ASSERT_TRUE(client_.FindProviders("p", kTypePackage));
  // The fake received the lookup, so the failed call left the earlier address in use.
  EXPECT_EQ(registry.Requests().size(), 1u);
}

TEST_F(StorageClientTest, DownloadOfAnUnknownTypeFails) {
  // The type word is judged before any connection is made; otherwise port 1 would produce a
  // connection error instead of this message.
  EXPECT_EQ(client_.HandleFetch("http://127.0.0.1:1", "image", "p").error().message(),
            "unable to receive file of type image");
  // No registry is set, yet the error is about the type. "Package" differs from "package" by its
  // capital, so the words are matched exactly.
  EXPECT_EQ(client_.Fetch("registry", "n", "p", "Package").error().message(), "unable to receive file of type Package");
}

TEST_F(StorageClientTest, IDsAreSentAsOneSegmentOfThePath) {
  // "p?x" must not be answered with the file of "p".
  FakePeer manager;
  ASSERT_TRUE(client_.AddManager("s", manager.Base()));
  (void)client_.FindProviders("p?x #1", kTypePackage);
  auto requests = manager.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // "?" becomes %3F, the space %20 and "#" %23. Sent bare, "?" would start the query and leave a
  // request for the file "p".
  EXPECT_EQ(requests[0].at("target").as_string(), "/storage/find/package/p%3Fx%20%231");
}

}  // namespace
}  // namespace qanto::storage
