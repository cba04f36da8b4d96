#pragma once

// Publishing receives a canvas version from another agent: every element
// package the canvas uses is made available here (fetched from the sending
// agent when no node offers it, and imported into the catalogue when the
// catalogue does not know its element), then the project, the canvas and
// the canvas version are created where they do not exist yet; a project or
// canvas the user deleted here is made live again. Publishing the same
// version twice changes nothing the second time.
//
// The steps are not one transaction: a failure keeps what was done before
// it. The canvas version and its being the canvas's latest are made
// together.

#include <memory>
#include <string>

#include "agent/internal/api/services/canvas/canvas.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::storage {
class StorageAgent;
}
namespace qanto::api::services::element {
class Service;
}

namespace qanto::api::services::publish {

struct PublishRequest {
  // The ID the canvas version gets here.
  std::string CanvasVersionID;
  // Name, properties and frame method of the version.
  canvas::CanvasRequest Canvas;
  // The sending agent's API base address (scheme, host and port), from
  // which missing packages are fetched.
  std::string RemoteAddress;
};

// Whether `remote_address` names the caller of `caller_addr` ("host:port"
// or "[v6]:port" as the listener saw it): its host must be the caller's
// address; for a loopback caller any loopback address or "localhost".
// "remote address does not match the caller" otherwise.
Result<void> CheckRemoteAddress(const std::string& remote_address, const std::string& caller_addr);

class Service {
 public:
  Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<storage::StorageAgent> storage_agent,
          std::shared_ptr<element::Service> element_service)
      : db_(std::move(db)), storage_agent_(std::move(storage_agent)), element_service_(std::move(element_service)) {}

  // The cluster ID plays no part. A fetched package whose publish file is
  // not of the node's element version is deleted and fails the publish.
  Result<void> PublishCanvas(const Context& ctx, const std::string& canvas_id, const std::string& user_id,
                             const std::string& organization_id, const std::string& cluster_id,
                             const std::string& project_id, const PublishRequest& request);

 private:
  // Makes the package of the variant available here (see the top).
  Result<void> providePackage(const Context& ctx, const std::string& variant_id, const std::string& user_id,
                              const std::string& organization_id, const std::string& remote_address);
  // The catalogue import of one package already in the package folder:
  // the element, its version and a packaged "any"/"any" variant, each when
  // missing.
  Result<void> importElementInPlace(const Context& ctx, const std::string& user_id,
                                    const std::string& organization_id, const std::string& package_path);
  // The project, canvas and canvas version, each when missing or deleted.
  Result<void> createCanvasRecords(const Context& ctx, const std::string& canvas_id, const std::string& user_id,
                                   const std::string& organization_id, const std::string& project_id,
                                   const PublishRequest& request);

  const std::shared_ptr<const db::Queries> db_;
  const std::shared_ptr<storage::StorageAgent> storage_agent_;
  const std::shared_ptr<element::Service> element_service_;
};

}  // namespace qanto::api::services::publish
