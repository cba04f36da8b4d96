/*
 * Serves the element administration operations: listing and creating elements, versions and
 * variants, importing packages or development sources, and syncing the registry. Each handler
 * first resolves the caller to a stored user, then checks rights where the operation needs them,
 * and leaves storage to the element service. Operations on one element's versions and variants
 * mostly share the updatable check, while the two imports do their own because the element may not
 * exist yet. elementRouter ties each operation description to its handler.
 */
#include "agent/internal/api/server/controlapi/handlers.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/request/request.h"
#include "agent/internal/api/response/response.h"
#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/services/control_service_getters.h"
#include "agent/internal/api/services/desktop_service_getters.h"
#include "agent/internal/core/log.h"
#include "agent/internal/installer/publish.h"

namespace qanto::api::server::controlapi {
namespace ws = webservice;
namespace element = services::element;

struct NewElementResponse {
  std::string id;
};
QANTO_JSON_RECORD(NewElementResponse, (), (id, "id"))

struct NewElementVersionRequest {
  std::string version;
  std::string framework_version;
  bool draft = false;
  // Optional lists keep an absent list distinct from an empty one, and createElementVersion hands
  // that difference on to the service.
  std::optional<std::vector<model::ElementSlot>> inputs;
  std::optional<std::vector<model::ElementSlot>> outputs;
  std::optional<std::vector<model::ElementSettings>> settings;
  std::string description;
};
QANTO_JSON_RECORD(NewElementVersionRequest, (),
                  (version, "version"),
                  (framework_version, "frameworkVersion"),
                  (draft, "draft"),
                  (inputs, "inputs"),
                  (outputs, "outputs"),
                  (settings, "settings"),
                  (description, "description"))

struct NewElementVariantRequest {
  std::string type;
  std::string arch;
  std::string os;
  std::string path;
};
QANTO_JSON_RECORD(NewElementVariantRequest, (), (type, "type"), (arch, "arch"), (os, "os"), (path, "path"))

struct ElementInput {
  ws::Path<std::string> id{{.description = "the element's ID"}};
};
// Boost.Describe exposes just the members listed here, so a parameter added to the struct has to
// be added to this list too before reflection can see it. The same holds for the input structs
// below.
BOOST_DESCRIBE_STRUCT(ElementInput, (), (id))

struct NewVersionInput {
  ws::Path<std::string> id{{.description = "the element's ID"}};
  ws::Body<NewElementVersionRequest> body{{.description = "the new version"}};
};
BOOST_DESCRIBE_STRUCT(NewVersionInput, (), (id, body))

struct VersionInput {
  ws::Path<std::string> id{{.description = "the element's ID"}};
  ws::Path<std::string> version{{.description = "the version text"}};
};
BOOST_DESCRIBE_STRUCT(VersionInput, (), (id, version))

struct NewVariantInput {
  ws::Path<std::string> id{{.description = "the element's ID"}};
  ws::Path<std::string> version{{.description = "the version text"}};
  ws::Body<NewElementVariantRequest> body{{.description = "the new variant"}};
};
BOOST_DESCRIBE_STRUCT(NewVariantInput, (), (id, version, body))

namespace {

const ws::Operation kGetElements{.method = "GET", .path = "/admin/elements",
                                 .description = "Get all elements for a user's organization",
                                 .operation_id = "getElements"};
const ws::Operation kCreateElement{.method = "POST", .path = "/admin/elements", .description = "Create a new element",
                                   .operation_id = "createElement"};
const ws::Operation kGetElementVersions{.method = "GET", .path = "/admin/elements/{id}/versions",
                                        .description = "Get all versions for a specific element",
                                        .operation_id = "getElementVersions"};
const ws::Operation kCreateElementVersion{.method = "POST", .path = "/admin/elements/{id}/versions",
                                          .description = "Create a new version of an element",
                                          .operation_id = "createElementVersion"};
const ws::Operation kGetElementVersionDetails{
    .method = "GET", .path = "/admin/elements/{id}/versions/{version}",
    .description = "Get detailed information for a specific element version",
    .operation_id = "getElementVersionDetails"};
const ws::Operation kGetElementVariants{.method = "GET", .path = "/admin/elements/{id}/versions/{version}/variants",
                                        .description = "Get all variants for a specific element version",
                                        .operation_id = "getElementVariants"};
const ws::Operation kCreateElementVariant{.method = "POST",
                                          .path = "/admin/elements/{id}/versions/{version}/variants",
                                          .description = "Create a new variant of an element version",
                                          .operation_id = "createElementVariant"};
// The fixed names import, dev-import and sync cannot be mistaken for an element ID: they end one
// segment after /admin/elements, while the {id} paths go on with /versions.
const ws::Operation kImportElement{.method = "POST", .path = "/admin/elements/import",
                                   .description = "Import an element with optional overrides",
                                   .operation_id = "importElement"};
const ws::Operation kImportDevElement{.method = "POST", .path = "/admin/elements/dev-import",
                                      .description = "Import an element source for development",
                                      .operation_id = "importDevElement"};
const ws::Operation kSyncRegistry{.method = "POST", .path = "/admin/elements/sync",
                                  .description = "Sync registry as current user", .operation_id = "syncRegistry"};

// A package's variant ID and the files installed from it follow the ID
// text of its publish file, while the element is stored under the ID's
// canonical form: an element whose ID is given in another form is refused
// before anything is stored.
std::optional<ws::Problem> NotCanonical(const std::string& id) {
  // Text for which CanonicalUUID gives no value passes as well. The refusal covers just those IDs
  // that have a canonical form differing from the text given, and the answer shows both.
  auto canonical = element::CanonicalUUID(id);
  if (!canonical || *canonical == id) return std::nullopt;
  return ws::Problem(400, fmt::format("cannot import element: id {} is not in its canonical form {}", id, *canonical));
}

}  // namespace

// The service returns finished JSON text, and Encoded carries it together with the type it
// represents, so no vector of elements is built here.
ws::Reply<ws::Encoded<std::vector<model::ElementWithLatestVersion>>> controlAPI::getElements(
    ws::RequestContext& ctx, const ws::NoInput&) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  auto text = elementService_->GetElementsForOrganizationJSON(ctx.context(), user->ID, user->Organization.ID);
  if (!text) return ws::Problem(text.error().Wrap("cannot encode answer"));
  return ws::Encoded<std::vector<model::ElementWithLatestVersion>>{std::move(*text)};
}

