#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/internal/config/version.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::model {

// A catalogue entry.
struct Element {
  std::string id;
  std::string name;
  std::string user_id;
  std::string organization_id;
  // Every user of the organisation may change it.
  bool is_org_accessible = false;
  // Every organisation may read it.
  bool is_public_accessible = false;
  utils::json::Time created_at;  // not in JSON
  utils::json::Time updated_at;  // not in JSON
  bool is_training = false;
  bool is_inference = false;
  std::optional<std::string> parent_element_id;

  // No error when the element is public or belongs to the organisation.
  Result<void> CanAccess(std::string_view organization_id) const;
  // No error when the element belongs to the organisation and is either
  // open to the whole organisation or owned by the user.
  Result<void> CanUpdate(std::string_view user_id, std::string_view organization_id) const;
};
QANTO_JSON_RECORD(Element, (),
                  (id, "id"),
                  (name, "name"),
                  (user_id, "userId"),
                  (organization_id, "organizationId"),
                  (is_org_accessible, "orgAccessible"),
                  (is_public_accessible, "publicAccessible"),
                  (is_training, "isTraining"),
                  (is_inference, "isInference"),
                  (parent_element_id, "parentElementId"))

struct ElementWithLatestVersion : Element {
  std::string latest_version;
};
QANTO_JSON_RECORD(ElementWithLatestVersion, (Element), (latest_version, "latestVersion"))

// An input or output of an element.
struct ElementSlot {
  std::string name;
  std::string content_type;
};
QANTO_JSON_RECORD(ElementSlot, (), (name, "name"), (content_type, "contentType"))

// One setting description of an element; passed on without being read.
using ElementSettings = boost::json::object;

struct ElementVersion {
  std::string version;
  bool is_draft = false;
  std::optional<std::vector<ElementSlot>> inputs;
  std::optional<std::vector<ElementSlot>> outputs;
  std::optional<std::vector<ElementSettings>> settings;
  utils::json::Time created_at;
  utils::json::Time updated_at;
  std::int64_t variant_count = 0;
  // The node that holds a development version.
  std::optional<std::string> dev_node_id;
  // The element SDK version that the version declares.
  config::SemverString framework_version;
  std::string description;
};
QANTO_JSON_RECORD(ElementVersion, (),
                  (version, "version"),
                  (is_draft, "isDraft"),
                  (inputs, "inputs"),
                  (outputs, "outputs"),
                  (settings, "settings"),
                  (created_at, "created_at"),
                  (updated_at, "updated_at"),
                  (variant_count, "variantCount"),
                  (dev_node_id, "devNodeId"),
                  (framework_version, "frameworkVersion"),
                  (description, "description"))

struct ElementVersionWithDetails : ElementVersion {
  bool has_image = false;
  bool has_native = false;
};
QANTO_JSON_RECORD(ElementVersionWithDetails, (ElementVersion), (has_image, "hasImage"), (has_native, "hasNative"))

// One installable build of a version.
struct ElementVariant {
  std::string id;
  std::string element_id;
  std::string version;
  std::string type;
  std::string arch;
  std::string path;
  std::string os;
};
QANTO_JSON_RECORD(ElementVariant, (),
                  (id, "id"),
                  (element_id, "elementId"),
                  (version, "version"),
                  (type, "type"),
                  (arch, "arch"),
                  (path, "path"),
                  (os, "os"))

// An element with one version and one variant.
struct ElementDetails {
  Element element;
  ElementVersion version;
  ElementVariant variant;
};
QANTO_JSON_RECORD(ElementDetails, (), (element, "Element"), (version, "Version"), (variant, "Variant"))

// An element's publish file, publish.json.
struct Publish {
  std::string id;
  // The parent element of a sub-element; empty otherwise.
  std::string parent_element_id;
  // The module that the element's process runs.
  std::string name;
  std::string display_name;
  std::string description;
  std::string version;
  std::string framework_version;
  std::optional<std::vector<ElementSlot>> inputs;
  std::optional<std::vector<ElementSlot>> outputs;
  std::optional<std::vector<ElementSettings>> settings;
  std::optional<std::vector<std::string>> packages;
  bool is_training = false;
  bool is_inference = false;
  std::optional<std::vector<Publish>> sub_elements;

  // The display name, or the name when the display name is empty.
  const std::string& GetDisplayName() const { return display_name.empty() ? name : display_name; }
};
QANTO_JSON_RECORD(Publish, (),
                  (id, "id"),
                  (parent_element_id, "parentElementId"),
                  (name, "name"),
                  (display_name, "displayName"),
                  (description, "description"),
                  (version, "version"),
                  (framework_version, "frameworkVersion"),
                  (inputs, "inputs"),
                  (outputs, "outputs"),
                  (settings, "settings"),
                  (packages, "packages"),
                  (is_training, "isTraining"),
                  (is_inference, "isInference"),
                  (sub_elements, "subElements"))

// An exception reported by an element of a deployment.
struct ElementException {
  std::string runtime_deployment_id;
  std::string element_key;
  utils::json::Time created_at;
  // The captured traceback.
  std::string stacktrace;
};
QANTO_JSON_RECORD(ElementException, (),
                  (runtime_deployment_id, "RuntimeDeploymentID"),
                  (element_key, "ElementKey"),
                  (created_at, "CreatedAt"),
                  (stacktrace, "Stacktrace"))

}  // namespace qanto::api::model
