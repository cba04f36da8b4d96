#pragma once

// The bodies that agents send to each other's HTTP APIs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/api/model/artifact.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::request {

// The ID of the node that sends a request; embedded in the records that
// need it. The receiving API checks the body's signature against this
// node's public key.
struct ContainsNodeID {
  std::string node_id;

  const std::string& GetNodeID() const { return node_id; }
};
QANTO_JSON_RECORD(ContainsNodeID, (), (node_id, "nodeId"))

// A node asks a manager to register it with the code that pre-registration
// gave; it carries no node ID.
struct RegisterNode {
  std::string public_key;
  std::string ip;
  std::string hostname;
  std::string registration_code;
};
QANTO_JSON_RECORD(RegisterNode, (),
                  (public_key, "publicKey"),
                  (ip, "ip"),
                  (hostname, "hostname"),
                  (registration_code, "registrationCode", kSecret))

// A node asks to be pre-registered in a swarm, with its own ID when it has
// one.
struct PreRegisterNode {
  std::optional<std::string> node_id;
  std::string hostname;
};
QANTO_JSON_RECORD(PreRegisterNode, (), (node_id, "nodeId"), (hostname, "hostname"))

// A node asks a control API whether it is registered and what it is.
struct VerifyNode {
  std::string organization_id;
  std::string node_ip;
  std::string node_hostname;
  ContainsNodeID contains_node_id;

  const std::string& GetNodeID() const { return contains_node_id.GetNodeID(); }
};
QANTO_JSON_RECORD(VerifyNode, (),
                  (organization_id, "organizationId"),
                  (node_ip, "nodeIp"),
                  (node_hostname, "nodeHostname"),
                  (contains_node_id, kInline))

// Asks for the details of the node `requested_node_id`.
struct NodeDetails {
  std::string requested_node_id;
  ContainsNodeID contains_node_id;

  const std::string& GetNodeID() const { return contains_node_id.GetNodeID(); }
};
QANTO_JSON_RECORD(NodeDetails, (), (requested_node_id, "requestedNodeId"), (contains_node_id, kInline))

// Asks for the element, version and variant of a variant ID.
struct GetElementDetails {
  std::string variant_id;
  std::string node_id;

  const std::string& GetNodeID() const { return node_id; }
};
QANTO_JSON_RECORD(GetElementDetails, (), (variant_id, "variantID"), (node_id, "nodeId"))

// Asks for the variants of an element version.
struct GetElementVariant {
  std::string element_id;
  std::string version;
  std::string node_id;

  const std::string& GetNodeID() const { return node_id; }
};
QANTO_JSON_RECORD(GetElementVariant, (), (element_id, "elementID"), (version, "version"), (node_id, "nodeId"))

// Asks for an artifact record on behalf of an element.
struct GetElementArtifact {
  std::string element_id;
  std::string artifact_id;
  std::string node_id;

  const std::string& GetNodeID() const { return node_id; }
};
QANTO_JSON_RECORD(GetElementArtifact, (), (element_id, "elementId"), (artifact_id, "artifactId"), (node_id, "nodeId"))

// An element of a deployment ended with an exception; `stacktrace` holds the
// captured traceback lines joined with line feeds.
struct NewElementException {
  std::string deployment_id;
  std::string element_key;
  std::string stacktrace;
};
QANTO_JSON_RECORD(NewElementException, (),
                  (deployment_id, "DeploymentID"),
                  (element_key, "ElementKey"),
                  (stacktrace, "Stacktrace"))

// Creates an artifact of a deployment's element.
struct NewArtifactRequest {
  std::string name;
  std::string runtime_deployment_id;
  std::string element_key;
  model::ArtifactType artifact_type;
  boost::json::value properties;
  std::string cid;
  std::string metadata_cid;
  std::string watermark;
  std::optional<std::vector<model::ArtifactOption>> options;
};
QANTO_JSON_RECORD(NewArtifactRequest, (),
                  (name, "name"),
                  (runtime_deployment_id, "runtimeDeploymentId"),
                  (element_key, "elementKey"),
                  (artifact_type, "artifactType"),
                  (properties, "properties"),
                  (cid, "cid"),
                  (metadata_cid, "metadataCid"),
                  (watermark, "watermark"),
                  (options, "options"))

// The signed forms of the two records above: the sending node's ID after
// their keys.
struct newArtifactRequest : NewArtifactRequest {
  std::string node_id;

  const std::string& GetNodeID() const { return node_id; }
};
QANTO_JSON_RECORD(newArtifactRequest, (NewArtifactRequest), (node_id, "nodeId"))

struct newElementExceptionRequest : NewElementException {
  std::string node_id;

  const std::string& GetNodeID() const { return node_id; }
};
QANTO_JSON_RECORD(newElementExceptionRequest, (NewElementException), (node_id, "nodeId"))

// New settings for one running element of a deployment; also the payload
// of "refresh-element-settings/%s".
struct RefreshSettings {
  std::string deployment_id;
  std::string element_key;
  boost::json::value settings;
};
QANTO_JSON_RECORD(RefreshSettings, (),
                  (deployment_id, "deploymentId"),
                  (element_key, "elementKey"),
                  (settings, "settings"))

// Imports the element package file at `path` on the receiving machine,
// optionally under another ID, name or version.
struct ElementImport {
  std::string override_id;
  std::string override_name;
  std::string override_version;
  std::string arch;
  std::string os;
  std::string path;
};
QANTO_JSON_RECORD(ElementImport, (),
                  (override_id, "overrideId", kOmitEmpty),
                  (override_name, "overrideName", kOmitEmpty),
                  (override_version, "overrideVersion", kOmitEmpty),
                  (arch, "arch"),
                  (os, "os"),
                  (path, "path"))

// Imports a development element folder.
struct DevElementImportRequest {
  std::string path;
};
QANTO_JSON_RECORD(DevElementImportRequest, (), (path, "path"))

// A user asks for a connection to another agent. `user_id` is not in JSON:
// the receiving API fills it from the request's identity.
struct NewConnection {
  std::string ip;
  std::string name;
  std::int64_t port = 0;
  std::string user_id;
  std::string label;
};
QANTO_JSON_RECORD(NewConnection, (), (ip, "ip"), (name, "name"), (port, "port"), (label, "label"))

}  // namespace qanto::api::request
