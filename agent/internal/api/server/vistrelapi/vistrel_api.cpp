/*
 * Puts three HTTP operations in front of a local front-end service: creating a flow, updating the
 * service and reading its versions. One shared object handles them all; each handler checks the
 * feature flag first and only then asks the container for the service. A create has an extra step
 * before it, since the front-end must have accepted the agent's host and port before a flow is
 * posted to it. Both of those posts go through one helper that limits their time. Failures of
 * create and version reach the framework as errors, while update reports its own inside an
 * ordinary reply.
 */
#include "agent/internal/api/server/vistrelapi/vistrel_api.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/services/vistrel/vistrel.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::api::server::vistrelapi {
namespace ws = webservice;
namespace httpclient = utils::httpclient;

// The body of a create request, sent on to the front-end as it is.
struct createVistrelFlowRequest {
  std::string ModelName;
  std::vector<std::string> WorkerMachineIDs;
  std::string CoordinatorMachineID;
  double Temperature = 0;
  std::int64_t MaxTokens = 0;
  std::string FlowName;
  boost::json::object QuantizationConfig;
};
// createFlow encodes the outgoing body from this record, so a new field has to be added both to
// the struct and here before it can reach the front-end.
QANTO_JSON_RECORD(createVistrelFlowRequest, (),
                  (ModelName, "model_name"),
                  (WorkerMachineIDs, "worker_machine_ids"),
                  (CoordinatorMachineID, "coordinator_machine_id"),
                  (Temperature, "temperature"),
                  (MaxTokens, "max_tokens"),
                  (FlowName, "flow_name"),
                  (QuantizationConfig, "quantization_config"))

// The front-end's answer to a create; "status_code" 200 means created.
struct createFlowResponse {
  // Starts at 0, which is not 200, so an answer that never sets it counts as a refusal.
  std::int64_t StatusCode = 0;
  std::vector<boost::json::value> Data;
  std::vector<std::string> Messages;
  boost::json::value Detail;
};
QANTO_JSON_RECORD(createFlowResponse, (),
                  (StatusCode, "status_code"),
                  (Data, "data"),
                  (Messages, "messages", kOmitEmpty),
                  (Detail, "detail", kOmitEmpty))

struct updateVistrelRequest {
  std::string Version;
};
QANTO_JSON_RECORD(updateVistrelRequest, (), (Version, "version"))

struct updateVistrelResponse {
  // Tells the client the outcome, since updateVistrel returns this type for failures as well as
  // for success.
  bool Success = false;
  std::vector<std::string> Messages;
};
QANTO_JSON_RECORD(updateVistrelResponse, (), (Success, "success"), (Messages, "messages"))

// Where the agent's API is, as the front-end is told.
struct vistrelConfiguration {
  std::string Host;
  std::int64_t Port = 0;
};
QANTO_JSON_RECORD(vistrelConfiguration, (), (Host, "host"), (Port, "port"))

namespace {

// Success is 201 towards the client, although the front-end signals it to the agent as 200 inside
// its body.
const ws::Operation kCreateVistrelFlow{.method = "POST", .path = "/vistrel/flow/create", .default_status = 201,
                                       .description = "Creates a new vistrel flow",
                                       .operation_id = "createVistrelFlow"};
const ws::Operation kUpdateVistrel{.method = "POST", .path = "/vistrel/update",
                                   .description = "Updates vistrel to the version specified",
                                   .operation_id = "updateVistrel"};
const ws::Operation kGetVistrelVersion{.method = "GET", .path = "/vistrel/version",
                                       .description = "Get the installed and latest vistrel version",
                                       .operation_id = "getVistrelVersion"};

// Built on the first call and kept from then on. Initialisation of a local static is thread-safe,
// so handlers running at once can share the reference.
const Error& errDisabled() {
  static const Error e = Error::New("vistrel API disabled");
  return e;
}

// Asks for the flag on each call; no handler keeps an earlier answer.
bool enabled() { return feature::Flags().Vistrel.IsEnabled(); }

// One JSON POST to the front-end's server, bounded and ended with the
// client's request.
Result<httpclient::HttpResponse> postJSON(const ws::RequestContext& ctx, const std::string& url, std::string body) {
  httpclient::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  // The derived context ends after 30 seconds or with the client's request, whichever comes first,
  // so a front-end that hangs cannot hold the handler longer.
  auto [bounded, cancel] = WithTimeout(ctx.context(), kFrontEndCallTime);
  httpclient::HttpClient client;
  auto response = client.Do(request, bounded);
  // Comes after Do has returned, so it cannot cut the call short; it ends the derived context now
  // instead of leaving it until the time limit.
  cancel();
  // The status is not looked at here. configure checks it, while createFlow goes by the code
  // inside the body.
  return response;
}

// The detail of a refused create: its messages, else its detail as compact
// JSON, else nothing.
std::string refusalDetail(const createFlowResponse& answer) {
  // Messages win even when a detail is present too: "no model" and "bad worker" become "no model,
  // bad worker".
  if (!answer.Messages.empty()) return fmt::format("{}", fmt::join(answer.Messages, ", "));
  if (!answer.Detail.is_null()) return utils::json::Serialize(answer.Detail);
  return "";
}

// One instance serves all three routes, so its methods may run at the same time. The only state
// they change is the atomic flag.
class vistrelAPI {
 public:
  explicit vistrelAPI(std::shared_ptr<services::SharedServices> services) : svcs(std::move(services)) {}

