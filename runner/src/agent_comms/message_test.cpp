/*
 * Pins the exact text that `write_message` produces and what `read_message` accepts, defaults and
 * refuses. Most cases feed literal agent messages to the reader, and some write the result back to
 * show what the record kept. The error cases compare whole descriptions, so a change of wording in
 * the reader fails here.
 */
#include "runner/src/agent_comms/message.h"

#include <string>

#include <gtest/gtest.h>

namespace qanto::runner::agent_comms {
namespace {

// The payload is given as z, a and y, b but is expected sorted at both levels. `message` is never
// set, so it is written as null rather than left out.
TEST(WebSocketMessageTest, WritesAllNineKeysInOrderWithSortedPayload) {
  WebSocketMessage m;
  m.request_id = "id";
  m.type_ = "log";
  m.element_key = "k";
  m.deployment_id = "d";
  m.element_name = "n";
  m.element_version = "v";
  m.no_reply = true;
  m.payload = *json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(write_message(m),
            R"({"requestId":"id","type":"log","elementKey":"k","deploymentID":"d","elementName":"n",)"
            R"("elementVersion":"v","noReply":true,"payload":{"a":{"b":3,"y":2},"z":1},"message":null})");
}

// The final newline checks that whitespace after the object is accepted. `success` has no member
// in the record, so it is missing from the text written back.
TEST(WebSocketMessageTest, ReadsAnAgentReplyWithDefaults) {
  auto m = read_message(R"({"message":{"ack":true},"requestId":"r1","success":true})"
                        "\n");
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(m->request_id, "r1");
  EXPECT_EQ(m->type_, "");
  EXPECT_FALSE(m->no_reply);
  EXPECT_TRUE(m->payload.is_null());
  EXPECT_EQ(json::write(m->message), R"({"ack":true})");
  EXPECT_EQ(write_message(*m),
            R"({"requestId":"r1","type":"","elementKey":"","deploymentID":"","elementName":"",)"
            R"("elementVersion":"","noReply":false,"payload":null,"message":{"ack":true}})");
}

// `error` is an unknown key to the reader, so its text is dropped and cannot show up when the
// reply is written again.
TEST(WebSocketMessageTest, AnErrorReplyKeepsNoErrorText) {
  auto m = read_message(R"({"error":"Invalid Payload Received","requestId":"r2","success":false})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->message.is_null());
  EXPECT_EQ(write_message(*m).find("Invalid Payload"), std::string::npos);
}

// One refused input with the exact description of its error.
struct Bad {
  std::string input;
  std::string description;
};

class ReadMessageErrorTest : public testing::TestWithParam<Bad> {};

TEST_P(ReadMessageErrorTest, Rejects) {
  auto m = read_message(GetParam().input);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().description, GetParam().description);
}

// The inputs reach different stages of the reader: "not json" fails while its value is read, the
// array is valid JSON of the wrong type, and `{"requestId":"a"} {}` fails only after a complete
// object.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadMessageErrorTest,
    testing::Values(Bad{R"({"message":{},"success":true})", "missing field `requestId`"},
                    Bad{R"({"requestId":"a","requestId":"b"})", "duplicate field `requestId`"},
                    Bad{R"({"requestId":null})", "invalid type: null, expected a string"},
                    Bad{R"({"requestId":"a","type":5})", "invalid type: integer `5`, expected a string"},
                    Bad{R"({"requestId":"a","noReply":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
                    Bad{R"({"requestId":"a","noReply":null})", "invalid type: null, expected a boolean"},
                    Bad{R"(["requestId"])", "invalid type: sequence, expected struct WebSocketMessage"},
                    Bad{"not json", "expected ident"}, Bad{R"({"requestId":"a"} {})", "trailing characters"},
                    Bad{"", "EOF while parsing a value"}));

// The nested array and object show that a skipped value is consumed whole; otherwise the closing
// brace would not be found.
TEST(WebSocketMessageTest, UnknownKeysAreSkippedWhateverTheirType) {
  auto m = read_message(R"({"requestId":"a","success":false,"error":"x","extra":[1,{"b":null}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->request_id, "a");
}

TEST(WebSocketMessageTest, MissingRequestIdErrorNamesTheField) {
  auto m = read_message(R"({"message":{}})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().debug().find("missing field `requestId`"), std::string::npos);
}

}  // namespace
}  // namespace qanto::runner::agent_comms
