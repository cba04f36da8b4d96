#pragma once

// Typed operations: one record declares an operation, a handler
// `Reply<Output>(RequestContext&, const Input&)` implements it, and the
// framework decodes and checks the input, answers problems, encodes the
// output and lists the operation in the API document.
//
//   inline const Operation kGetServers{
//       .method = "GET", .path = "/agentapi/servers",
//       .description = "Returns a list of control-api connections",
//       .operation_id = "getServers"};
//
//   void connectionRouter(Api& api, AgentApi& a) {
//     Group group(api, "agent");  // the group's tag, errors [400]
//     group.Register(kGetServers, &a, &AgentApi::getServers);
//     group.Register(kShutdown, [](RequestContext&, const NoInput&) -> Reply<NoContent> { ... });
//     // An input that is only a body needs no record of its own:
//     group.Register(kConnect, [](RequestContext&, const Body<ConnectRequest>& in) -> Reply<NoContent> { ... });
//   }
//
// Before the handler runs the framework answers on its own: a body over
// 1 MiB with 413, a body not read within 5 s with 408, a missing required
// body with 400, a body in another format than JSON with 415, a body that is
// not JSON with 400, and input that does not fit the schema with 422
// "validation failed" listing each problem. The answer status is the
// operation's default status, else 200 with a body and 204 without. Object
// answers carry "$schema" and a Link header naming their schema.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "agent/internal/api/server/webservice/params.h"
#include "agent/internal/api/server/webservice/problem.h"
#include "agent/internal/api/server/webservice/request_context.h"
#include "agent/internal/api/server/webservice/router.h"
#include "agent/internal/api/server/webservice/schema.h"
#include "agent/internal/api/server/webservice/validate.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::server::webservice {

// The fixed record of one operation.
struct Operation {
  std::string_view method = {};
  // With variables in braces: "/agentapi/servers/{swarmId}".
  std::string_view path = {};
  // 0: 200 with a body, 204 without.
  int default_status = 0;
  // Served, but left out of the API document.
  bool hidden = false;
  std::vector<std::string> tags = {};
  std::string_view description = {};
  std::string_view operation_id = {};
  // Error statuses the API document lists.
  std::vector<int> errors = {};
};

// Limits of every operation's body.
inline constexpr std::uint64_t kMaxOperationBody = 1 << 20;
inline constexpr std::chrono::milliseconds kOperationBodyReadTime{5000};

struct ApiConfig {
  std::string title;
  std::string version;
};

// The query of a request, decoded: each name with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

namespace operation_detail {

// Reads a parameter text; false when it does not hold a T.
template <typename T>
bool ParseText(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(text);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
      if (text == t) return out = true, true;
    }
    for (auto f : kFalse) {
      if (text == f) return out = false, true;
    }
    return false;
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    if (text.starts_with('+')) text.remove_prefix(1);
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
  } else {
    static_assert(sizeof(T) == 0, "parameter type must be a text, bool or number");
  }
}

template <typename T>
std::string_view KindName() {
  if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (std::is_integral_v<T>) return "integer";
  else if constexpr (std::is_floating_point_v<T>) return "number";
  else return "string";
}

