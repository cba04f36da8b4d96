/*
 * Describes a deployment's stored result and the elements it may be used with, as plain data tied
 * to JSON keys by QANTO_JSON_RECORD. A new member needs an entry in the macro list too, or it
 * stays out of the JSON.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/utils/json/json.h"

namespace qanto::api::model {

using ArtifactType = std::string;
inline constexpr std::string_view ArtifactTypeTrainingRun = "training_run";

// An element that an artifact may be used with.
struct ArtifactOption {
  std::string element_id;
};
QANTO_JSON_RECORD(ArtifactOption, (), (element_id, "elementId"))

// A stored result of a deployment.
struct Artifact {
  std::string id;
  std::string name;
  std::string canvas_id;
  std::string runtime_deployment_id;
  std::string element_key;
  // Plain text, so the type itself does not limit it to the constant above.
  ArtifactType artifact_type;
  // Held as a JSON value, so no shape is fixed here.
  boost::json::value properties;
  boost::json::value runtime_deployment_snapshot;
  std::string cid;
  std::string metadata_cid;
  std::string watermark;
  std::string creator_id;
  std::string org_id;
  utils::json::Time created_at;
  // The optional keeps a missing list apart from an empty one, and FormatRecord prints the two
  // differently.
  std::optional<std::vector<ArtifactOption>> options;
};
QANTO_JSON_RECORD(Artifact, (),
                  (id, "id"),
                  (name, "name"),
                  (canvas_id, "canvasId"),
                  (runtime_deployment_id, "runtimeDeploymentId"),
                  (element_key, "elementKey"),
                  (artifact_type, "artifactType"),
                  (properties, "properties"),
                  (runtime_deployment_snapshot, "runtimeDeploymentSnapshot"),
                  (cid, "cid"),
                  (metadata_cid, "metadataCid"),
                  (watermark, "watermark"),
                  (creator_id, "creatorId"),
                  (org_id, "orgId"),
                  (created_at, "createdAt"),
                  (options, "options"))

}  // namespace qanto::api::model
