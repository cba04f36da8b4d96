/*
 * Registers typed operations: their place in the API document, their routes, and the helpers that
 * read requests and shape answers around a handler. AddOperation checks an operation against its
 * path and the documented IDs, builds its document entry and hands it to AddDoc, which stores it
 * in docs_. AddRoute wraps the handler in the middleware and gives it to the router. Both take
 * security_ and middleware_ as they are at the call, so these must be set up before the operations
 * they apply to, and AddOperation refuses once sealed_ is set.
 */
#include "agent/internal/api/server/webservice/operation.h"

#include <algorithm>
#include <stdexcept>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "agent/internal/core/log.h"

namespace qanto::api::server::webservice {
namespace operation_detail {
namespace {

boost::json::object ParamDoc(const std::string& name, ParamIn in, const ParamInfo& info, bool required,
                             boost::json::object schema) {
  boost::json::object doc;
  doc["name"] = name;
  doc["in"] = LocationName(in);
  // An empty description and a false "required" are left out, the latter because false is the
  // OpenAPI default.
  if (!info.description.empty()) doc["description"] = info.description;
  if (required) doc["required"] = true;
  doc["schema"] = std::move(schema);
  return doc;
}

// Builds the success answer, one problem answer for each listed error, and a "default" for the
// rest. Status 200 with errors {404} gives the keys "200", "404" and "default". An error with the
// same number as the success status would replace the success entry.
boost::json::object ResponsesDoc(int status, std::optional<boost::json::object> body_schema, bool link,
                                 std::string_view content_type, const std::vector<int>& errors) {
  boost::json::object responses;
  boost::json::object ok;
  ok["description"] = StatusText(status);
  if (link) {
    boost::json::object header{{"description", "A link to the JSON Schema of the answer."},
                               {"schema", {{"type", "string"}}}};
    ok["headers"] = {{"Link", std::move(header)}};
  }
  // Without a schema no "content" is written, as for a 204 answer.
  if (body_schema) {
    boost::json::object media;
    media["schema"] = std::move(*body_schema);
    ok["content"] = {{content_type, std::move(media)}};
  }
  responses[std::to_string(status)] = std::move(ok);
  // The error answers share one schema and media type and differ in their description.
  auto problem = [](std::string_view description) {
    boost::json::object media;
    media["schema"] = SchemaRegistry::Ref(kErrorModel);
    boost::json::object r;
    r["description"] = description;
    r["content"] = {{"application/problem+json", std::move(media)}};
    return r;
  };
  for (int e : errors) responses[std::to_string(e)] = problem(StatusText(e));
  responses["default"] = problem("Error");
  return responses;
}

}  // namespace

const char* LocationName(ParamIn in) {
  switch (in) {
    case ParamIn::kPath: return "path";
    case ParamIn::kQuery: return "query";
    case ParamIn::kHeader: return "header";
  }
  return "query";
}

std::string ParamName(const ParamInfo& info, const char* member) {
  return info.name.empty() ? std::string(member) : std::string(info.name);
}

// Takes the names between braces in path order. In "/pets/{id}" the braces are at 6 and 9, so the
// name is the 2 characters from 7, and the scan goes on at 10. A brace that is never closed ends
// the scan with the names found so far.
std::vector<std::string> PathVariables(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = path.find('{', pos)) != std::string_view::npos) {
    std::size_t end = path.find('}', pos);
    if (end == std::string_view::npos) break;
    out.emplace_back(path.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view raw) {
  QueryValues out;
  if (raw.empty()) return out;
  // Checked first so that bad escapes come back as an error; the params_view constructor below
  // throws on such input.
  auto parsed = boost::urls::parse_query(raw);
  if (!parsed) return Errorf(ErrorCode::kInvalid, "invalid query: {}", parsed.error().message());
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  boost::urls::params_view params(raw, opts);
  // Repeated keys keep all their values in order, and "+" reads as a space: "tag=a&tag=b+c" gives
  // tag the values "a" and "b c". A key without "=" gets an empty value.
  for (auto param : params) out[param.key].push_back(param.value);
  return out;
}

// Parameters, outer blanks and letter case do not matter: "Application/JSON ; charset=utf-8" is
// cut to "Application/JSON ", trimmed and lowered to "application/json". An empty type counts as
// JSON, so a request without the header is accepted, as are suffix types such as
// "application/problem+json".
bool IsJsonContentType(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  std::string type(content_type.substr(0, semicolon));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type.empty() || type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

Response JsonAnswer(int status, boost::json::value body, std::string_view schema_name, const Request& request) {
  Response response;
  // Arrays, scalars and bodies without a schema name have no place for "$schema" or nothing to
  // point to, so they are sent unchanged and without a Link header.
  if (!schema_name.empty() && body.is_object()) {
    // In the body's own storage, so that its members move without a copy.
    boost::json::object with_schema(body.storage());
    with_schema.reserve(body.get_object().size() + 1);
    with_schema["$schema"] = SchemaUrl(request, schema_name);
    for (auto& member : body.get_object()) {
      // A "$schema" member in the body itself is dropped, so it cannot overwrite the address set
      // above.
      if (member.key() != "$schema") with_schema[member.key()] = std::move(member.value());
    }
    response = Response::Json(status, utils::json::Serialize(with_schema));
    response.SetHeader("Link", SchemaLink(schema_name));
  } else {
    response = Response::Json(status, utils::json::Serialize(body));
  }
  return response;
}

// Returns an open object: the caller must add a comma before any further member, and the closing
// brace. The leading member matches the one JsonAnswer writes.
std::string RecordAnswerHead(std::string_view schema_name, const Request& request) {
  std::string head = "{\"$schema\":";
  utils::json::AppendQuoted(head, SchemaUrl(request, schema_name));
  return head;
}

// A default_status of 0 means none was chosen: with a body it gives 200, without one 204. A chosen
// status such as 201 is kept either way.
int StatusFor(int default_status, bool has_body) {
  if (default_status != 0) return default_status;
  return has_body ? 200 : 204;
}

void LogFailure(std::string_view operation_id, const Problem& problem) {
  // Statuses below 500 are not logged. For the others the cause's message is preferred to the
  // detail.
  if (problem.status() < 500) return;
  log::Error("operation failed", {{"operation", operation_id},
                                  {"status", problem.status()},
                                  {"error", problem.cause() ? problem.cause()->message() : problem.detail()}});
}

// An empty result means the request can go on, with query filled in. The body state is checked
// before the query, so a request that fails on both is answered for its body, and query is left
// untouched on a refusal.
std::optional<Response> RefuseUnreadable(const Request& request, QueryValues& query) {
  switch (request.body_state) {
    case BodyState::kComplete: break;
    case BodyState::kTooLarge:
      return ProblemResponse(Problem(413, fmt::format("request body is too large limit={} bytes", request.body_limit)),
                             request);
    case BodyState::kTimedOut: return ProblemResponse(Problem(408, "request body read timeout"), request);
    case BodyState::kFailed: return ProblemResponse(Problem(400, "cannot read request body"), request);
  }
  auto parsed = ParseQuery(request.query);
  if (!parsed) return ProblemResponse(Problem(400, parsed.error().message()), request);
  query = std::move(*parsed);
  return std::nullopt;
}

Response FailureAnswer(std::string_view operation_id, const Problem& problem, const Request& request) {
  LogFailure(operation_id, problem);
  return ProblemResponse(problem, request);
}

void CopyResponseHeaders(RequestContext& ctx, Response& response) {
  // Setting a field replaces one of the same name, so a header from ctx wins over one already in
  // the response, such as the Link from JsonAnswer.
  for (const auto& field : ctx.response_headers()) response.headers.set(field.name_string(), field.value());
}

}  // namespace operation_detail

Api::Api(Router& router, ApiConfig config) : router_(router), config_(std::move(config)) { AddDocRoutes(); }

// Throws std::logic_error, since a mismatch here is a mistake in the program and not in a request.
void Api::CheckOperation(const Operation& op, const std::vector<std::string>& path_params) const {
  // The comparison is case-sensitive, so "get" is refused.
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(std::begin(kMethods), std::end(kMethods), op.method) == std::end(kMethods)) {
    throw std::logic_error(fmt::format("operation {:?}: unknown method {:?}", op.operation_id, op.method));
  }
  auto variables = operation_detail::PathVariables(op.path);
  // Both lists are sorted as copies, so their order does not matter, but a missing, extra or
  // repeated name on either side does.
  auto sorted_vars = variables;
  auto sorted_params = path_params;
  std::sort(sorted_vars.begin(), sorted_vars.end());
  std::sort(sorted_params.begin(), sorted_params.end());
  if (sorted_vars != sorted_params) {
    throw std::logic_error(fmt::format("operation {:?}: path {:?} and the input's path parameters differ",
                                       op.operation_id, op.path));
  }
  // Operations without an ID skip this check, so several of them may exist.
  if (!op.operation_id.empty()) {
    for (const auto& doc : docs_) {
      const auto* id = doc.operation.if_contains("operationId");
      if (id != nullptr && id->is_string() && std::string_view(id->get_string()) == op.operation_id) {
        throw std::logic_error(fmt::format("operation ID {:?} registered twice", op.operation_id));
      }
    }
  }
}

void Api::AddOperation(const Operation& op, const operation_detail::OperationSpec& spec) {
  using namespace operation_detail;
  // The document handlers read docs_ without a lock, so it must not grow while requests are
  // served.
  if (sealed_) {
    throw std::logic_error(fmt::format("operation {:?} registered after the listener started", op.operation_id));
  }
  std::vector<std::string> path_params;
  boost::json::array parameters;
  for (const auto& param : spec.params) {
    if (param.in == ParamIn::kPath) path_params.push_back(param.name);
    // The schema is copied so that this parameter's limits and default do not change the spec. The
    // limits are tested for presence, so a minimum of 0 is still written.
    boost::json::object schema = param.schema;
    if (param.info.minimum) schema["minimum"] = SchemaNumber(*param.info.minimum);
    if (param.info.maximum) schema["maximum"] = SchemaNumber(*param.info.maximum);
    if (param.fallback) schema["default"] = *param.fallback;
    parameters.push_back(ParamDoc(param.name, param.in, param.info, param.required, std::move(schema)));
  }
  // Runs before anything is stored, so a refused operation leaves docs_ as it was.
  CheckOperation(op, path_params);

  boost::json::object entry;
  if (!op.operation_id.empty()) entry["operationId"] = op.operation_id;
  entry["summary"] = op.description.empty() ? op.operation_id : op.description;
  if (!op.description.empty()) entry["description"] = op.description;
  if (!security_.empty()) entry["security"] = security_;
  if (!op.tags.empty()) {
    boost::json::array tags;
    for (const auto& t : op.tags) tags.push_back(boost::json::string(t));
    entry["tags"] = std::move(tags);
  }
  if (!parameters.empty()) entry["parameters"] = std::move(parameters);
  if (spec.body) {
    boost::json::object body;
    if (!spec.body->description.empty()) body["description"] = spec.body->description;
    boost::json::object media;
    media["schema"] = spec.body->schema;
    body["content"] = {{"application/json", std::move(media)}};
    body["required"] = spec.body->required;
    entry["requestBody"] = std::move(body);
  }
  switch (spec.output.kind) {
    case OutputKind::kNoContent:
      entry["responses"] = ResponsesDoc(StatusFor(op.default_status, false), std::nullopt, false, "", op.errors);
      break;
    // Raw answers are documented as binary strings with no Link header, because they carry no JSON
    // Schema.
    case OutputKind::kRaw: {
      boost::json::object binary{{"type", "string"}, {"format", "binary"}};
      entry["responses"] =
          ResponsesDoc(StatusFor(op.default_status, true), binary, false, "application/octet-stream", op.errors);
      break;
    }
    case OutputKind::kJson:
      entry["responses"] = ResponsesDoc(StatusFor(op.default_status, true), spec.output.schema,
                                        !spec.output.schema_name.empty(), "application/json", op.errors);
      break;
  }
  // A hidden operation has passed the same checks but stays out of the document.
  if (!op.hidden) AddDoc(op, std::move(entry));
}

void Api::AddRoute(const Operation& op, Handler invoke) {
  // The framework middleware registered so far, outermost first.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    invoke = [mw = *it, next = std::move(invoke)](RequestContext& ctx) { return mw(ctx, next); };
  }
  router_.Handle(std::string(op.method), std::string(op.path), std::move(invoke),
                 BodyPolicy{kMaxOperationBody, kOperationBodyReadTime});
}

void Api::AddDoc(const Operation& op, boost::json::object entry) {
  // OpenAPI path items use lower-case method keys, so "GET" is stored as "get", while the router
  // receives the method as given.
  std::string method(op.method);
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
  docs_.push_back(OperationDoc{std::move(method), std::string(op.path), std::move(entry)});
}

}  // namespace qanto::api::server::webservice
