/*
 * Exercises the registry service before and after it connects. The first test points it at a port
 * with no listener, where forwarded calls fail and a wait gives up with its context. The second
 * uses a local fake registry and depends on its order: a copy is taken before Connect, the wait
 * completes, and then the requests the fake recorded are compared with the node's key and the
 * expected user.
 */
#include "agent/internal/api/services/registry/registry.h"

#include <chrono>

#include <gtest/gtest.h>

#include "agent/internal/api/fake_http_server_testing.h"
#include "agent/internal/config/key_pair.h"

namespace qanto::api::services::registry {
namespace {

using namespace std::chrono_literals;

// Makes a new key pair on each call, so a test that checks signatures must keep the node it passed
// to Connect. Failure throws because gtest's ASSERT macros cannot be used in a function that
// returns a value.
config::NodeInformation Node() {
  config::NodeInformation node;
  node.node_id = "aaaaaaaa-1111-4222-8333-444444444444";
  auto pair = config::GenerateNewKeyPair();
  if (!pair) throw std::runtime_error(pair.error().message());
  node.keypair = config::KeyPair{pair->first, pair->second};
  return node;
}

// An absent header gives an empty string, so a comparison fails readably instead of throwing. The
// name must match the recorded key exactly, including its case.
std::string Header(const boost::json::object& request, const char* name) {
  const auto& headers = request.at("headers").as_object();
  auto it = headers.find(name);
  return it == headers.end() ? "" : std::string(it->value().as_string());
}

TEST(RegistryServiceTest, EveryCallFailsUntilConnected) {
  // A port nothing listens on.
  Service service(Context::Background(), "http://127.0.0.1:9");
  service.Connect(Node());
  auto copy = service.CreateRegistryAPI("someone");
  // The copy was made without a client, so it must fail exactly as the service does.
  for (const RegistryApi* api : std::vector<const RegistryApi*>{&service, copy.get()}) {
    std::vector<Error> errors;
    errors.push_back(api->SyncRegistryElements().error());
    errors.push_back(api->GetRegistryElements().error());
    errors.push_back(api->GetRegistryElementVersions("e").error());
    errors.push_back(api->GetRegistryElementVersion("e", "1.0.0").error());
    errors.push_back(api->GetRegistryElementVariants("e", "1.0.0").error());
    for (const auto& e : errors) {
      EXPECT_EQ(e.message(), "registry not connected");
      EXPECT_TRUE(e.Is(ErrNotConnected()));
    }
  }
  // A wait for a registry that never answers ends with the caller's context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.WaitForConnect(ctx));
  // The wait should end near 200 ms; the 5 s bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Destroying the service ends its connection task's wait.
}

TEST(RegistryServiceTest, ConnectsOnceTheRegistryAnswersAndSignsAsTheDefaultUser) {
  testing::FakeServer fake("element_registry.py");
  auto node = Node();
  Service service(Context::Background(), fake.base_url());
  // Taken before Connect, because a copy taken later could race with the connection task and
  // receive the client.
  auto before = service.CreateRegistryAPI("early");
  service.Connect(node);
  service.WaitForConnect();
  // The client is kept once set, so this second wait returns true without blocking.
  EXPECT_TRUE(service.WaitForConnect(Context::Background()));

  auto payload = service.SyncRegistryElements();
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->size(), 258u);
  auto sync = fake.LastRequest();
  EXPECT_EQ(sync.at("path").as_string(), "/elements/sync");
  EXPECT_EQ(Header(sync, "x-user-id"), config::kDefaultUserID);
  auto signature = Header(sync, "x-signature");
  // Checks the body text as it was recorded; parsing and serialising it again could change the
  // signed bytes.
  auto verified = node.keypair->VerifyJSON(std::string(sync.at("body").as_string()), signature);
  EXPECT_TRUE(verified && *verified);

  auto elements = service.CreateRegistryAPI("362f1edb-0000-4000-8000-000000000009")->GetRegistryElements();
  ASSERT_TRUE(elements) << elements.error().message();
  ASSERT_EQ(elements->size(), 1u);
  EXPECT_EQ((*elements)[0].latest_version, "1.0.0");
  EXPECT_EQ(Header(fake.LastRequest(), "x-user-id"), "362f1edb-0000-4000-8000-000000000009");

  // A copy made before the connection never gets the client.
  EXPECT_EQ(before->GetRegistryElements().error().message(), "registry not connected");

  // The registry's 404 comes back as the client's not-found error, unwrapped.
  fake.Respond("POST", "/elements/sync", 404, boost::json::object{});
  auto missing = service.SyncRegistryElements();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrorAPINotFound(missing.error()));
}

}  // namespace
}  // namespace qanto::api::services::registry
