/*
 * Runs ErrorHandler over ready-made outcomes and checks the status, body, headers and failure
 * field of the response. Serve wraps an outcome in a handler that just returns it, so no router or
 * listener takes part. One test walks a table of failures, the other sends a successful JSON
 * answer.
 */
#include "agent/internal/api/server/controlapi/status_error.h"

#include <gtest/gtest.h>

namespace qanto::api::server::controlapi {
namespace {

namespace ws = webservice;

ws::Response Serve(Outcome outcome) {
  ws::Request request;
  request.method = "POST";
  request.path = "/agent/nodes";
  ws::RequestContext ctx(request, Context::Background());
  // Capturing by reference is enough: the handler is called before Serve returns, while outcome
  // still exists.
  ErrorHandler handler{[&](ws::RequestContext&) { return outcome; }};
  return handler(ctx);
}

TEST(ErrorHandler, AnswersStatusErrorsAsPlainTextJSONAndOtherErrorsAs500) {
  struct Case {
    const char* name;
    Outcome outcome;
    int status;
    const char* body;
  };
  const Error inner = Error::New("cannot validate: a <b> & c");
  std::vector<Case> cases = {
      {"status error", BadRequest(inner), 400, "{\"message\":\"cannot validate: a \\u003cb\\u003e \\u0026 c\"}\n"},
      {"other code", StatusError(409, Error::New("taken")), 409, "{\"message\":\"taken\"}\n"},
      {"plain error", inner, 500, "Internal Server Error\n"},
      // A status error's text inside another error is just an error.
      {"wrapped status error", BadRequest(inner).Err.Wrap("outer"), 500, "Internal Server Error\n"},
  };
  for (auto& c : cases) {
    ws::Response r = Serve(c.outcome);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << c.name;
    // The failure field is set for the 500 rows and stays unset for 400 and 409, whose text the
    // caller already has in the body.
    EXPECT_EQ(r.failure.has_value(), c.status >= 500) << c.name;
  }
}

TEST(ErrorHandler, SendsAnAnswerAsItIs) {
  ws::Response r = Serve(JSONAnswer(std::map<std::string, std::string>{{"k", "<&>"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  EXPECT_EQ(r.body, "{\"k\":\"\\u003c\\u0026\\u003e\"}\n");
}

}  // namespace
}  // namespace qanto::api::server::controlapi
