// The signed node-to-node routes under "/agent": plain POST routes whose
// JSON body names the sending node ("nodeId") and whose header
// "x-signature" carries that node's Ed25519 signature of the body bytes as
// sent. The body is checked against the key stored for the node; only the
// registration route checks it against the key in its own body, which the
// registration code then authorises. Nothing is written before the
// signature verifies. Every failure is a StatusError 400.

#include <utility>

#include "agent/internal/api/server/controlapi/handlers.h"
#include "agent/internal/api/server/controlapi/signed_body.h"

namespace qanto::api::server::controlapi {
namespace ws = webservice;

namespace {

template <typename T>
StatusError NotValidated(const Result<T>& failed) {
  return BadRequest(failed.error().Wrap("cannot validate"));
}

}  // namespace

Outcome controlAPI::registerNodeHandler(ws::RequestContext& ctx) {
  const std::string signature(ctx.Header(kSignatureHeader));
  auto raw = readBody(ctx.request());
  if (!raw) return BadRequest(raw.error().Wrap("cannot decode body"));
  auto record = decodeBody<request::RegisterNode>(*raw);
  if (!record) return BadRequest(record.error().Wrap("cannot decode body"));
  if (auto checked = checkSignature(*raw, signature, record->public_key); !checked) return BadRequest(checked.error());
  auto info = swarmService_->CompleteNodeRegistration(ctx.context(), *record);
  if (!info) return BadRequest(info.error().Wrap("cannot complete node registration"));
  return JSONAnswer(*info);
}

Outcome controlAPI::verifyNodeHandler(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::VerifyNode>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  const auto& [body, node] = *signed_body;
  if (node.OrganizationID != body.organization_id) {
    return BadRequest(Error::New("node not part of requested organization"));
  }
  if (auto updated = swarmService_->UpdateNodeAddress(ctx.context(), node.ID, body.node_ip, body.node_hostname);
      !updated) {
    return BadRequest(updated.error().Wrap("cannot update node address"));
  }
  return JSONAnswer(response::VerifyNode{node.SwarmID, node.ManagerIP, node.IsManager});
}

Outcome controlAPI::getElementDetailsForVariant(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::GetElementDetails>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  const auto& [body, node] = *signed_body;
  auto details = elementService_->GetElementDetailsForVariant(ctx.context(), body.variant_id);
  if (!details) return BadRequest(details.error().Wrap("cannot get element details"));
  if (auto access = details->element.CanAccess(node.OrganizationID); !access) return BadRequest(access.error());
  return JSONAnswer(*details);
}

Outcome controlAPI::getAgentElementVariantsHandler(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::GetElementVariant>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  const auto& body = signed_body->body;
  return JSONAnswer(elementService_->variants().GetAll(body.element_id, body.version));
}

Result<services::swarm::NodeInfo> controlAPI::callerWithSwarm(const ws::RequestContext& ctx,
                                                            const services::swarm::NodeInfo& caller,
                                                            services::db::SwarmInfo& swarm) const {
  auto node = swarmService_->GetNode(ctx.context(), caller.ID);
  if (!node) return node.error().Wrap("cannot get node");
  auto found = swarmService_->Get(ctx.context(), node->SwarmID, node->OrganizationID);
  if (!found) return found.error().Wrap("cannot get swarm");
  swarm = std::move(*found);
  return node;
}

Outcome controlAPI::getAgentManagerHandler(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::ContainsNodeID>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  services::db::SwarmInfo swarm;
  if (auto node = callerWithSwarm(ctx, signed_body->node, swarm); !node) return BadRequest(node.error());
  auto manager = swarmService_->GetNode(ctx.context(), swarm.ManagerNodeID);
  if (!manager) return BadRequest(manager.error().Wrap("cannot get manager node"));
  return JSONAnswer(response::AgentManager{manager->ID, manager->PublicKey});
}

Outcome controlAPI::getNodeDetailsHandler(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::NodeDetails>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  services::db::SwarmInfo swarm;
  auto node = callerWithSwarm(ctx, signed_body->node, swarm);
  if (!node) return BadRequest(node.error());
  if (node->ID != swarm.ManagerNodeID) return BadRequest(Error::New("only manager can get node details"));
  auto requested = swarmService_->GetNode(ctx.context(), signed_body->body.requested_node_id);
  if (!requested) return BadRequest(requested.error().Wrap("cannot get requested node"));
  // A manager learns the addresses and keys of its own organisation's
  // nodes only.
  if (requested->OrganizationID != node->OrganizationID) {
    return BadRequest(Error::New("cannot get requested node: not part of organization"));
  }
  return JSONAnswer(response::NodeDetails{requested->ID, requested->NodeIP, requested->NodeHostname,
                                          requested->PublicKey});
}

// The deployment is the one the signed body names; the path's segment is
// not read. A node adds artifacts to its own organisation's runs only.
Outcome controlAPI::createArtifactHandler(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::newArtifactRequest>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  const auto& [body, node] = *signed_body;
  auto artifact = artifactService_->Create(ctx.context(), body, node.OrganizationID);
  if (!artifact) return BadRequest(artifact.error().Wrap("cannot create artifact"));
  return JSONAnswer(*artifact);
}

Outcome controlAPI::createElementExceptionHandler(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::newElementExceptionRequest>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  auto stored = elementService_->CreateElementException(ctx.context(), signed_body->body);
  if (!stored) return BadRequest(stored.error().Wrap("cannot create element exception"));
  return JSONAnswer(*stored);
}

Outcome controlAPI::getArtifactHandler(ws::RequestContext& ctx) {
  auto signed_body = validateSignature<request::GetElementArtifact>(ctx, *swarmService_);
  if (!signed_body) return NotValidated(signed_body);
  const auto& [body, node] = *signed_body;
  auto artifact = artifactService_->GetByIDAndElementID(ctx.context(), body.artifact_id, body.element_id);
  if (!artifact) return BadRequest(artifact.error().Wrap("cannot get artifact"));
  // A node reads the artifacts of its own organisation only.
  if (artifact->org_id != node.OrganizationID) {
    return BadRequest(Error::New("cannot get artifact: not part of organization"));
  }
  return JSONAnswer(*artifact);
}

void agentRouter(ws::Router& router, const std::shared_ptr<controlAPI>& c) {
  auto sub = std::make_shared<ws::Router>();
  auto add = [&](std::string path, Outcome (controlAPI::*method)(ws::RequestContext&)) {
    sub->Handle("POST", std::move(path),
                ErrorHandler{[c, method](ws::RequestContext& ctx) { return (c.get()->*method)(ctx); }});
  };
  add("/agent/nodes", &controlAPI::registerNodeHandler);
  add("/agent/nodes/verify", &controlAPI::verifyNodeHandler);
  add("/agent/elements/get-details", &controlAPI::getElementDetailsForVariant);
  add("/agent/elements/get-variants", &controlAPI::getAgentElementVariantsHandler);
  add("/agent/nodes/manager", &controlAPI::getAgentManagerHandler);
  add("/agent/nodes/get-details", &controlAPI::getNodeDetailsHandler);
  add("/agent/control/deployments/{deploymentId}/artifact", &controlAPI::createArtifactHandler);
  add("/agent/control/deployments/{deploymentId}/element-exception", &controlAPI::createElementExceptionHandler);
  add("/agent/artifact/get-artifact", &controlAPI::getArtifactHandler);
  // Exact routes of the listener (/agentapi's among them) are matched
  // before any prefix route; what this prefix takes and none of its routes
  // fits is answered 404 or 405 by the sub-router.
  router.HandlePrefix(std::string(ws::kAnyMethod), "/agent",
                      [sub](ws::RequestContext& ctx) { return sub->Serve(ctx); });
}

}  // namespace qanto::api::server::controlapi