template <typename T>
struct Unwrap {
  using type = T;
  static constexpr bool optional = false;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

// What an output sends: the Body of a status answer, else the output.
template <typename T>
struct AnswerBody {
  using type = T;
};
template <StatusAnswer T>
struct AnswerBody<T> {
  using type = decltype(T::Body);
};

// What an output is documented as: T for an Encoded<T>.
template <typename T>
struct Documented {
  using type = T;
};
template <typename T>
struct Documented<Encoded<T>> {
  using type = T;
};
template <typename T>
struct IsEncoded : std::false_type {};
template <typename T>
struct IsEncoded<Encoded<T>> : std::true_type {};

template <typename T>
struct IsReply : std::false_type {};
template <typename T>
struct IsReply<Reply<T>> : std::true_type {};

// The input and output types of a handler callable.
template <typename F>
struct HandlerTraits : HandlerTraits<decltype(&F::operator())> {};
template <typename C, typename Out, typename In>
struct HandlerTraits<Reply<Out> (C::*)(RequestContext&, const In&) const> {
  using Input = In;
  using Output = Out;
};
template <typename C, typename Out, typename In>
struct HandlerTraits<Reply<Out> (C::*)(RequestContext&, const In&)> {
  using Input = In;
  using Output = Out;
};
template <typename Out, typename In>
struct HandlerTraits<Reply<Out> (*)(RequestContext&, const In&)> {
  using Input = In;
  using Output = Out;
};

// Calls fn(member, name) for each member of an input: the described members
// of an input record, or the input itself when it is a Body.
template <typename In, typename Fn>
void ForEachInputMember(In& in, Fn&& fn) {
  if constexpr (params_detail::IsBody<In>::value) {
    fn(in, "body");
  } else {
    boost::mp11::mp_for_each<boost::describe::describe_members<In, boost::describe::mod_public>>(
        [&](auto d) { fn(in.*d.pointer, d.name); });
  }
}

const char* LocationName(ParamIn in);
std::string ParamName(const ParamInfo& info, const char* member);
// The variables of a path pattern, in order.
std::vector<std::string> PathVariables(std::string_view path);
Result<QueryValues> ParseQuery(std::string_view raw);
// Whether a content type is JSON (empty counts as JSON).
bool IsJsonContentType(std::string_view content_type);

// What registration learns of an operation from its input and output
// types. The template gathers it (it needs the types); Api::AddOperation,
// compiled once, makes the document entry of it and checks it.
struct ParamSpec {
  std::string name;
  ParamIn in = ParamIn::kQuery;
  ParamInfo info;
  bool required = false;
  boost::json::object schema;
  // The default a parameter takes when the request lacks it.
  std::optional<boost::json::value> fallback;
};
struct BodySpec {
  std::string_view description;
  bool required = false;
  boost::json::object schema;
};
enum class OutputKind { kNoContent, kRaw, kJson };
struct OutputSpec {
  OutputKind kind = OutputKind::kNoContent;
  boost::json::object schema;
  // The component of a record answer, named by its "$schema" and Link.
  std::string schema_name;
};
struct OperationSpec {
  std::vector<ParamSpec> params;
  std::optional<BodySpec> body;
  OutputSpec output;
};

// The answer of an operation's output.
Response JsonAnswer(int status, boost::json::value body, std::string_view schema_name, const Request& request);
// The start of a record answer's text, {"$schema":"<address>", to which
// its members and the closing brace are appended.
std::string RecordAnswerHead(std::string_view schema_name, const Request& request);
// Whether a record answer can be written without its tree: the record has
// no JSON form of its own, no key twice and no key "$schema" (which the
// answer's own "$schema" replaces).
template <typename T>
constexpr bool WritesRecordDirectly() {
  if constexpr (utils::json::detail::WritesMembers<T>()) {
    for (std::string_view key : utils::json::detail::KeysOf<T>()) {
      if (key == "$schema") return false;
    }
    return true;
  } else {
    return false;
  }
}
int StatusFor(int default_status, bool has_body);

// The problem answer for a body the listener could not read whole or a
// query that does not parse; nullopt (and the query decoded) otherwise.
std::optional<Response> RefuseUnreadable(const Request& request, QueryValues& query);
// The answer for a handler's failure, logged when it is a 5xx.
Response FailureAnswer(std::string_view operation_id, const Problem& problem, const Request& request);
void CopyResponseHeaders(RequestContext& ctx, Response& response);

void LogFailure(std::string_view operation_id, const Problem& problem);

}  // namespace operation_detail

