// Serves a test family of typed operations with the listener's standard
// options; prints "listening port=N" once it accepts connections and stops
// on SIGTERM. TESTSERVER_HEAD_LIMIT_MS and TESTSERVER_IDLE_LIMIT_MS shorten
// the connection time limits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/server/webservice/options.h"
#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::testserver {

namespace ws = api::server::webservice;
using ws::Body;
using ws::NoContent;
using ws::NoInput;
using ws::Path;
using ws::Query;
using ws::Reply;
using ws::RequestContext;

struct Item {
  std::string id;
  std::string name;
  std::int64_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> labels;
};
QANTO_JSON_RECORD(Item, (), (id, "id"), (name, "name"), (count, "count"), (note, "note", kOmitEmpty),
                  (labels, "labels", kOmitEmpty))

struct CreateItem {
  // The request names its fields as Item does but carries no id: the create handler fills that in
  // on the answer.
  std::string name;
  std::int64_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> labels;
};
// kOmitEmpty keeps note and labels out of the schema's "required" list. A body of
// {"name":"x","count":1} therefore passes, while one without count gets "expected required
// property count to be present".
QANTO_JSON_RECORD(CreateItem, (), (name, "name"), (count, "count"), (note, "note", kOmitEmpty),
                  (labels, "labels", kOmitEmpty))

struct Lookup {
  std::string item_id;
  std::int64_t limit = 0;
  bool verbose = false;
  std::optional<std::string> tag;
  // Names the handler that answered: "variable" for the path with a parameter, "static" for the
  // fixed one.
  std::string route;
};
// tag has no kOmitEmpty, so the schema lists it as required; being optional, it admits null as
// well as a string.
QANTO_JSON_RECORD(Lookup, (), (item_id, "itemId"), (limit, "limit"), (verbose, "verbose"), (tag, "tag"),
                  (route, "route"))

struct GetItemInput {
  Path<std::string> itemId;
  // Holds 10 to begin with; the lower bound of 1 is declared beside the description.
  Query<std::int64_t> limit{{.description = "how many", .minimum = 1}, 10};
  Query<bool> verbose;
  Query<std::optional<std::string>> tag;
};
BOOST_DESCRIBE_STRUCT(GetItemInput, (), (itemId, limit, verbose, tag))

struct CreateItemInput {
  Body<CreateItem> body;
};
BOOST_DESCRIBE_STRUCT(CreateItemInput, (), (body))

struct WaitInput {
  Query<std::uint64_t> timeout{{.description = "seconds", .maximum = 5}};
};
BOOST_DESCRIBE_STRUCT(WaitInput, (), (timeout))

struct FailInput {
  Path<std::string> how;
};
BOOST_DESCRIBE_STRUCT(FailInput, (), (how))

const ws::Operation kGetItem{.method = "GET", .path = "/items/{itemId}", .description = "Returns one item",
                             .operation_id = "getItem"};
// This path also fits /items/{itemId} with itemId "special", so the two operations overlap on
// purpose; the route member of the answer shows which one the router picked.
const ws::Operation kGetSpecial{.method = "GET", .path = "/items/special", .description = "Returns the special item",
                                .operation_id = "getSpecialItem"};
const ws::Operation kListItems{.method = "GET", .path = "/items", .description = "Returns every item",
                               .operation_id = "listItems"};
const ws::Operation kCreateItem{.method = "POST", .path = "/items", .default_status = 201,
                                .description = "Creates an item", .operation_id = "createItem"};
const ws::Operation kWait{.method = "POST", .path = "/wait", .description = "Waits until the caller goes away",
                          .operation_id = "waitForCaller"};
const ws::Operation kFail{.method = "GET", .path = "/fail/{how}", .description = "Fails in the way asked for",
                          .operation_id = "fail"};
const ws::Operation kHidden{.method = "GET", .path = "/hidden/thing", .hidden = true,
                            .description = "Not in the document", .operation_id = "hiddenThing"};