  ws::Reply<createFlowResponse> createVistrelFlowHandler(ws::RequestContext& ctx,
                                                         const ws::Body<createVistrelFlowRequest>& in) {
    if (!enabled()) return errDisabled();
    if (!vistrelConfigured.load()) {
      // A failed configuration ends this create and leaves the flag clear, so the next create
      // tries again.
      if (auto configured = configure(ctx); !configured) return configured.error();
    }
    return createFlow(ctx, *in);
  }

  ws::Reply<updateVistrelResponse> updateVistrel(ws::RequestContext&, const ws::Body<updateVistrelRequest>& in) {
    // Each failure in this method becomes a value with Success false and the error's text, never
    // an error reply, so clients have to read the body to learn the outcome.
    if (!enabled()) return updateVistrelResponse{false, {errDisabled().message()}};
    auto service = svcs->GetVistrelService();
    if (!service) return updateVistrelResponse{false, {service.error().message()}};
    if (auto updated = (*service)->UpdateVistrel(in->Version); !updated) {
      return updateVistrelResponse{false, {updated.error().message()}};
    }
    return updateVistrelResponse{true, {fmt::format("Vistrel updated to version {}", in->Version)}};
  }

  ws::Reply<services::vistrel::VersionData> getVistrelVersion(ws::RequestContext&, const ws::NoInput&) {
    if (!enabled()) return errDisabled();
    auto service = svcs->GetVistrelService();
    if (!service) return service.error();
    auto versions = (*service)->GetVersionData();
    if (!versions) return versions.error();
    return std::move(*versions);
  }

 private:
  Result<void> configure(const ws::RequestContext& ctx) {
    auto service = svcs->GetVistrelService();
    if (!service) return service.error();
    // The host is fixed, so the address is only of use to a front-end on the same machine. The
    // port is read from the settings at the time of the call.
    auto body = utils::json::Encode(vistrelConfiguration{"localhost", environment::Current().Port.Get()});
    if (!body) return body.error();
    auto answer = postJSON(ctx, (*service)->Endpoint("/v1/configure"), std::move(*body));
    if (!answer) return answer.error();
    // Only 200 counts; another success code such as 204 is an error here as well.
    if (answer->status != 200) {
      // Adds the standard phrase for the code, so 503 gives "failed to configure vistrel: 503
      // Service Unavailable".
      auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(answer->status));
      return Errorf("failed to configure vistrel: {} {}", answer->status, std::string_view(reason));
    }
    log::Info("Vistrel configured");
    // Stored last, after every early return, so no failure can mark the front-end as configured.
    vistrelConfigured.store(true);
    return Ok();
  }

  ws::Reply<createFlowResponse> createFlow(const ws::RequestContext& ctx, const createVistrelFlowRequest& request) {
    auto service = svcs->GetVistrelService();
    if (!service) return service.error();
    auto body = utils::json::Encode(request);
    if (!body) return body.error();
    auto answer = postJSON(ctx, (*service)->Endpoint("/v1/create_flow"), std::move(*body));
    if (!answer) return answer.error();
    // Checked before decoding, so that a body that could not be read properly is not parsed as an
    // answer.
    if (answer->body_error) return *answer->body_error;
    auto created = utils::json::Decode<createFlowResponse>(answer->body);
    if (!created) return created.error();
    // A refusal is reported as 400 whatever code the front-end gave: 422 with the message "unknown
    // model" becomes a 400 with that text.
    if (created->StatusCode != 200) return ws::Problem(400, refusalDetail(*created));
    log::Info("Flow created");
    return std::move(*created);
  }

  std::shared_ptr<services::SharedServices> svcs;
  // Set once the front-end's server has taken the configuration; never
  // cleared. Two first creates at once may both configure.
  std::atomic<bool> vistrelConfigured{false};
};

// Each handler captures its own copy of the shared pointer, which keeps the object alive for as
// long as a handler exists.
void vistrelRouter(ws::Api& api, const std::shared_ptr<vistrelAPI>& v) {
  ws::Group group(api, "vistrel");
  group.Register(kCreateVistrelFlow, [v](ws::RequestContext& ctx, const ws::Body<createVistrelFlowRequest>& in) {
    return v->createVistrelFlowHandler(ctx, in);
  });
  group.Register(kUpdateVistrel, [v](ws::RequestContext& ctx, const ws::Body<updateVistrelRequest>& in) {
    return v->updateVistrel(ctx, in);
  });
  group.Register(kGetVistrelVersion,
                 [v](ws::RequestContext& ctx, const ws::NoInput& in) { return v->getVistrelVersion(ctx, in); });
}

}  // namespace

ws::ServerOptions WithVistrelAPI(std::shared_ptr<services::SharedServices> svcs) {
  // The object is made when the option is built, not when it is applied, so servers given the same
  // option share one configured flag.
  return [v = std::make_shared<vistrelAPI>(std::move(svcs))](ws::Webserver& server) -> Result<void> {
    // Must precede the next line, which dereferences the pointer.
    if (server.api() == nullptr) return Error::New("the vistrel routes need the API framework");
    vistrelRouter(*server.api(), v);
    return Ok();
  };
}

}  // namespace qanto::api::server::vistrelapi
