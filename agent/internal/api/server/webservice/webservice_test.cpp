/*
 * Exercises routing, body parsing, schema generation, request validation and the OpenAPI documents
 * in memory, with no listener or socket. The fixture's Call builds a Request from plain strings
 * and hands it to Router::Serve, so it reaches the routes that Api::Register put on the shared
 * router. The records at the top supply the JSON shapes of those operations. The order of calls
 * matters: middleware and security given to the Api reach only operations registered afterwards,
 * while middleware given to the Router also wraps routes added before it.
 */
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/server/webservice/router.h"
#include "agent/internal/api/server/webservice/schema.h"
#include "agent/internal/api/server/webservice/validate.h"
#include "agent/internal/api/server/webservice/yaml.h"

namespace qanto::api::server::webservice {
namespace {

namespace json = boost::json;

// Records of the tests.
struct Inner {
  std::int64_t x = 0;
};
QANTO_JSON_RECORD(Inner, (), (x, "x"))

struct Base {
  std::string id;
};
QANTO_JSON_RECORD(Base, (), (id, "id"))

struct Tree {
  std::string name;
  std::vector<Tree> children;
};
QANTO_JSON_RECORD(Tree, (), (name, "name"), (children, "children", kOmitEmpty))

struct Thing : Base {
  std::string name;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  std::optional<Inner> inner;
  bool flag = false;
  Inner embedded;
};
// The JSON object is flat: id comes from Base, and kInline stands where a name would be and lifts
// x out of embedded. Members with kOmitEmpty may be left out of a request, so
// {"id":"a","name":"n","x":1} is the smallest body that validates.
QANTO_JSON_RECORD(Thing, (Base), (name, "name"), (note, "note", kOmitEmpty), (items, "items", kOmitEmpty),
                  (weights, "weights", kOmitEmpty), (inner, "inner", kOmitEmpty), (flag, "flag", kOmitEmpty),
                  (embedded, kInline))

struct ThingInput {
  Path<std::string> thingId;
  // May be absent. The unsigned type and the maximum refuse different values: limit=-1 is not
  // accepted as an integer at all, while limit=6 parses and then fails the bound of 5.
  Query<std::uint32_t> limit{{.maximum = 5}};
  Body<Thing> body;
};
// The member names double as parameter names, so thingId has to match {thingId} in the operation's
// path. The OpenAPI parameters come out in this order.
BOOST_DESCRIBE_STRUCT(ThingInput, (), (thingId, limit, body))

json::value J(std::string_view text) { return json::parse(text); }

// A router with one API, and a way to answer requests without a network.
class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture() : api_(router_, ApiConfig{"Test API", "9.9.9"}) {}

  Response Call(std::string method, std::string target, std::string body = "",
                std::string content_type = "application/json") {
    Request request;
    request.method = std::move(method);
    request.target = target;
    // Splits at the first '?': /things/t1?limit=6 gives the path /things/t1 and the query limit=6.
    // Without one, find returns npos, so substr takes the whole target and the query stays empty.
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.body = std::move(body);
    if (!content_type.empty()) request.headers.set("Content-Type", content_type);
    request.headers.set("Host", "example.test");
    RequestContext ctx(request, Context::Background());
    return router_.Serve(ctx);
  }

  static json::value Doc(const Response& r) { return json::parse(r.body); }