ws::Reply<NewElementResponse> controlAPI::createElement(ws::RequestContext& ctx,
                                            const ws::Body<element::CreateElementRequest>& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // Works on a copy of the body and overwrites both owner fields with the stored user's values.
  // Whatever user or organisation the client sent is dropped, so a caller cannot create an element
  // in another's name.
  element::CreateElementRequest req = *in;
  req.UserID = user->ID;
  req.OrganizationID = user->Organization.ID;
  auto id = elementService_->CreateElement(ctx.context(), req);
  if (!id) return Failed("cannot create new element", id.error());
  return NewElementResponse{std::move(*id)};
}

// Goes through updatable, so even reading the version list needs the right to change the element.
// getElementVariants works the same way.
ws::Reply<std::vector<model::ElementVersion>> controlAPI::getElementVersions(ws::RequestContext& ctx,
                                                                             const ElementInput& in) {
  auto user = updatable(ctx, *in.id);
  if (!user) return user.error();
  return elementService_->GetElementVersions(ctx.context(), *in.id);
}

ws::Reply<ws::NoContent> controlAPI::createElementVersion(ws::RequestContext& ctx, const NewVersionInput& in) {
  auto user = updatable(ctx, *in.id);
  if (!user) return user.error();
  // DevNodeID is not set here, even when the request asks for a draft; importDevElement is the
  // handler that ties a version to this node.
  element::NewVersion v;
  v.Version = in.body->version;
  v.FrameworkVersion = in.body->framework_version;
  v.IsDraft = in.body->draft;
  v.Inputs = in.body->inputs;
  v.Outputs = in.body->outputs;
  v.Settings = in.body->settings;
  v.Description = in.body->description;
  if (auto r = elementService_->CreateElementVersion(ctx.context(), *in.id, v); !r) return ws::BadRequest(r.error());
  return ws::NoContent{};
}

