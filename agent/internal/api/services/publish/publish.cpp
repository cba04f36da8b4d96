/*
 * Takes in a canvas version sent by another agent: first the packages its element nodes need are
 * made obtainable, then the database records are written. PublishCanvas runs providePackage for
 * each element node and stops at the first error, so createCanvasRecords is reached only when all
 * of them passed. A package fetched from the sender goes on to importElementInPlace if the
 * catalogue does not know its variant. CheckRemoteAddress stands apart: PublishCanvas does not
 * call it, so a caller that wants the address checked does so beforehand.
 */
#include "agent/internal/api/services/publish/publish.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/internal/api/services/db/transaction.h"
#include "agent/internal/api/services/element/element.h"
#include "agent/internal/core/log.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/storage/agent.h"
#include "agent/internal/storage/identifier.h"

namespace qanto::api::services::publish {

namespace {

namespace ip = boost::asio::ip;

constexpr char kElementNode[] = "element";

// The address part of "host:port" or "[v6]:port", v4-mapped addresses as
// IPv4.
std::optional<ip::address> CallerAddress(std::string_view caller) {
  std::string_view host = caller;
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // For "[::1]:40000" the closing bracket is at index 4, so substr(1, 3) yields "::1".
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool NamesCaller(const boost::urls::url_view& url, const ip::address& caller) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
      ip::address named = ip::make_address_v4(url.host_ipv4_address().to_bytes());
      return named == caller || (named.is_loopback() && caller.is_loopback());
    }
    case boost::urls::host_type::ipv6: {
      ip::address named = ip::make_address_v6(url.host_ipv6_address().to_bytes());
      if (named.to_v6().is_v4_mapped()) named = ip::make_address_v4(ip::v4_mapped, named.to_v6());
      return named == caller || (named.is_loopback() && caller.is_loopback());
    }
    case boost::urls::host_type::name:
      return url.host_name() == "localhost" && caller.is_loopback();
    default:
      return false;
  }
}

// A fetched package must be the one its variant ID names.
Result<void> IsPackageOf(const std::string& variant_id, const std::string& path) {
  auto publish = installer::ReadPublishFileFromZIP(path);
  if (!publish) return publish.error();
  // PublishCanvas derives the wanted ID with the same function from the node's element ID and
  // version, so a package of another element or version shows up here as a different ID.
  const std::string got = installer::GenerateVariantUUID(publish->id, publish->version);
  if (got != variant_id) return Errorf("package is of variant {}", got);
  return Ok();
}

// "no rows" is absence; any other failure of the read is returned.
template <typename T>
Result<bool> Found(const Result<T>& read) {
  if (read) return true;
  if (read.error().Is(db::ErrNoRows())) return false;
  return read.error();
}

}  // namespace

Result<void> CheckRemoteAddress(const std::string& remote_address, const std::string& caller_addr) {
  auto refused = [] { return Error::New("remote address does not match the caller"); };
  auto caller = CallerAddress(caller_addr);
  if (!caller) return refused();
  auto url = boost::urls::parse_uri(remote_address);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return refused();
  if (!NamesCaller(*url, *caller)) return refused();
  return Ok();
}

Result<void> Service::PublishCanvas(const Context& ctx, const std::string& canvas_id, const std::string& user_id,
                                    const std::string& organization_id, const std::string& /*cluster_id*/,
                                    const std::string& project_id, const PublishRequest& request) {
  // Packages come before records, so a failed fetch leaves no project, canvas or version written
  // by this call. Packages already provided for earlier nodes stay.
  for (const auto& node : request.Canvas.Properties.Nodes) {
    if (node.Type != kElementNode) continue;
    if (!node.Data.Element) {
      log::Info("element node without element, skipped", {{"node", node.ID}});
      continue;
    }
    const std::string variant = installer::GenerateVariantUUID(node.Data.Element->ElementID, node.Data.Element->Version);
    if (auto provided = providePackage(ctx, variant, user_id, organization_id, request.RemoteAddress); !provided) {
      return provided;
    }
  }
  return createCanvasRecords(ctx, canvas_id, user_id, organization_id, project_id, request);
}

Result<void> Service::providePackage(const Context& ctx, const std::string& variant_id, const std::string& user_id,
                                     const std::string& organization_id, const std::string& remote_address) {
  const std::string type(storage::kTypePackage);
  // The lookups run from near to far: the local package folder, then other nodes offering the
  // variant, and only then the sender. The first hit ends the method without touching the
  // catalogue.
  if (storage_agent_->Exists(variant_id, type)) return Ok();
  auto providers = storage_agent_->FindPackageProviders(variant_id);
  if (!providers) return providers.error();
  // Offered by some node: fetched from there when a deployment needs it.
  if (!providers->empty()) return Ok();
  auto fetched = storage_agent_->FetchPackageDirectChecked(
      remote_address, variant_id, [&](const std::string& path) { return IsPackageOf(variant_id, path); });
  if (!fetched) {
    return Errorf("failed to fetch package - variantID: {}, error: {}", variant_id, fetched.error().message());
  }
  // A catalogue that already knows the variant needs no import; the fetched file alone was
  // missing.
  if (element_service_->GetElementDetailsForVariant(ctx, variant_id)) return Ok();
  auto path = storage_agent_->GetFilePath(type, variant_id);
  if (!path) {
    return Errorf("failed to get file path for variant - variantID: {}, error: {}", variant_id,
                  path.error().message());
  }
  if (auto imported = importElementInPlace(ctx, user_id, organization_id, *path); !imported) {
    return Errorf("failed to import element in place - variantID: {}, error: {}", variant_id,
                  imported.error().message());
  }
  return Ok();
}