class Api {
 public:
  // Adds the API document routes to the router: /openapi.json, .yaml,
  // /openapi-3.0.json, .yaml, /docs and /schemas/{schema}.
  Api(Router& router, ApiConfig config);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Framework middleware: runs for the operations registered after it,
  // before their input is decoded.
  void UseMiddleware(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

  // Adds security schemes to the document (components.securitySchemes) and
  // makes `requirement` the "security" of every operation registered after
  // this call.
  void UseSecurity(boost::json::object schemes, boost::json::array requirement);

  // Registers an operation; the input and output types come from the
  // handler's signature.
  template <typename F>
  void Register(Operation op, F&& handler) {
    using Traits = operation_detail::HandlerTraits<std::decay_t<F>>;
    RegisterTyped<typename Traits::Input, typename Traits::Output>(
        std::move(op), std::function<Reply<typename Traits::Output>(RequestContext&, const typename Traits::Input&)>(
                           std::forward<F>(handler)));
  }
  template <typename Obj, typename Out, typename In>
  void Register(Operation op, Obj* object, Reply<Out> (Obj::*method)(RequestContext&, const In&)) {
    RegisterTyped<In, Out>(std::move(op), [object, method](RequestContext& ctx, const In& in) {
      return (object->*method)(ctx, in);
    });
  }

  // The OpenAPI 3.1 document, and its OpenAPI 3.0 form.
  boost::json::object Document() const;
  boost::json::object Document30() const;

  // Every schema of the registered operations; nothing is added once the
  // listener serves.
  const SchemaRegistry& schemas() const { return registry_; }
  const ApiConfig& config() const { return config_; }

  // Called when the listener starts: registering an operation afterwards is
  // a programming error (std::logic_error), so that the registry and the
  // routes stay as they are while worker threads read them.
  void Seal() { sealed_ = true; }

 private:
  struct OperationDoc {
    std::string method;
    std::string path;
    boost::json::object operation;
  };

  // The closure of one operation: decodes and checks the input, runs the
  // handler and encodes its answer, with the schemas resolved here.
  template <typename In, typename Out>
  void RegisterTyped(Operation op, std::function<Reply<Out>(RequestContext&, const In&)> handler);
  // What the input and output types tell the document; registers every
  // schema they use.
  template <typename In, typename Out>
  operation_detail::OperationSpec DescribeTypes();
  template <typename In>
  void DecodeInput(const Request& request, const QueryValues& query, const boost::json::object& body_schema, In& in,
                   std::vector<ErrorDetail>& errors, std::optional<Problem>& problem) const;
  // The answer of an output (of a status answer's Body, with its Status).
  template <typename Out>
  Response Answer(int default_status, std::string_view operation_id, std::string_view schema_name, Out& out,
                  RequestContext& ctx) const;
  template <typename Out>
  Response Send(int default_status, std::string_view operation_id, std::string_view schema_name, Out& out,
                RequestContext& ctx) const;

  // Checks the operation against its types (std::logic_error) and adds its
  // document entry.
  void AddOperation(const Operation& op, const operation_detail::OperationSpec& spec);
  // The route of an operation: its closure inside the framework middleware
  // registered so far.
  void AddRoute(const Operation& op, Handler invoke);
  void CheckOperation(const Operation& op, const std::vector<std::string>& path_params) const;
  void AddDoc(const Operation& op, boost::json::object entry);
  void AddDocRoutes();

  Router& router_;
  ApiConfig config_;
  std::vector<Middleware> middleware_;
  boost::json::object security_schemes_;
  boost::json::array security_;
  SchemaRegistry registry_;
  std::vector<OperationDoc> docs_;
  bool sealed_ = false;
};

// The operations of one group: each gets the group's tag (when it has one)
// and the error list [400], as the route families register them.
class Group {
 public:
  explicit Group(Api& api, std::string tag = "") : api_(api), tag_(std::move(tag)) {}

  template <typename F>
  void Register(Operation op, F&& handler) {
    api_.Register(Prepare(std::move(op)), std::forward<F>(handler));
  }
  template <typename Obj, typename Out, typename In>
  void Register(Operation op, Obj* object, Reply<Out> (Obj::*method)(RequestContext&, const In&)) {
    api_.Register(Prepare(std::move(op)), object, method);
  }

 private:
  Operation Prepare(Operation op) const {
    op.tags = tag_.empty() ? std::vector<std::string>{} : std::vector<std::string>{tag_};
    op.errors = {400};
    return op;
  }

