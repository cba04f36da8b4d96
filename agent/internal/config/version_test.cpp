/*
 * Pins down the parsing, ordering and JSON forms of version texts, and the contents of the version
 * answer. Parsing and ordering run as tables, where each row is a separate test; error wording,
 * JSON and the node record have tests of their own.
 */
#include "agent/internal/config/version.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/environment/build_values.h"

namespace qanto::config {
namespace {
using ::testing::StartsWith;

struct SplitCase {
  std::string text;
  std::optional<SemverString::Parts> parts;  // nullopt: fails
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// A row without parts checks just that Split fails; the wording is covered by
// SplitErrorsNameThePart.
TEST_P(SplitTest, Splits) {
  auto parts = SemverString(GetParam().text).Split();
  if (GetParam().parts) {
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(*parts, *GetParam().parts);
  } else {
    EXPECT_FALSE(parts);
  }
}

// The rows cover both 64-bit limits and one past the upper one. "1.2.3.x" passes because reading
// stops after the third part, while "1.2.3-rc1" fails because its third part is "3-rc1".
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitTest,
    ::testing::Values(SplitCase{"", SemverString::Parts{0, 0, 0}}, SplitCase{"1", SemverString::Parts{1, 0, 0}},
                      SplitCase{"1.2", SemverString::Parts{1, 2, 0}}, SplitCase{"1.2.3", SemverString::Parts{1, 2, 3}},
                      SplitCase{"1.2.3.4", SemverString::Parts{1, 2, 3}},
                      SplitCase{"1.2.3.x", SemverString::Parts{1, 2, 3}},
                      SplitCase{"-1.0.0", SemverString::Parts{-1, 0, 0}},
                      SplitCase{"+2.0.1", SemverString::Parts{2, 0, 1}},
                      SplitCase{"9223372036854775807.0.0", SemverString::Parts{INT64_MAX, 0, 0}},
                      SplitCase{"-9223372036854775808", SemverString::Parts{INT64_MIN, 0, 0}},
                      SplitCase{"9223372036854775808", std::nullopt}, SplitCase{"1.2.3-rc1", std::nullopt},
                      SplitCase{"1.0.0-beta", std::nullopt}, SplitCase{"v1.2.3", std::nullopt},
                      SplitCase{"1..3", std::nullopt}, SplitCase{"1.2.", std::nullopt}, SplitCase{".1", std::nullopt},
                      SplitCase{"1. 2", std::nullopt}, SplitCase{"-", std::nullopt}));

// The message quotes the failing part alone, not the whole text. The second value does not fit in
// 64 unsigned bits either, so it takes the overflow path of the number reader.
TEST(SemverTest, SplitErrorsNameThePart) {
  EXPECT_EQ(SemverString("1.2.3-rc1").Split().error().message(), "parsing \"3-rc1\": invalid syntax");
  EXPECT_EQ(SemverString("99999999999999999999").Split().error().message(),
            "parsing \"99999999999999999999\": value out of range");
}

struct LessCase {
  std::string a;
  std::string b;
  bool less;
};

class LessThanTest : public ::testing::TestWithParam<LessCase> {};

TEST_P(LessThanTest, ComparesNumbers) {
  auto r = SemverString(GetParam().a).LessThan(SemverString(GetParam().b));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, GetParam().less) << GetParam().a << " < " << GetParam().b;
}

// Several pairs would order the other way as text: "1.10.0" sorts before "1.2.3" and "10.0.0"
// before "2.0.0". Equal pairs such as "1.2" and "1.2.0" must give false.
INSTANTIATE_TEST_SUITE_P(Pairs, LessThanTest,
                         ::testing::Values(LessCase{"1.2.3", "1.10.0", true}, LessCase{"1.10.0", "1.9.9", false},
                                           LessCase{"1.9.9", "1.10.0", true}, LessCase{"1.2.3", "1.2.3", false},
                                           LessCase{"1.2", "1.2.0", false}, LessCase{"1.2.3", "1.2.4", true},
                                           LessCase{"2.0.0", "10.0.0", true}, LessCase{"", "0.0.1", true},
                                           LessCase{"1.2.3.9", "1.2.3", false}, LessCase{"-1.0.0", "0.0.0", true}));

TEST(SemverTest, InvalidOnEitherSide) {
  // The literal becomes a SemverString through the implicit constructor. The error is in the
  // argument here and in the object itself in the second half.
  auto r = SemverString("1.2.3").LessThan("1.x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "provided version is invalid: parsing \"x\": invalid syntax");
  r = SemverString("v1").LessThan("1.0.0");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("provided version is invalid: "));
}

TEST(SemverTest, TextAndJson) {
  EXPECT_EQ(SemverString("").ToString(), "0.0.0");
  EXPECT_EQ(SemverString("2.1").ToString(), "2.1");

  EXPECT_EQ(*utils::json::Encode(SemverString("1.2.3")), "\"1.2.3\"");
  auto back = utils::json::Decode<SemverString>("\"0.4.1\"");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), "0.4.1");
  // A bare JSON number is refused, even though its digits would make a valid version text.
  EXPECT_FALSE(utils::json::Decode<SemverString>("1.2"));
}

TEST(VersionInfoTest, ReflectBodyAddsTheCallerAfterTheRecord) {
  VersionInfo info{"1.2.3", "abc", "2024-01-01T00:00:00Z", "node", "swarm", "org", "key<&>"};
  auto body = info.ReflectBody("127.0.0.1:51234");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"version":"1.2.3","commit":"abc","buildTime":"2024-01-01T00:00:00Z","nodeId":"node",)"
            R"("swarmId":"swarm","orgId":"org","publicKey":"key\u003c\u0026\u003e","remoteAddr":"127.0.0.1:51234"})"
            "\n");
  // Equal offsets show that the text before remoteAddr does not depend on the caller; a missing
  // match would give npos and fail.
  EXPECT_EQ(info.ReflectBody("[::1]:80")->find(R"("remoteAddr":"[::1]:80")"), body->find(R"("remoteAddr")"));
}

TEST(VersionInfoTest, NewVersionInfoTakesTheBuildAndTheNode) {
  NodeInformation node;
  node.node_id = "n-1";
  node.organization_id = "o-1";
  auto info = NewVersionInfo(node, "s-1");
  EXPECT_EQ(info.version, environment::Version);
  EXPECT_EQ(info.commit, environment::Commit);
  EXPECT_EQ(info.build_time, environment::BuildTime);
  EXPECT_EQ(info.node_id, "n-1");
  EXPECT_EQ(info.swarm_id, "s-1");
  EXPECT_EQ(info.org_id, "o-1");
  EXPECT_EQ(info.public_key, "");  // no key pair

  // Setting the public half alone is enough for PublicKeyToString, whose text the record must
  // carry unchanged.
  auto keys = GenerateNewKeyPair();
  node.keypair.emplace();
  node.keypair->public_key = keys->first;
  EXPECT_EQ(NewVersionInfo(node, "").public_key, *node.keypair->PublicKeyToString());
}

}  // namespace
}  // namespace qanto::config