Result<void> Service::importElementInPlace(const Context& ctx, const std::string& user_id,
                                           const std::string& organization_id, const std::string& package_path) {
  auto publish = installer::ReadPublishFileFromZIP(package_path);
  if (!publish) return publish.error();
  // The order matters: the version is created under the element's ID, and the variant under both.
  // Each step looks first, so existing records are kept as they are.
  if (!element_service_->GetElement(ctx, publish->id)) {
    auto created = element_service_->CreateElement(ctx, element::ElementFromPublish(*publish, user_id, organization_id));
    if (!created) return created.error();
  }
  if (!element_service_->GetElementVersion(ctx, publish->id, publish->version)) {
    auto created = element_service_->CreateElementVersion(ctx, publish->id, element::VersionFromPublish(*publish));
    if (!created) return created;
  }
  // One existing variant of whatever kind is enough to skip this step; the "any"/"any" variant is
  // added only to a version that has none.
  if (element_service_->GetElementVariants(ctx, publish->id, publish->version).empty()) {
    // The package is in the package folder and announced already.
    return element_service_->CreatePackagedElementVariant(ctx, publish->id, publish->version, "any", "any",
                                                          package_path, true);
  }
  return Ok();
}

Result<void> Service::createCanvasRecords(const Context& ctx, const std::string& canvas_id,
                                          const std::string& user_id, const std::string& organization_id,
                                          const std::string& project_id, const PublishRequest& request) {
  // Project and canvas go through the same three stages: find a live row, else restore the user's
  // own deleted one, else insert. Found keeps "no rows" apart from a failed read, so a database
  // error ends the publish and does not lead to an insert.
  auto project = Found(db_->GetProjectById(ctx, project_id));
  if (!project) return project.error().Wrap("cannot get project");
  if (!*project) {
    auto restored = Found(db_->RestoreProject(ctx, {project_id, user_id}));
    if (!restored) return restored.error().Wrap("cannot restore project");
    if (*restored) {
      log::Info("deleted project restored", {{"projectID", project_id}});
    } else {
      log::Info("project not found, creating", {{"projectID", project_id}});
      // The request carries no project name, so a new project is named after the canvas:
      // publishing canvas "pub" into an unknown project p2 creates p2 with the name "pub".
      if (auto created = db_->CreateProject(ctx, {project_id, request.Canvas.Name, user_id, organization_id});
          !created) {
        return Errorf("failed to create project - projectID: {}, error: {}", project_id, created.error().message());
      }
    }
  }

  // The lookup is by ID alone, so a live canvas of another user is found too and gets the new
  // version. Its latest version is guarded separately below.
  auto canvas = Found(db_->GetCanvasById(ctx, canvas_id));
  if (!canvas) return canvas.error().Wrap("cannot get canvas");
  if (!*canvas) {
    auto restored = Found(db_->RestoreCanvas(ctx, {canvas_id, user_id}));
    if (!restored) return restored.error().Wrap("cannot restore canvas");
    if (*restored) {
      log::Info("deleted canvas restored", {{"canvasID", canvas_id}});
    } else {
      log::Info("canvas not found, creating", {{"canvasID", canvas_id}});
      if (auto created =
              db_->CreateCanvas(ctx, {canvas_id, user_id, organization_id, project_id, std::nullopt, std::nullopt});
          !created) {
        return Errorf("failed to create canvas - canvasID: {}, error: {}", canvas_id, created.error().message());
      }
      // The insert leaves a row of that ID alone: another user's deleted
      // canvas.
      auto made = Found(db_->GetCanvasById(ctx, canvas_id));
      if (!made) return made.error().Wrap("cannot get canvas");
      if (!*made) {
        return Errorf("failed to create canvas - canvasID: {}, error: canvas deleted by another user", canvas_id);
      }
    }
  }

  // Encoded ahead of the transaction, so an encoding failure returns before one is opened.
  auto properties = utils::json::Encode(request.Canvas.Properties);
  if (!properties) return properties.error().Wrap("cannot encode properties");

  const std::string& version_id = request.CanvasVersionID;
  // An error returned from the lambda undoes its writes, so a version is not left behind without
  // the attempt to make it the latest having succeeded. The queries must go through q, not db_, to
  // belong to the transaction.
  return db::InTransaction<void>(*db_, "", [&](const db::Queries& q) -> Result<void> {
    auto version = Found(q.GetCanvasVersionById(ctx, {canvas_id, version_id}));
    if (!version) return version.error().Wrap("cannot get canvas version");
    // A known version ID ends the publish here: the stored name and properties stay, even if the
    // request's differ, and the canvas's latest version is not moved.
    if (*version) return Ok();
    log::Info("canvas version not found, creating", {{"canvasVersionID", version_id}});
    if (auto created = q.CreateCanvasVersion(ctx, {version_id, canvas_id, request.Canvas.Name, *properties, user_id,
                                                   organization_id, false, request.Canvas.FrameMethod});
        !created) {
      return Errorf("failed to create canvas version - canvasVersionID: {}, error: {}", version_id,
                    created.error().message());
    }
    // Only the canvas's own creator's canvas takes the new latest version.
    if (auto latest = q.SetLatestCanvasVersion(ctx, {version_id, canvas_id, user_id}); !latest) {
      return Errorf("failed to set latest canvas version - canvasVersionID: {}, error: {}", version_id,
                    latest.error().message());
    }
    return Ok();
  });
}

}  // namespace qanto::api::services::publish
