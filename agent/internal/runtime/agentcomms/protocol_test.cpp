/*
 * Pins the protocol's answers and bytes to exact values. Each AnswerCase sends a raw frame through
 * DecodeMessage and AnswerFor together, so the cases cover decoding, the order of the checks and
 * the choice of answer in one pass. The plain tests compare serialized replies byte for byte, map
 * close codes to statuses and check how control characters are escaped.
 */
#include "agent/internal/runtime/agentcomms/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace qanto::runtime::agentcomms {
namespace {

// Values are given by position: the raw frame, then the expected kind, request ID and error text.
// A case that expects kNone leaves both texts empty, because AnswerFor then returns a default
// Answer.
struct AnswerCase {
  std::string frame;
  Answer::Kind kind;
  std::string request_id;
  std::string error;
};

class AnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, AnswersAsTheProtocolSays) {
  Answer a = AnswerFor(DecodeMessage(GetParam().frame));
  EXPECT_EQ(a.kind, GetParam().kind);
  EXPECT_EQ(a.request_id, GetParam().request_id);
  EXPECT_EQ(a.error, GetParam().error);
}

// The three identity fields without their braces. A case adds "{" in front and a tail that starts
// with a comma, so its frame passes CheckIdentity and the result depends on the type, payload and
// noReply alone.
constexpr const char* kId = R"("requestId":"r","deploymentID":"d","elementKey":"k")";

// A requestId of 5 fails in decoding, so its reply cannot echo an ID, while a frame that lacks
// only the deployment ID echoes "r". The type "Ready" gets no answer because type values are
// compared exactly, unlike the keys.
INSTANTIATE_TEST_SUITE_P(
    Frames, AnswerTest,
    testing::Values(
        AnswerCase{"not json", Answer::Kind::kError, "", "Invalid message received"},
        AnswerCase{"[1]", Answer::Kind::kError, "", "Invalid message received"},
        AnswerCase{R"({"requestId":5})", Answer::Kind::kError, "", "Invalid message received"},
        AnswerCase{R"({"requestId":"r","noReply":"yes"})", Answer::Kind::kError, "", "Invalid message received"},
        AnswerCase{R"({"type":"ready"})", Answer::Kind::kError, "", "No request ID received"},
        AnswerCase{R"({"requestId":"r","elementKey":"k"})", Answer::Kind::kError, "r", "No deployment id received"},
        AnswerCase{R"({"requestId":"r","deploymentID":"d"})", Answer::Kind::kError, "r", "No element key received"},
        AnswerCase{std::string("{") + kId + R"(,"type":"startup"})", Answer::Kind::kAck, "r", ""},
        AnswerCase{std::string("{") + kId + R"(,"type":"exception","payload":[1]})", Answer::Kind::kAck, "r", ""},
        AnswerCase{std::string("{") + kId + R"(,"type":"ready","noReply":true})", Answer::Kind::kNone, "", ""},
        AnswerCase{std::string("{") + kId + R"(,"type":"log","payload":{"message":"hi"}})", Answer::Kind::kAck, "r", ""},
        AnswerCase{std::string("{") + kId + R"(,"type":"log","noReply":true,"payload":{"message":"hi"}})",
                   Answer::Kind::kNone, "", ""},
        AnswerCase{std::string("{") + kId + R"(,"type":"log","noReply":true,"payload":{"message":5}})",
                   Answer::Kind::kError, "r", "Invalid Payload Received"},
        AnswerCase{std::string("{") + kId + R"(,"type":"open","payload":{"port":"80"}})", Answer::Kind::kNone, "", ""},
        AnswerCase{std::string("{") + kId + R"(,"type":"Ready"})", Answer::Kind::kNone, "", ""},
        // Keys match regardless of letter case, as the agent reads records.
        AnswerCase{R"({"RequestID":"r","DEPLOYMENTID":"d","elementkey":"k","type":"ready"})", Answer::Kind::kAck, "r",
                   ""}));

TEST(ProtocolTest, RepliesHaveSortedKeysAndALineFeed) {
  EXPECT_EQ(Ack("r1"), "{\"message\":{\"ack\":true},\"requestId\":\"r1\",\"success\":true}\n");
  EXPECT_EQ(ErrorResponse("", "No request ID received"),
            "{\"error\":\"No request ID received\",\"requestId\":\"\",\"success\":false}\n");
  // The table is given as z, a and must come out as a, type, z, which shows that "type" is sorted
  // in with the element keys.
  EXPECT_EQ(Push(PushBeginRequest, BeginTable({{"z", "ws://localhost:1/"}, {"a", "ws://h:2/"}})),
            "{\"message\":{\"a\":\"ws://h:2/\",\"type\":\"begin\",\"z\":\"ws://localhost:1/\"},"
            "\"requestId\":\"begin-request\",\"success\":true}\n");
}

TEST(ProtocolTest, EndStatusByCloseCode) {
  EXPECT_EQ(EndStatus(1000), "ended");
  EXPECT_EQ(EndStatus(1001), "ended");
  EXPECT_EQ(EndStatus(1006), "ended");
  EXPECT_EQ(EndStatus(1011), "crashed");
  EXPECT_EQ(EndStatus(0), "crashed");
}

TEST(ProtocolTest, ControlCharactersAreEscaped) {
  EXPECT_EQ(EscapeControl("plain text, ünïcode"), "plain text, ünïcode");
  EXPECT_EQ(EscapeControl("a\nINFO forged\r\tb"), "a\\nINFO forged\\r\\tb");
  // The length 7 is passed because the text ends in a NUL byte, which a constructor taking only
  // the pointer would treat as the terminator and drop.
  EXPECT_EQ(EscapeControl(std::string("\x1b[31m\x7f\0", 7)), "\\x1b[31m\\x7f\\x00");
}

}  // namespace
}  // namespace qanto::runtime::agentcomms