ws::Reply<model::ElementVersionWithDetails> controlAPI::getElementVersionDetails(ws::RequestContext& ctx,
                                                                     const VersionInput& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // Unlike its neighbours, this read does not ask for update rights. It passes the caller's
  // organisation to the service along with the element ID and version.
  auto version = elementService_->GetElementVersionDetails(ctx.context(), user->Organization.ID, *in.id, *in.version);
  if (!version) return ws::BadRequest(version.error());
  model::ElementVersionWithDetails out;
  // The cast assigns the base part of the answer from the stored version, which leaves the two
  // flags that exist only in the derived type to be set below. They are the same for every version
  // and are not looked up.
  static_cast<model::ElementVersion&>(out) = std::move(*version);
  out.has_image = false;
  out.has_native = true;
  return out;
}

ws::Reply<std::vector<model::ElementVariant>> controlAPI::getElementVariants(ws::RequestContext& ctx,
                                                                             const VersionInput& in) {
  auto user = updatable(ctx, *in.id);
  if (!user) return user.error();
  return elementService_->GetElementVariants(ctx.context(), *in.id, *in.version);
}

ws::Reply<ws::NoContent> controlAPI::createElementVariant(ws::RequestContext& ctx, const NewVariantInput& in) {
  auto user = updatable(ctx, *in.id);
  if (!user) return user.error();
  // The version is looked up first so that an unknown one is answered 400 before any variant is
  // stored. The request then uses the version text from the record, not the one from the path.
  auto version = elementService_->GetElementVersion(ctx.context(), *in.id, *in.version);
  if (!version) return ws::BadRequest(version.error());
  // The fields are filled by position, and type, arch, os and path are all strings, so swapping
  // two of them would still compile.
  element::CreateElementVariantRequest req{*in.id, version->version, in.body->type, in.body->arch, in.body->os,
                                           in.body->path};
  if (auto r = elementService_->CreateElementVariant(ctx.context(), req); !r) return ws::BadRequest(r.error());
  return ws::NoContent{};
}