  // Has to stay above api_, which receives it in its constructor: members are built in declaration
  // order and destroyed in reverse, so the router outlives the API.
  Router router_;
  Api api_;
};

// Sets no default_status, so the reply type decides the status: a Thing is answered with 200,
// NoContent with 204.
const Operation kPutThing{.method = "PUT", .path = "/things/{thingId}", .description = "Stores a thing",
                          .operation_id = "putThing"};

TEST(RouterTest, MatchesStaticBeforeVariablesThenPrefixes) {
  Router router;
  // Builds a handler whose body names the route that ran and what its variables captured, for
  // example "var|id=z;".
  auto answer = [](std::string what) {
    return [what](RequestContext& ctx) {
      std::string params;
      for (const auto& [k, v] : ctx.request().path_params) params += k + "=" + v + ";";
      return Response::Json(200, what + "|" + params);
    };
  };
  // GET /a/b/c fits this route and the next one. The next one wins although it is registered
  // later, because its second segment is static where this one has a variable.
  router.Handle("GET", "/a/{id}/c", answer("var"));
  router.Handle("GET", "/a/b/{x}", answer("static-first"));
  router.Handle("GET", "/a/{id}", answer("one"));
  router.HandlePrefix("GET", "/health", answer("health"));
  router.Handle("POST", "/a/{id}", answer("post"));
  router.Handle(std::string(kAnyMethod), "/m", answer("any"));
  // A prefix is compared as text, not by whole segments, so /a/bz/q falls under /a/b just as
  // /healthz falls under /health.
  router.HandlePrefix(std::string(kAnyMethod), "/a/b", answer("prefix"));

  struct Case {
    std::string method, path, want;
    int status;
  };
  // A path that fits a route only under other methods gives 405, and one that fits nothing gives
  // 404. GET /a/ is 404 because {id} does not match an empty segment. OPTIONS /a/bz is 405 because
  // /a/{id} fits it under GET and POST, which keeps the /a/b prefix from taking it.
  for (const Case& c : std::vector<Case>{
           {"GET", "/a/b/c", "static-first|x=c;", 200},
           {"GET", "/a/z/c", "var|id=z;", 200},
           {"GET", "/a/hello%20world", "one|id=hello world;", 200},
           {"POST", "/a/1", "post|id=1;", 200},
           {"GET", "/healthz", "health|", 200},
           {"GET", "/health/deep", "health|", 200},
           {"DELETE", "/a/1", "", 405},
           {"POST", "/health", "", 405},
           {"GET", "/a/", "", 404},
           {"GET", "/nothing", "", 404},
           {"GET", "/m", "any|", 200},
           {"PUT", "/m", "any|", 200},
           {"BREW", "/m", "any|", 200},
           {"GET", "/m/x", "", 404},
           // An exact route that fits under another method keeps the path
           // from the prefix route.
           {"DELETE", "/a/b/c", "", 405},
           {"GET", "/a/b/c/d", "prefix|", 200},
           {"OPTIONS", "/a/bz/q", "prefix|", 200},
           {"OPTIONS", "/a/bz", "", 405},
       }) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    RequestContext ctx(request, Context::Background());
    Response r = router.Serve(ctx);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.want) << c.path;
    }
  }
  Request request;
  request.method = "DELETE";
  request.path = "/a/1";
  RequestContext ctx(request, Context::Background());
  // Allow lists the methods whose routes fit the path: /a/{id} was registered for GET and for
  // POST.
  EXPECT_EQ(router.Serve(ctx).headers["Allow"], "GET, POST");
  // Variable names do not tell routes apart, so /a/{other} is the same GET route as /a/{id} and is
  // refused.
  EXPECT_THROW(router.Handle("GET", "/a/{other}", answer("dup")), std::logic_error);
}

TEST(RouterTest, MiddlewareWrapsMatchedRoutesOnlyInOrder) {
  Router router;
  router.Handle("GET", "/x", [](RequestContext&) { return Response::Json(200, "x"); });
  // The middleware added first is the outermost. Both edit the body after next returns, so the
  // inner edit happens first: x becomes inner(x), then outer(inner(x)).
  router.Use([](RequestContext& ctx, const Handler& next) {
    Response r = next(ctx);
    r.body = "outer(" + r.body + ")";
    return r;
  });
  router.Use([](RequestContext& ctx, const Handler& next) {
    Response r = next(ctx);
    r.body = "inner(" + r.body + ")";
    return r;
  });
  Request request;
  request.method = "GET";
  request.path = "/x";
  RequestContext ctx(request, Context::Background());
  EXPECT_EQ(router.Serve(ctx).body, "outer(inner(x))");
  // The context refers to this request and does not hold a copy, so the second Serve sees the new
  // path. Neither wrapper shows in the 404 body because no route matched.
  request.path = "/y";
  EXPECT_EQ(router.Serve(ctx).body, "404 page not found\n");
}