// Main calls this from the last server option, which is before Run seals the API. The handlers
// keep no state between requests: answers are built from the input or from constants.
void TestRouter(ws::Api& api) {
  ws::Group group(api, "test");
  group.Register(kGetItem, [](RequestContext& ctx, const GetItemInput& in) -> Reply<Lookup> {
    // Values are matched to the members of Lookup by position, so a change in the order of its
    // fields has to be repeated here and in the special item's handler.
    return Lookup{*in.itemId, *in.limit, *in.verbose, *in.tag, "variable"};
  });
  group.Register(kGetSpecial, [](RequestContext&, const NoInput&) -> Reply<Lookup> {
    return Lookup{"special", 0, false, std::nullopt, "static"};
  });
  group.Register(kListItems, [](RequestContext&, const NoInput&) -> Reply<std::vector<Item>> {
    // The first item has neither note nor labels and the second has both, so one answer shows the
    // kOmitEmpty members in their empty and their filled state.
    return std::vector<Item>{{"a", "first", 1, std::nullopt, {}}, {"b", "second", 2, "n", {"x"}}};
  });
  group.Register(kCreateItem, [](RequestContext&, const CreateItemInput& in) -> Reply<Item> {
    return Item{"new", in.body->name, in.body->count, in.body->note, in.body->labels};
  });
  group.Register(kWait, [](RequestContext& ctx, const WaitInput& in) -> Reply<NoContent> {
    // The timeout is only reported, it does not bound the wait below. The flush matters because
    // stdout is buffered when it is a pipe: without it a reader would not see the line while the
    // handler blocks.
    std::printf("waiting timeout=%llu\n", static_cast<unsigned long long>(*in.timeout));
    std::fflush(stdout);
    // Blocks the handler until the request's context ends; the line printed afterwards is the sign
    // that this happened.
    ctx.context().Wait();
    std::printf("request context ended\n");
    std::fflush(stdout);
    return NoContent{};
  });
  // Covers four ways for a handler to fail: an error wrapped as a bad request, an exception
  // leaving the handler, a problem with a chosen status, and, for any other word, a plain Error
  // without a status.
  group.Register(kFail, [](RequestContext&, const FailInput& in) -> Reply<NoContent> {
    if (*in.how == "bad") return ws::BadRequest(Error::New("the service refused"));
    if (*in.how == "throw") throw std::runtime_error("handler threw");
    if (*in.how == "status") return ws::Problem(409, "already there");
    return Error::New("something broke");
  });
  group.Register(kHidden, [](RequestContext&, const NoInput&) -> Reply<NoContent> { return NoContent{}; });
}

// A plain route that reports what it got of the body.
ws::Response PlainEcho(RequestContext& ctx) {
  const auto& r = ctx.request();
  // Tells a whole body from one cut short, so that a test can see why fewer bytes arrived than
  // were sent. Any state besides the three tested here reads as "failed".
  std::string state = r.body_state == ws::BodyState::kComplete   ? "complete"
                      : r.body_state == ws::BodyState::kTooLarge ? "too large"
                      : r.body_state == ws::BodyState::kTimedOut ? "timed out"
                                                                  : "failed";
  // Doubled braces are literal braces to fmt: five bytes read in full give
  // {"bytes":5,"state":"complete"}. The state is one of four fixed words, so it needs no JSON
  // escaping.
  return ws::Response::Json(200, fmt::format(R"({{"bytes":{},"state":"{}"}})", r.body.size(), state));
}

// The connection limits, shortened by the environment for the tests.
ws::ConnectionLimits LimitsFromEnv() {
  // A variable that is not set leaves the limit at its default. Values are whole milliseconds, and
  // atol reads text without leading digits as 0.
  ws::ConnectionLimits limits;
  if (const char* head = std::getenv("TESTSERVER_HEAD_LIMIT_MS")) limits.head = std::chrono::milliseconds(std::atol(head));
  if (const char* idle = std::getenv("TESTSERVER_IDLE_LIMIT_MS")) limits.idle = std::chrono::milliseconds(std::atol(idle));
  if (const char* body = std::getenv("TESTSERVER_BODY_LIMIT_MS")) limits.body = std::chrono::milliseconds(std::atol(body));
  return limits;
}

int Main() {
  auto done = cleanup::Start();
  // NewServer applies the options in this order. The final one dereferences s.api(), so an API has
  // to be set by an option before it.
  auto server = ws::NewServer({
      ws::WithOpenAPI("Qanto API", "1.2.3"),
      ws::WithCORS({"http://localhost:3001"}),
      ws::WithHealthRoute(),
      ws::WithHostAndPortFromEnv(),
      ws::WithMaxBodyRequestSize(10485760),
      [](ws::Webserver& s) -> Result<void> {
        s.SetConnectionLimits(LimitsFromEnv());
        // Goes straight to the router instead of through a typed operation, so PlainEcho sees the
        // request with its body state.
        s.router().Handle("POST", "/plain/echo", PlainEcho);
        TestRouter(*s.api());
        return Ok();
      },
  });
  if (!server) cleanup::Fatal("cannot build server", server.error());
  // Binding here, before Start, lets a failure be reported from this thread; the Listen call
  // inside Run then finds the socket open and does nothing.
  if (auto listened = (*server)->Listen(); !listened) cleanup::Fatal("cannot listen", listened.error());
  (*server)->Start();
  (*server)->WaitRunning();
  // Printed only after the probe has connected, so a reader of this line may connect at once. If
  // the port was set to 0, Listen has by now replaced it with the one the system chose.
  std::printf("listening port=%d\n", (*server)->GetPort());
  std::fflush(stdout);
  done.wait();
  (*server)->Stop();
  return 0;
}

}  // namespace qanto::testserver

int main() { return qanto::testserver::Main(); }