  Api& api_;
  std::string tag_;
};

template <typename In>
void Api::DecodeInput(const Request& request, const QueryValues& query, const boost::json::object& body_schema, In& in,
                      std::vector<ErrorDetail>& errors, std::optional<Problem>& problem) const {
  using namespace operation_detail;
  ForEachInputMember(in, [&](auto& member, const char* member_name) {
    if (problem) return;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (params_detail::IsParam<M>::value) {
      using U = Unwrap<typename M::value_type>;
      const std::string name = ParamName(member.info(), member_name);
      const std::string location = fmt::format("{}.{}", LocationName(M::kLocation), name);
      std::optional<std::string_view> text;
      if constexpr (M::kLocation == ParamIn::kPath) {
        text = request.PathParam(name);
      } else if constexpr (M::kLocation == ParamIn::kQuery) {
        auto it = query.find(name);
        if (it != query.end() && !it->second.empty()) text = it->second.front();
      } else {
        if (request.headers.find(name) != request.headers.end()) text = request.Header(name);
      }
      // An empty value of a non-text parameter counts as absent.
      if (text && text->empty() && !std::is_same_v<typename U::type, std::string>) text.reset();
      if (!text) {
        if (member.info().required && M::kLocation != ParamIn::kPath) {
          errors.push_back({fmt::format("required {} parameter is missing", LocationName(M::kLocation)), location,
                            std::nullopt});
        }
        return;
      }
      typename U::type value{};
      if (!ParseText(*text, value)) {
        errors.push_back({fmt::format("invalid {}", KindName<typename U::type>()), location,
                          boost::json::value(boost::json::string(*text))});
        return;
      }
      if constexpr (std::is_arithmetic_v<typename U::type> && !std::is_same_v<typename U::type, bool>) {
        double n = static_cast<double>(value);
        if (member.info().maximum && n > *member.info().maximum) {
          errors.push_back({fmt::format("expected number <= {}", utils::json::FormatNumber(*member.info().maximum)),
                            location, boost::json::value(value)});
          return;
        }
        if (member.info().minimum && n < *member.info().minimum) {
          errors.push_back({fmt::format("expected number >= {}", utils::json::FormatNumber(*member.info().minimum)),
                            location, boost::json::value(value)});
          return;
        }
      }
      member.Set(typename M::value_type(std::move(value)));
    } else if constexpr (params_detail::IsBody<M>::value) {
      std::string_view body = request.body;
      bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
      if (blank) {
        if (member.info().required) problem.emplace(400, "request body is required");
        return;
      }
      std::string_view content_type = request.Header("Content-Type");
      if (!IsJsonContentType(content_type)) {
        problem.emplace(415, fmt::format("unsupported content type {}", utils::json::QuoteString(content_type)));
        return;
      }
      auto parsed = ParseBody(body);
      if (!parsed) {
        problem.emplace(400, fmt::format("invalid request body: {}", parsed.error().message()),
                        std::vector<ErrorDetail>{{parsed.error().message(), "body", std::nullopt}});
        return;
      }
      std::size_t before = errors.size();
      Validate(*parsed, body_schema, registry_, "body", errors);
      if (errors.size() != before) return;
      if (auto decoded = utils::json::FromValueInto(*parsed, member.mutable_value()); !decoded) {
        errors.push_back({decoded.error().message(), "body", std::nullopt});
        return;
      }
      member.MarkPresent();
    } else {
      static_assert(sizeof(M) == 0, "an input member must be a Path, Query, Header or Body");
    }
  });
}

template <typename Out>
Response Api::Answer(int default_status, std::string_view operation_id, std::string_view schema_name, Out& out,
                     RequestContext& ctx) const {
  if constexpr (StatusAnswer<Out>) {
    return Send(out.Status != 0 ? out.Status : default_status, operation_id, schema_name, out.Body, ctx);
  } else {
    return Send(default_status, operation_id, schema_name, out, ctx);
  }
}

template <typename Out>
Response Api::Send(int default_status, std::string_view operation_id, std::string_view schema_name, Out& out,
                   RequestContext& ctx) const {
  using namespace operation_detail;
  const Request& request = ctx.request();
  Response response;
  if constexpr (std::is_same_v<Out, NoContent>) {
    response = Response::Empty(StatusFor(default_status, false));
  } else if constexpr (std::is_same_v<Out, RawBody>) {
    response = Response::WithBody(StatusFor(default_status, true), out.content_type, std::move(out.data));
  } else if constexpr (IsEncoded<Out>::value) {
    response = Response::Json(StatusFor(default_status, true), std::move(out.text));
  } else {
    constexpr bool kRecord = utils::json::detail::Record<Out>;
    if constexpr (!kRecord || WritesRecordDirectly<Out>()) {
      // The text is written straight from the output; a record's gets its
      // "$schema" first.
      std::string text;
      if (kRecord && !schema_name.empty()) text = RecordAnswerHead(schema_name, request);
      Result<void> written = Ok();
      if constexpr (kRecord) {
        if (!schema_name.empty()) {
          bool first = false;
          written = utils::json::detail::WriteMembers(out, text, first);
          text += '}';
        } else {
          written = utils::json::AppendEncoded(text, out);
        }
      } else {
        written = utils::json::AppendEncoded(text, out);
      }
      if (!written) return FailureAnswer(operation_id, Problem(written.error().Wrap("cannot encode answer")), request);
      response = Response::Json(StatusFor(default_status, true), std::move(text));
      if (kRecord && !schema_name.empty()) response.SetHeader("Link", SchemaLink(schema_name));
    } else {
      // The answer's tree lives only until it is written: one arena for all
      // of it.
      boost::json::monotonic_resource arena(16384);
      auto value = utils::json::ToValue(out, boost::json::storage_ptr(&arena));
      if (!value) {
        return FailureAnswer(operation_id, Problem(value.error().Wrap("cannot encode answer")), request);
      }
      response = JsonAnswer(StatusFor(default_status, true), std::move(*value), schema_name, request);
    }
  }
  CopyResponseHeaders(ctx, response);
  return response;
}

template <typename In, typename Out>
operation_detail::OperationSpec Api::DescribeTypes() {
  using namespace operation_detail;
  OperationSpec spec;
  In sample{};
  ForEachInputMember(sample, [&](auto& member, const char* member_name) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (params_detail::IsParam<M>::value) {
      using U = Unwrap<typename M::value_type>;
      ParamSpec param{ParamName(member.info(), member_name), M::kLocation, member.info(),
                      M::kLocation == ParamIn::kPath || member.info().required,
                      registry_.SchemaOf<typename U::type>(), std::nullopt};
      if constexpr (!U::optional) {
        if (member.has_default()) {
          if (auto v = utils::json::ToValue(member.value())) param.fallback = std::move(*v);
        }
      }
      spec.params.push_back(std::move(param));
    } else if constexpr (params_detail::IsBody<M>::value) {
      spec.body = BodySpec{member.info().description, member.info().required,
                           registry_.SchemaOf<typename M::value_type>()};
    }
  });
  using DocOut = typename Documented<typename AnswerBody<Out>::type>::type;
  if constexpr (std::is_same_v<DocOut, RawBody>) {
    spec.output.kind = OutputKind::kRaw;
  } else if constexpr (!std::is_same_v<DocOut, NoContent>) {
    spec.output.kind = OutputKind::kJson;
    spec.output.schema = registry_.SchemaOf<DocOut>();
    if constexpr (utils::json::detail::Record<DocOut>) spec.output.schema_name = registry_.NameOf<DocOut>();
  }
  return spec;
}