TEST(ParseBodyTest, RefusesDuplicatesDepthAndBadJson) {
  // Member names have to be unique within one object only; the nested object may use "a" again.
  EXPECT_TRUE(ParseBody(R"({"a":1,"b":{"a":2}})"));
  EXPECT_EQ(ParseBody(R"({"a":1,"a":2})").error().message(), R"(duplicate member "a")");
  EXPECT_EQ(ParseBody(R"({"x":[{"k":1,"k":1}]})").error().message(), R"(duplicate member "k")");
  // The limit is inclusive: kBodyMaxDepth nested arrays are accepted and one level more is
  // refused.
  std::string deep_ok = std::string(kBodyMaxDepth, '[') + std::string(kBodyMaxDepth, ']');
  std::string too_deep = std::string(kBodyMaxDepth + 1, '[') + std::string(kBodyMaxDepth + 1, ']');
  EXPECT_TRUE(ParseBody(deep_ok));
  EXPECT_FALSE(ParseBody(too_deep));
  EXPECT_FALSE(ParseBody("{"));
  EXPECT_FALSE(ParseBody(R"({"a":1} x)"));
  // A number beyond a double's range would be read as infinity.
  EXPECT_TRUE(ParseBody(R"({"a":1e308,"b":-1e308,"c":1e-400})"));
  // The largest double is about 1.8e308, so these overflow, whether nested in an object or array
  // or standing alone. The 1e-400 above merely underflows towards zero and is accepted.
  for (const char* text : {R"({"a":1e400})", R"({"a":[-1e400]})", R"(1e309)"}) {
    auto parsed = ParseBody(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "number out of range") << text;
  }
}

