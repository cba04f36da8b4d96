/*
 * Checks the provider index over a real storage agent rooted in a temporary directory. Tests
 * announce files through the manager, look them up again and compare the providers or their JSON
 * form. The index starts empty for each test, since the fixture builds agent and manager anew.
 */
#include "agent/internal/storage/manager.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "agent/internal/utils/json/json.h"

namespace qanto::storage {
namespace {
namespace fs = std::filesystem;

// The defaults serve tests in which identity is irrelevant; those about the first identity kept
// pass their own key and request ID.
Identifier Node(std::string id, std::string key = "key", std::string request = "r1") {
  return {"swarm-1", std::move(id), std::move(key), std::move(request)};
}

std::vector<std::string> NodeIDs(const FindResponse& response) {
  std::vector<std::string> ids;
  for (const auto& p : response.providers) ids.push_back(p.node_id);
  // Sorting keeps the comparisons independent of the order in which the index lists nodes.
  std::sort(ids.begin(), ids.end());
  return ids;
}

class StorageManagerTest : public ::testing::Test {
 protected:
  StorageManagerTest() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/storage-manager-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    agent_ = NewStorageAgent(dir_, "self", "KEY");
    // The manager shares this agent, which lets a test compare what the two report.
    manager_ = NewStorageManager(agent_);
  }
  ~StorageManagerTest() override { fs::remove_all(dir_); }

  FindResponse Find(const std::string& type, const std::string& id) {
    auto found = manager_->GetProviders(type, id);
    // A failed expectation does not stop the test, but GetProviders returns a success for an
    // unknown type as well, so the dereference below has a value.
    EXPECT_TRUE(found);
    return *found;
  }

  std::string dir_;
  std::shared_ptr<StorageAgent> agent_;
  std::shared_ptr<StorageManager> manager_;
};

TEST_F(StorageManagerTest, UntrackedFileHasNoProviders) {
  for (const char* type : {"package", "artifact", "image"}) {
    // An empty list must be encoded as [] rather than null. "image" is no known kind and gets the
    // same answer.
    EXPECT_EQ(*utils::json::Encode(Find(type, "p")), R"({"success":false,"providers":[]})") << type;
  }
}

TEST_F(StorageManagerTest, TrackThenFind) {
  ASSERT_TRUE(manager_->TrackFile("package", "p", Node("n1")));
  auto found = Find("package", "p");
  EXPECT_EQ(*utils::json::Encode(found),
            R"({"success":true,"providers":[{"swarmId":"swarm-1","nodeId":"n1","publicKey":"key","requestId":"r1"}]})");
}

TEST_F(StorageManagerTest, EachNodeIsListedOnceWithItsFirstIdentity) {
  ASSERT_TRUE(manager_->TrackFile("package", "p", Node("n1", "key-1", "r1")));
  ASSERT_TRUE(manager_->TrackFile("package", "p", Node("n1", "key-2", "r2")));
  // The third announcement is for another file, which shows that the first identity is kept per
  // node and not per file.
  ASSERT_TRUE(manager_->TrackFile("package", "q", Node("n1", "key-3", "r3")));
  ASSERT_TRUE(manager_->TrackFile("package", "p", Node("n2")));

  auto p = Find("package", "p");
  EXPECT_EQ(NodeIDs(p), (std::vector<std::string>{"n1", "n2"}));
  auto q = Find("package", "q");
  ASSERT_EQ(q.providers.size(), 1u);
  // Compares the whole record: q was announced with key-3 and r3 but comes back with key-1 and r1.
  EXPECT_EQ(q.providers[0], Node("n1", "key-1", "r1"));
}

TEST_F(StorageManagerTest, KindsAreKeptApart) {
  ASSERT_TRUE(manager_->TrackFile("package", "x", Node("n1")));
  ASSERT_TRUE(manager_->TrackFile("artifact", "y", Node("n2")));
  // Both files exist in the index, but under the other kind, so a lookup with the wrong type word
  // finds nobody.
  EXPECT_FALSE(Find("artifact", "x").success);
  EXPECT_FALSE(Find("package", "y").success);
  EXPECT_EQ(NodeIDs(Find("artifact", "y")), std::vector<std::string>{"n2"});
}

TEST_F(StorageManagerTest, UnknownTypeRecordsTheNodeOnly) {
  // The unknown type adds no file entry yet fixes the identity of n1, so the later package
  // announcement comes back with "first-key".
  ASSERT_TRUE(manager_->TrackFile("image", "x", Node("n1", "first-key")));
  EXPECT_FALSE(Find("image", "x").success);
  ASSERT_TRUE(manager_->TrackFile("package", "x", Node("n1", "second-key")));
  auto found = Find("package", "x");
  ASSERT_EQ(found.providers.size(), 1u);
  EXPECT_EQ(found.providers[0].public_key, "first-key");
}

TEST_F(StorageManagerTest, OffersTheStorageAgentsOperations) {
  ASSERT_TRUE(manager_->AddPackage("own"));
  // The package was added through the manager and is seen by the agent directly, so the call was
  // passed on rather than kept in the manager.
  EXPECT_TRUE(agent_->Exists("own", "package"));
  EXPECT_TRUE(manager_->Exists("own", "package"));
  EXPECT_EQ(*manager_->GetFilePath("package", "own"), *agent_->GetFilePath("package", "own"));
  // The index and the catalogue are separate: this node's own files are not
  // listed as provided unless announced.
  EXPECT_FALSE(Find("package", "own").success);
}

}  // namespace
}  // namespace qanto::storage