template <typename In, typename Out>
void Api::RegisterTyped(Operation op, std::function<Reply<Out>(RequestContext&, const In&)> handler) {
  using namespace operation_detail;
  static_assert(boost::describe::has_describe_members<In>::value || params_detail::IsBody<In>::value,
                "an operation's input must be a Body or a record described with BOOST_DESCRIBE_STRUCT");
  const OperationSpec spec = DescribeTypes<In, Out>();
  AddOperation(op, spec);

  Handler invoke = [this, default_status = op.default_status, id = std::string(op.operation_id),
                    body_schema = spec.body ? spec.body->schema : boost::json::object(),
                    schema_name = spec.output.schema_name, handler = std::move(handler)](RequestContext& ctx) {
    const Request& request = ctx.request();
    QueryValues query;
    if (auto refused = RefuseUnreadable(request, query)) return std::move(*refused);

    In in{};
    std::vector<ErrorDetail> errors;
    std::optional<Problem> problem;
    DecodeInput(request, query, body_schema, in, errors, problem);
    if (problem) return ProblemResponse(*problem, request);
    if (!errors.empty()) return ProblemResponse(Problem(422, "validation failed", std::move(errors)), request);

    std::optional<Reply<Out>> reply;
    try {
      reply.emplace(handler(ctx, in));
    } catch (const std::exception& e) {
      return FailureAnswer(id, Problem(Error::New(e.what())), request);
    }
    if (!*reply) {
      Response response = FailureAnswer(id, reply->error(), request);
      CopyResponseHeaders(ctx, response);
      return response;
    }
    return Answer(default_status, id, schema_name, reply->value(), ctx);
  };
  AddRoute(op, std::move(invoke));
}

}  // namespace qanto::api::server::webservice