TEST(SchemaTest, RecordsBecomeComponentsWithRequiredMembers) {
  SchemaRegistry registry;
  // Asking for a record's schema returns a reference and stores the definition in the registry, so
  // Find has to come after this call.
  EXPECT_EQ(json::serialize(registry.SchemaOf<Thing>()), R"({"$ref":"#/components/schemas/Thing"})");
  const json::object* thing = registry.Find("Thing");
  ASSERT_NE(thing, nullptr);
  // The comparison of arrays depends on order: the base's id first, then name, then the inlined x.
  // The kOmitEmpty members, flag among them, are not required.
  EXPECT_EQ(thing->at("required"), J(R"(["id","name","x"])"));
  EXPECT_EQ(thing->at("additionalProperties"), false);
  const auto& props = thing->at("properties").as_object();
  EXPECT_EQ(props.at("note"), J(R"({"type":["string","null"]})"));
  EXPECT_EQ(props.at("items"), J(R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/Inner"}})"));
  EXPECT_EQ(props.at("weights"),
            J(R"({"type":["object","null"],"additionalProperties":{"type":"number","format":"double"}})"));
  // A reference has no type list to which "null" could be added, so an optional record becomes a
  // choice between the reference and null.
  EXPECT_EQ(props.at("inner"), J(R"({"anyOf":[{"$ref":"#/components/schemas/Inner"},{"type":"null"}]})"));
  // Has to be declared because additionalProperties is false: without it, a client that sends back
  // an answer with its "$schema" would break the schema.
  EXPECT_TRUE(props.contains("$schema"));
  EXPECT_NE(registry.Find("Inner"), nullptr);
  // A record that contains itself ends.
  registry.SchemaOf<Tree>();
  EXPECT_EQ(registry.Find("Tree")->at("properties").at("children").at("items"),
            J(R"({"$ref":"#/components/schemas/Tree"})"));
  // Namespaces are dropped and the template arguments are appended with a capital: Page, Swarm and
  // int give PageSwarmInt, a name that fits in a reference.
  EXPECT_EQ(schema_detail::ShortTypeName("qanto::api::Page<qanto::model::Swarm, int>"), "PageSwarmInt");
}

TEST_F(ApiFixture, ValidationListsEveryProblemWithItsLocation) {
  api_.Register(kPutThing, [](RequestContext&, const ThingInput& in) -> Reply<Thing> { return *in.body; });
  struct Case {
    std::string body;
    std::string errors;  // message@location, joined by ","
  };
  auto summary = [](const json::value& doc) {
    std::string out;
    for (const auto& e : doc.at("errors").as_array()) {
      if (!out.empty()) out += ",";
      out += std::string(e.at("message").as_string()) + "@" + std::string(e.at("location").as_string());
    }
    return out;
  };
  // A missing member is reported at the object that lacks it, an unexpected one at its own path,
  // and array indexes start at 0. Checking goes on after the first problem: {"y":1} as inner lacks
  // x and has an unknown y, which gives two errors in that order.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"a","x":1})", "expected required property name to be present@body"},
           {R"({"id":"a","name":5,"x":1})", "expected string@body.name"},
           {R"({"id":"a","name":"n","x":1.5})", "expected integer@body.x"},
           {R"({"id":"a","name":"n","x":1,"extra":true})", "unexpected property@body.extra"},
           {R"({"id":"a","name":"n","x":1,"items":[{"x":1},{"x":"2"}]})", "expected integer@body.items[1].x"},
           {R"({"id":"a","name":"n","x":1,"inner":{"y":1}})",
            "expected required property x to be present@body.inner,unexpected property@body.inner.y"},
           {R"([])", "expected object@body"},
       }) {
    Response r = Call("PUT", "/things/t1", c.body);
    // Stops the test here on a wrong status, because summary throws on a document without an
    // errors array.
    ASSERT_EQ(r.status, 422) << c.body << " " << r.body;
    auto doc = Doc(r);
    EXPECT_EQ(doc.at("detail"), "validation failed");
    EXPECT_EQ(summary(doc), c.errors) << c.body;
  }
  // Optional members may be null or left out; "$schema" is always allowed.
  Response ok = Call("PUT", "/things/t1", R"({"$schema":"x","id":"a","name":"n","x":1,"note":null,"inner":null})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  Response max = Call("PUT", "/things/t1?limit=6", R"({"id":"a","name":"n","x":1})");
  ASSERT_EQ(max.status, 422);
  // The error carries the refused value as the number 6, not as the text from the query.
  EXPECT_EQ(Doc(max).at("errors"), J(R"([{"message":"expected number <= 5","location":"query.limit","value":6}])"));
  Response neg = Call("PUT", "/things/t1?limit=-1", R"({"id":"a","name":"n","x":1})");
  EXPECT_EQ(Doc(neg).at("errors").at(0).at("message"), "invalid integer");
}

TEST_F(ApiFixture, BodyProblemsAnswerBeforeTheHandler) {
  bool ran = false;
  api_.Register(kPutThing, [&ran](RequestContext&, const ThingInput& in) -> Reply<NoContent> {
    ran = true;
    return NoContent{};
  });
  EXPECT_EQ(Call("PUT", "/things/t1", "").status, 400);
  // A body of nothing but spaces counts as missing, not as malformed JSON.
  EXPECT_EQ(Doc(Call("PUT", "/things/t1", "  ")).at("detail"), "request body is required");
  EXPECT_EQ(Call("PUT", "/things/t1", "{").status, 400);
  EXPECT_EQ(Call("PUT", "/things/t1", R"({"id":"a","id":"b"})").status, 400);
  EXPECT_EQ(Call("PUT", "/things/t1", "id=a", "application/x-www-form-urlencoded").status, 415);
  // The shape is valid for Thing, but the number already fails in parsing, so the answer is 400
  // and not the 422 of validation.
  Response huge = Call("PUT", "/things/t1", R"({"id":"a","name":"n","x":1,"weights":{"w":1e400}})");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(Doc(huge).at("detail"), "invalid request body: number out of range");
  // Has to be checked before the valid request below, which sets the flag.
  EXPECT_FALSE(ran);
  // Parameters after the media type do not matter: with a charset it is still taken as JSON.
  Response r = Call("PUT", "/things/t1", R"({"id":"a","name":"n","x":1})", "application/json; charset=utf-8");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(ran);
}

struct HowInput {
  Path<std::string> how;
};
BOOST_DESCRIBE_STRUCT(HowInput, (), (how))

TEST_F(ApiFixture, HandlerResultsBecomeAnswers) {
  api_.Register(Operation{.method = "GET", .path = "/r/{how}", .default_status = 201, .operation_id = "r"},
                [](RequestContext& ctx, const HowInput& in) -> Reply<Inner> {
                  // The three failures take different ways out: BadRequest carries its own status
                  // and shows its message to the client, while a plain Error and an exception both
                  // end as 500.
                  if (*in.how == "bad") return BadRequest(Error::New("service said no"));
                  if (*in.how == "error") return Error::New("broken");
                  if (*in.how == "throw") throw std::runtime_error("thrown");
                  // Headers set on the context are merged into the answer that the framework
                  // builds from the returned value.
                  ctx.response_headers().set("X-Extra", "1");
                  return Inner{7};
                });
  Response ok = Call("GET", "/r/fine");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, R"({"$schema":"http://example.test/schemas/Inner.json","x":7})");
  EXPECT_EQ(ok.headers["Link"], R"(</schemas/Inner.json>; rel="describedBy")");
  EXPECT_EQ(ok.headers["X-Extra"], "1");

  Response bad = Call("GET", "/r/bad");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.headers["Content-Type"], "application/problem+json");
  EXPECT_EQ(bad.body, R"({"$schema":"http://example.test/schemas/ErrorModel.json","title":"Bad Request","status":400,)"
                      R"("detail":"service said no","errors":[{"message":"service said no"}]})");
  // The failure is set for the 500 answers below, but not for a refusal that the handler chose
  // itself.
  EXPECT_FALSE(bad.failure);

  for (std::string how : {"error", "throw"}) {
    Response r = Call("GET", "/r/" + how);
    EXPECT_EQ(r.status, 500);
    auto doc = Doc(r);
    EXPECT_EQ(doc.at("title"), "Internal Server Error");
    EXPECT_FALSE(doc.as_object().contains("errors"));
    EXPECT_TRUE(r.failure);
  }
}

TEST_F(ApiFixture, FrameworkMiddlewareAppliesToLaterOperations) {
  auto op = [](std::string path, std::string id) {
    return Operation{.method = "GET", .path = path, .operation_id = id};
  };
  auto handler = [](RequestContext& ctx, const NoInput&) -> Reply<std::vector<std::string>> {
    // Value returns a null pointer when nothing was stored under the name, which is how /before
    // comes to answer "nobody".
    const auto* who = ctx.Value<std::string>("who");
    return std::vector<std::string>{who ? *who : "nobody"};
  };
  api_.Register(op("/before", "before"), handler);
  api_.UseMiddleware([](RequestContext& ctx, const Handler& next) {
    // Stored explicitly as std::string, the type that the handler asks for in Value.
    ctx.SetValue("who", std::string("someone"));
    return next(ctx);
  });
  api_.Register(op("/after", "after"), handler);
  EXPECT_EQ(Call("GET", "/before").body, R"(["nobody"])");
  // A list answer has no "$schema" and no Link.
  Response after = Call("GET", "/after");
  EXPECT_EQ(after.body, R"(["someone"])");
  EXPECT_EQ(after.headers.count("Link"), 0u);
}

TEST_F(ApiFixture, DocumentListsVisibleOperationsInBothVersions) {
  api_.Register(kPutThing, [](RequestContext&, const ThingInput& in) -> Reply<NoContent> { return NoContent{}; });
  api_.Register(Operation{.method = "GET", .path = "/hidden", .hidden = true, .operation_id = "hidden"},
                [](RequestContext&, const NoInput&) -> Reply<Tree> { return Tree{}; });
  auto doc = api_.Document();
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info"), J(R"({"title":"Test API","version":"9.9.9"})"));
  EXPECT_FALSE(doc.at("paths").as_object().contains("/hidden"));
  // Tree is used by the hidden operation alone, so its schema stays out of the document too.
  EXPECT_FALSE(doc.at("components").at("schemas").as_object().contains("Tree"));
  const auto& put = doc.at("paths").at("/things/{thingId}").at("put");
  // The schema of limit follows from its type and options: unsigned gives minimum 0, and the Query
  // option gives maximum 5. It has no "required", unlike the path parameter.
  EXPECT_EQ(put.at("parameters"),
            J(R"([{"name":"thingId","in":"path","required":true,"schema":{"type":"string"}},)"
              R"({"name":"limit","in":"query","schema":{"type":"integer","format":"int32","minimum":0,"maximum":5}}])"));
  EXPECT_EQ(put.at("requestBody").at("required"), true);
  EXPECT_TRUE(put.at("responses").as_object().contains("204"));
  EXPECT_TRUE(doc.at("components").at("schemas").as_object().contains("Inner"));

  // OpenAPI 3.0 has no "null" type, so the type lists of 3.1 turn into one type with nullable.
  auto doc30 = api_.Document30();
  EXPECT_EQ(doc30.at("openapi"), "3.0.3");
  const auto& props = doc30.at("components").at("schemas").at("Thing").at("properties");
  EXPECT_EQ(props.at("note"), J(R"({"type":"string","nullable":true})"));
  // OpenAPI 3.0 ignores members beside a $ref, so the reference is wrapped in allOf to let
  // nullable take effect.
  EXPECT_EQ(props.at("inner"),
            J(R"({"allOf":[{"$ref":"#/components/schemas/Inner"}],"type":"object","nullable":true})"));

  // The documents and schemas are served.
  EXPECT_EQ(Doc(Call("GET", "/openapi.json")), json::value(api_.Document()));
  EXPECT_EQ(Call("GET", "/openapi-3.0.yaml").headers["Content-Type"], "application/openapi+yaml");
  EXPECT_EQ(Call("GET", "/docs").status, 200);
  // A schema served alone has no components section to point into, so its references are rewritten
  // to the URLs of the other schemas.
  EXPECT_EQ(Doc(Call("GET", "/schemas/Thing.json")).at("properties").at("items").at("items"),
            J(R"({"$ref":"/schemas/Inner.json"})"));
  // Hiding an operation removes its schema from the document but not from the served schemas.
  EXPECT_EQ(Doc(Call("GET", "/schemas/Tree.json")).at("type"), "object");
  EXPECT_EQ(Call("GET", "/schemas/Nothing.json").status, 404);
}

struct InnerAnswer {
  // Overrides the operation's status for this answer; 0 leaves the default in place. Only Body is
  // written as JSON.
  int Status = 0;
  Inner Body;
};

TEST_F(ApiFixture, AStatusAnswerChoosesItsStatus) {
  api_.Register(Operation{.method = "POST", .path = "/made/{how}", .description = "Makes one", .operation_id = "made"},
                [](RequestContext&, const HowInput& in) -> Reply<InnerAnswer> {
                  return InnerAnswer{*in.how == "new" ? 201 : 0, Inner{3}};
                });
  Response created = Call("POST", "/made/new");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"$schema":"http://example.test/schemas/Inner.json","x":3})");
  EXPECT_EQ(Call("POST", "/made/old").status, 200);
  auto doc = api_.Document();
  const auto& entry = doc.at("paths").at("/made/{how}").at("post");
  // The document is made before a handler can choose a status, so the body's schema is listed
  // under the default 200.
  EXPECT_EQ(entry.at("responses").at("200").at("content").at("application/json").at("schema"),
            J(R"({"$ref":"#/components/schemas/Inner"})"));
  EXPECT_EQ(entry.at("summary"), "Makes one");
}

TEST_F(ApiFixture, SecurityAppliesToLaterOperations) {
  auto handler = [](RequestContext&, const NoInput&) -> Reply<NoContent> { return NoContent{}; };
  api_.Register(Operation{.method = "GET", .path = "/open", .operation_id = "open"}, handler);
  // The first argument names the schemes, the second lists the alternatives. The empty object
  // among them is OpenAPI's way of making the token optional.
  api_.UseSecurity({{"token", {{"type", "http"}, {"scheme", "bearer"}}}}, json::array{json::object{}, {{"token", json::array{}}}});
  api_.Register(Operation{.method = "GET", .path = "/guarded", .operation_id = "guarded"}, handler);
  auto doc = api_.Document();
  const auto& paths = doc.at("paths");
  EXPECT_FALSE(paths.at("/open").at("get").as_object().contains("security"));
  // With neither summary nor description given, the operation id is used; in the test above, the
  // description served.
  EXPECT_EQ(paths.at("/open").at("get").at("summary"), "open");
  EXPECT_EQ(paths.at("/guarded").at("get").at("security"), J(R"([{},{"token":[]}])"));
  EXPECT_EQ(doc.at("components").at("securitySchemes"), J(R"({"token":{"type":"http","scheme":"bearer"}})"));
  EXPECT_EQ(api_.Document30().at("components").at("securitySchemes"), doc.at("components").at("securitySchemes"));
}

TEST_F(ApiFixture, DeclarationMistakesAreCaughtAtRegistration) {
  auto handler = [](RequestContext&, const NoInput&) -> Reply<NoContent> { return NoContent{}; };
  // NoInput has no field for {id}, so the variable in the path would go unread.
  EXPECT_THROW(api_.Register(Operation{.method = "GET", .path = "/a/{id}", .operation_id = "a"}, handler),
               std::logic_error);
  EXPECT_THROW(api_.Register(Operation{.method = "FETCH", .path = "/a", .operation_id = "a"}, handler),
               std::logic_error);
  // Succeeds with the id "a" of the two refused attempts, so a failed registration does not
  // reserve its id.
  api_.Register(Operation{.method = "GET", .path = "/a", .operation_id = "a"}, handler);
  // Method and path are new here; the repeated operation id alone is refused.
  EXPECT_THROW(api_.Register(Operation{.method = "POST", .path = "/b", .operation_id = "a"}, handler),
               std::logic_error);
}

TEST_F(ApiFixture, ABodyAloneIsAnInput) {
  // The input type is the body itself, with no struct around it to describe, and in-> reaches the
  // Inner directly.
  api_.Register(Operation{.method = "POST", .path = "/inner", .operation_id = "postInner"},
                [](RequestContext&, const Body<Inner>& in) -> Reply<Inner> { return Inner{in->x + 1}; });
  EXPECT_EQ(Doc(Call("POST", "/inner", R"({"x":41})")).at("x"), 42);
  EXPECT_EQ(Call("POST", "/inner", R"({"x":"a"})").status, 422);
  EXPECT_EQ(api_.Document().at("paths").at("/inner").at("post").at("requestBody").at("content").at(
                "application/json"),
            J(R"({"schema":{"$ref":"#/components/schemas/Inner"}})"));
}

TEST(YamlTest, WritesBlockStyleThatKeepsTexts) {
  auto v = J(R"({"openapi":"3.1.0","paths":{"/a/{b}":{"get":{"tags":["x"],"parameters":[{"name":"b","in":"path"}],)"
             R"("responses":{"200":{"description":"OK"}}}}},"empty":{},"list":[],"num":1.5,"t":true,"z":null})");
  // Text values are quoted so that they stay text, and so is the key "200", which a YAML reader
  // would otherwise take for a number. A list item that is an object starts on the line of its
  // dash, and empty containers are written inline because block style cannot express them.
  EXPECT_EQ(ToYaml(v),
            "openapi: \"3.1.0\"\n"
            "paths:\n"
            "  \"/a/{b}\":\n"
            "    get:\n"
            "      tags:\n"
            "        - \"x\"\n"
            "      parameters:\n"
            "        - name: \"b\"\n"
            "          in: \"path\"\n"
            "      responses:\n"
            "        \"200\":\n"
            "          description: \"OK\"\n"
            "empty: {}\n"
            "list: []\n"
            "num: 1.5\n"
            "t: true\n"
            "z: null\n");
}

}  // namespace
}  // namespace qanto::api::server::webservice
