/*
 * Runs the identity loader against a real file in a temporary folder that each test gets afresh.
 * The tests write some JSON, or none, call the loader, and look at the returned record and error,
 * the file's text and mode afterwards, and the captured log. They cover first creation, filling in
 * a key pair, empty IDs, failures to read, decode or save, and the rewriting of a loaded file. One
 * test has Python load the stored keys, to show that the file is readable outside this code.
 */
#include "agent/internal/config/node_info.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/config/base64.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::config {
namespace {
namespace fs = std::filesystem;
using ::testing::StartsWith;

// The canonical text of a random (version 4) UUID.
bool IsUuidV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The dashes split 36 characters into groups of 8, 4, 4, 4 and 12.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Character 14 is the version digit. Character 19 carries the variant in its top two bits, 10,
  // which leaves only 8, 9, a and b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Each test has its own folder and log capture, so files and message counts do not carry over from
// one test to another.
class NodeInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node_info_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Takes the whole tree, including the folder one test puts in the file's place.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File() const { return dir_ / "nodeInfo.json"; }
  std::string Read() const {
    std::ifstream in(File());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The default mode is readable by others, so that a load has something to tighten. It is set
  // with chmod because the umask could narrow the mode of a newly created file.
  void Write(const std::string& text, mode_t mode = 0644) {
    std::ofstream(File()) << text;
    ::chmod(File().c_str(), mode);
  }
  fs::perms Mode() const { return fs::status(File()).permissions(); }
  // Goes past the default data directory, so the tests cannot touch a real node's file.
  NodeInfoLoad Load() const { return LoadNodeInfoIn(dir_.string()); }

  // A valid key pair's text form.
  static std::string KeyPairText() {
    auto keys = GenerateNewKeyPair();
    KeyPair pair;
    pair.public_key = keys->first;
    pair.private_key = keys->second;
    return *pair.MarshalJSON();
  }

  fs::path dir_;
  log::LogCapture logs_;
};

TEST_F(NodeInfoTest, FirstLoadCreatesTheIdentity) {
  auto loaded = Load();
  ASSERT_TRUE(loaded.info);
  // On a first run the error accompanies a usable record and does not replace it.
  ASSERT_TRUE(loaded.error);
  EXPECT_TRUE(loaded.error->Is(ErrStateFileInitialized()));
  EXPECT_EQ(loaded.error->message(), "state file initialize, need to setup");
  EXPECT_EQ(logs_.Count("state file does not exist, creating new state file"), 1u);

  const NodeInformation& info = *loaded.info;
  EXPECT_TRUE(IsUuidV4(info.node_id)) << info.node_id;
  EXPECT_EQ(info.organization_id, kDefaultOrganizationID);
  EXPECT_EQ(info.data_dir, dir_.string());
  ASSERT_TRUE(info.keypair && info.keypair->public_key && info.keypair->private_key);

  // Two-space indentation, the key pair one level deeper, no final newline.
  std::string pub = *info.keypair->PublicKeyToString();
  // The private key's text is only to be had through the pair's JSON form, so it is picked out of
  // there.
  std::string priv(utils::json::Parse(*info.keypair->MarshalJSON())->as_object().at("privateKey").as_string());
  // Compares the complete text, which fixes the member order and the spacing as well as the
  // values.
  EXPECT_EQ(Read(), "{\n  \"nodeId\": \"" + info.node_id + "\",\n  \"organizationId\": \"" + kDefaultOrganizationID +
                        "\",\n  \"keypair\": {\n    \"publicKey\": \"" + pub + "\",\n    \"privateKey\": \"" + priv +
                        "\"\n  }\n}");
  EXPECT_EQ(Mode(), static_cast<fs::perms>(0600));

  // The file exists now, so the second load gives the same identity and no longer asks for setup.
  auto again = Load();
  ASSERT_TRUE(again.info);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.info->node_id, info.node_id);
  EXPECT_EQ(again.info->keypair->private_key, info.keypair->private_key);
}

// Python's cryptography package reads the key pair of the file as PKIX and
// PKCS #8 Ed25519 keys, and they belong together.
TEST_F(NodeInfoTest, TheFileKeysLoadElsewhere) {
  ASSERT_TRUE(Load().info);
  std::string script = R"(
import base64, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
pair = json.load(open(sys.argv[1]))["keypair"]
pub = base64.b64decode(pair["publicKey"], validate=True)
priv = base64.b64decode(pair["privateKey"], validate=True)
assert (len(pub), len(priv)) == (44, 48), (len(pub), len(priv))
pub = serialization.load_der_public_key(pub)
priv = serialization.load_der_private_key(priv, password=None)
assert isinstance(pub, ed25519.Ed25519PublicKey) and isinstance(priv, ed25519.Ed25519PrivateKey)
raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
assert priv.public_key().public_bytes(*raw) == pub.public_bytes(*raw)
)";
  // The stream is a temporary and closes here, before Python opens the script.
  std::ofstream(dir_ / "check.py") << script;
  // std::system returns a wait status and not the exit code, hence the two macros below.
  int status = std::system(("/usr/bin/python3 " + (dir_ / "check.py").string() + " " + File().string()).c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NodeInfoTest, MissingOrNullKeyPairGetsANewOne) {
  // Once without the member and once with an explicit null; both leave the optional empty. Write
  // replaces the file, so the second round does not see the pair saved by the first.
  for (const char* keypair : {"", R"(, "keypair": null)"}) {
    Write(std::string(R"({"nodeId": "n-1", "organizationId": "org-1")") + keypair + "}");
    auto loaded = Load();
    ASSERT_TRUE(loaded.info) << keypair;
    EXPECT_FALSE(loaded.error);
    ASSERT_TRUE(loaded.info->keypair && loaded.info->keypair->private_key);
    // The new pair is in the file now.
    auto reread = Load();
    // Had the first load not saved its pair, this one would have generated another and the keys
    // would differ.
    EXPECT_EQ(reread.info->keypair->private_key, loaded.info->keypair->private_key);
    EXPECT_EQ(reread.info->node_id, "n-1");
  }
}