// Imports a packaged element in stages: read its publish file, apply the overrides, check the IDs,
// then create the element, the version and the variant. The element and the version are created
// only if they are missing, so a second import of the same ID and version skips both and goes
// straight to the variant check. The refusals on IDs and update rights come before anything is
// stored.
ws::Reply<ws::NoContent> controlAPI::importElement(ws::RequestContext& ctx,
                                                   const ws::Body<request::ElementImport>& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  auto publish = installer::ReadPublishFileFromZIP(in->path);
  if (!publish) return ws::BadRequest(publish.error());
  // Must be computed before the overrides below change publish, because it records the variant ID
  // that belongs to the package as it was built.
  const std::string package_variant = installer::GenerateVariantUUID(publish->id, publish->version);
  // An empty override keeps the package's own value. The name plays no part in
  // GenerateVariantUUID, so it can be changed freely, while a new ID or version has to get past
  // the comparison below. An override that repeats the package's own value passes.
  if (!in->override_id.empty()) publish->id = in->override_id;
  if (!in->override_name.empty()) publish->name = in->override_name;
  if (!in->override_version.empty()) publish->version = in->override_version;
  // The package is stored under the variant ID its own publish file
  // gives; an override that moves the ID would record a variant whose
  // package does not exist.
  if (installer::GenerateVariantUUID(publish->id, publish->version) != package_variant) {
    return ws::Problem(400, "cannot import variant: override does not match the package");
  }
  // Runs after the overrides, so it judges the ID that would really be stored.
  if (auto refused = NotCanonical(publish->id)) return *refused;
  // An existing element needs the caller's update right. A missing one is created with the caller
  // and the caller's organisation as owner, so there is no right to check.
  if (auto existing = elementService_->elements().Get(publish->id)) {
    if (auto r = existing->CanUpdate(user->ID, user->Organization.ID); !r) return ws::BadRequest(r.error());
  } else if (auto id = elementService_->CreateElement(
                 ctx.context(), element::ElementFromPublish(*publish, user->ID, user->Organization.ID));
             !id) {
    return Failed("cannot create new element", id.error());
  }
  // A version that already exists is kept as it is: the inputs, outputs and settings in this
  // package's publish file are not written over it.
  if (!elementService_->versions().Get(publish->id, publish->version)) {
    if (auto r = elementService_->CreateElementVersion(ctx.context(), publish->id, element::VersionFromPublish(*publish)); !r) {
      return Failed("cannot create new element version", r.error());
    }
  }
  for (const auto& v : elementService_->variants().GetAll(publish->id, publish->version)) {
    // Both values must match for a refusal. With a linux/amd64 variant stored, importing
    // linux/arm64 gets past this loop, while a second linux/amd64 is answered 400.
    if (v.arch == in->arch && v.os == in->os) {
      return ws::Problem(400, "cannot import variant: variant already exists for OS and Arch");
    }
  }
  if (auto r = elementService_->CreatePackagedElementVariant(ctx.context(), publish->id, publish->version, in->arch,
                                                             in->os, in->path, false);
      !r) {
    return ws::BadRequest(r.error());
  }
  return ws::NoContent{};
}

// Imports a source directory's publish file as draft versions bound to this node. A first loop
// only checks the targets and a second one changes the store, so a refusal for the last target
// leaves the earlier ones untouched. A service error in the second loop ends the import at once,
// and the targets already handled stay imported.
ws::Reply<response::DevElementImport> controlAPI::importDevElement(ws::RequestContext& ctx,
                                                       const ws::Body<request::DevElementImportRequest>& in) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  auto publish = installer::ReadPublishFile(in->path);
  if (!publish) return ws::BadRequest(publish.error());
  // A missing list and an empty one both mean that the file describes a single element. With
  // sub-elements, only those are imported and the enclosing entry is not: a file listing A and B
  // gives two targets, not three.
  const bool has_subs = publish->sub_elements && !publish->sub_elements->empty();
  std::vector<model::Publish> targets = has_subs ? *publish->sub_elements : std::vector<model::Publish>{*publish};
  // Every target is checked before any is changed.
  for (const auto& p : targets) {
    if (auto refused = NotCanonical(p.id)) return *refused;
    if (auto existing = elementService_->elements().Get(p.id)) {
      if (auto r = existing->CanUpdate(user->ID, user->Organization.ID); !r) return ws::BadRequest(r.error());
    }
  }
  response::DevElementImport answer;
  for (const auto& p : targets) {
    log::Info("Installing", {{"elementID", p.id}, {"version", p.version}, {"name", p.GetDisplayName()}});
    // Looked up again instead of remembered from the first loop, because an earlier target with
    // the same ID may have created the element in the meantime.
    if (!elementService_->elements().Get(p.id)) {
      if (auto id = elementService_->CreateElement(ctx.context(), element::ElementFromPublish(p, user->ID, user->Organization.ID)); !id) {
        return Failed("cannot create new element", id.error());
      }
    }
    // Importing the same source again replaces the version: the old one is removed first so that
    // the create below can store the current contents of the publish file. If the removal fails,
    // the import stops before creating anything for this target.
    if (elementService_->versions().Get(p.id, p.version)) {
      if (auto r = elementService_->RemoveDraftElementVersion(ctx.context(), p.id, p.version); !r) {
        return Failed("cannot refresh element", r.error());
      }
    }
    // Starts from the same conversion that importElement uses, then marks the result as a draft
    // and records this node as its development node. Both must be set before the create call that
    // stores them.
    element::NewVersion v = element::VersionFromPublish(p);
    v.IsDraft = true;
    v.DevNodeID = nodeID_;
    if (auto r = elementService_->CreateElementVersion(ctx.context(), p.id, v); !r) {
      return Failed("cannot create new element version", r.error());
    }
    // Each sub-element's variant gets the same path, the one in the request, since one publish
    // file describes them all. Architecture and OS are given as \"any\" because the request is for
    // source and not for a package built for one platform.
    auto variant = elementService_->CreateDevElementVariant(ctx.context(), p.id, p.version, "any", "any", in->path);
    if (!variant) return ws::BadRequest(variant.error());
    response::DevElementImport entry{p.id, p.version, std::move(*variant), std::nullopt};
    // The answer has two shapes. A single element fills the top-level fields; with sub-elements
    // those fields keep their defaults, and the entries go into sub_elements in the order of the
    // publish file.
    if (!has_subs) {
      answer = std::move(entry);
    } else {
      if (!answer.sub_elements) answer.sub_elements.emplace();
      answer.sub_elements->push_back(std::move(entry));
    }
  }
  // Encoded only for the log line. If encoding fails, an empty string is logged and the import is
  // still answered normally.
  auto encoded = utils::json::Encode(answer);
  log::Info("Dev Imported Element", {{"response", encoded ? *encoded : std::string()}});
  return answer;
}

ws::Reply<ws::NoContent> controlAPI::syncRegistry(ws::RequestContext& ctx, const ws::NoInput&) {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  // The organisation comes before the user here, the reverse of GetElementsForOrganizationJSON.
  // The answer carries no content, so it tells the client nothing about what the sync changed.
  elementService_->SyncRegistryAsUser(ctx.context(), user->Organization.ID, user->ID);
  return ws::NoContent{};
}

// Shared gate for handlers that work on one existing element. It resolves the user, loads the
// element and asks it whether this user and organisation may update it, in that order because each
// step needs the one before. An unknown user, a failed element lookup and a refused update all
// become a bad request, and callers return that problem unchanged before touching the service.
ws::Reply<services::user::User> controlAPI::updatable(const ws::RequestContext& ctx,
                                                      const std::string& element_id) const {
  auto user = ws::OrBadRequest(GetUserFromContext(ctx));
  if (!user) return user.error();
  auto e = elementService_->GetElement(ctx.context(), element_id);
  if (!e) return ws::BadRequest(e.error());
  if (auto r = e->CanUpdate(user->ID, user->Organization.ID); !r) return ws::BadRequest(r.error());
  return user;
}

// Registers through the API framework under the tag \"element\", which puts these operations in
// the generated document. A new operation needs both its description above and a line here;
// without the line its path is not served.
void elementRouter(ws::Api& api, const std::shared_ptr<controlAPI>& c) {
  ws::Group group(api, "element");
  group.Register(kGetElements, Handle(c, &controlAPI::getElements));
  group.Register(kCreateElement, Handle(c, &controlAPI::createElement));
  group.Register(kGetElementVersions, Handle(c, &controlAPI::getElementVersions));
  group.Register(kCreateElementVersion, Handle(c, &controlAPI::createElementVersion));
  group.Register(kGetElementVersionDetails, Handle(c, &controlAPI::getElementVersionDetails));
  group.Register(kGetElementVariants, Handle(c, &controlAPI::getElementVariants));
  group.Register(kCreateElementVariant, Handle(c, &controlAPI::createElementVariant));
  group.Register(kImportElement, Handle(c, &controlAPI::importElement));
  group.Register(kImportDevElement, Handle(c, &controlAPI::importDevElement));
  group.Register(kSyncRegistry, Handle(c, &controlAPI::syncRegistry));
}


}  // namespace qanto::api::server::controlapi