TEST_F(NodeInfoTest, EmptyIdsFailOrganisationFirst) {
  // Both IDs are empty, so the message shows which check comes first.
  Write(R"({"nodeId": "", "organizationId": ""})");
  auto loaded = Load();
  EXPECT_FALSE(loaded.info);
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->message(), "organizationID is empty");
  ASSERT_EQ(logs_.Count("Organization ID is empty"), 1u);
  EXPECT_EQ(logs_.WithMessage("Organization ID is empty")[0].level, log::Level::kError);

  // A member left out counts the same as an empty text.
  Write(R"({"organizationId": "org-1"})");
  loaded = Load();
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->message(), "nodeID is empty");
  EXPECT_EQ(logs_.Count("Node ID is empty"), 1u);
}

TEST_F(NodeInfoTest, DecodeFailures) {
  // A valid PKCS #8 key of another algorithm (EC P-256).
  const std::string ec_key =
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgwNiaSNc/6oG+pgWqvoDaHXhMFdQWK4fGYToqN3HOpqKhRANCAASL"
      "0LmOTb95Jdvc0S2p7K8uJYFNJ80YsutuM68tSBE65VLoxrXwEBdkdus2vxERxbO9n06Xv5uBT3v1ZjsfIJ1L";
  // Only the private key is given, so the failure can come from nowhere but its algorithm check,
  // and it must reach the caller through the JSON decoder with its message intact.
  Write(R"({"nodeId": "n", "organizationId": "o", "keypair": {"privateKey": ")" + ec_key + R"("}})");
  auto loaded = Load();
  ASSERT_TRUE(loaded.error);
  EXPECT_FALSE(loaded.info);
  EXPECT_EQ(loaded.error->message(), "cannot decode state file: not a valid ed25519 private key");

  Write("{not json");
  loaded = Load();
  ASSERT_TRUE(loaded.error);
  EXPECT_THAT(loaded.error->message(), StartsWith("cannot decode state file: "));

  // Valid JSON with a number where the ID's text belongs.
  Write(R"({"nodeId": 5})");
  EXPECT_THAT(Load().error->message(), StartsWith("cannot decode state file: "));

  fs::remove(File());
  // A folder in the file's place gets past the existence check, so no new identity is made, and
  // the failure appears when it is read.
  fs::create_directory(File());
  loaded = Load();
  ASSERT_TRUE(loaded.error);
  EXPECT_THAT(loaded.error->message(), StartsWith("cannot open state file: "));
}

TEST_F(NodeInfoTest, EmptyKeyTextsLoadAsAPairWithoutKeys) {
  Write(R"({"nodeId": "n", "organizationId": "o", "keypair": {"publicKey": "", "privateKey": ""}})");
  auto loaded = Load();
  ASSERT_TRUE(loaded.info);
  EXPECT_FALSE(loaded.error);
  ASSERT_TRUE(loaded.info->keypair);
  // The empty texts are kept as a pair without keys; generating a new one is reserved for a
  // missing or null member.
  EXPECT_FALSE(loaded.info->keypair->public_key);
  EXPECT_EQ(loaded.info->keypair->SignJSON(std::string("x")).error().message(),
            "cannot sign when no private key provided");
}

TEST_F(NodeInfoTest, LoadNormalisesTheFileAndTightensItsMode) {
  std::string keypair = KeyPairText();
  // The ID's name is in another case and one member is unknown: the first must still be read, and
  // the second must be gone after the rewrite.
  Write(R"({"NODEID": "n-2", "organizationId": "o-2", "extra": [1, 2], "keypair": )" + keypair + "}", 0644);
  auto loaded = Load();
  ASSERT_TRUE(loaded.info);
  EXPECT_EQ(loaded.info->node_id, "n-2");
  EXPECT_EQ(Mode(), static_cast<fs::perms>(0600));
  std::string text = Read();
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // With start position 0, rfind can match only at the beginning, so this tests a prefix.
  EXPECT_EQ(text.rfind("{\n  \"nodeId\": \"n-2\",\n  \"organizationId\": \"o-2\",\n  \"keypair\": {", 0), 0u);

  // A file that fails to load is still closed to others.
  Write(R"({"nodeId": "", "organizationId": ""})", 0666);
  // The empty organisation ID stops the load before it saves, so the mode can only have come from
  // the tightening step: 0666 becomes 0600.
  ASSERT_TRUE(Load().error);
  EXPECT_EQ(Mode(), static_cast<fs::perms>(0600));
}

TEST_F(NodeInfoTest, SaveFailure) {
  NodeInformation info;
  // This folder is never created. Save does not make it, and the failed write comes back with
  // Save's own prefix.
  info.data_dir = (dir_ / "missing").string();
  info.node_id = "n";
  info.organization_id = "o";
  auto saved = info.Save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), StartsWith("cannot write empty state file: "));
}

}  // namespace
}  // namespace qanto::config
