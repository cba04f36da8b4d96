/*
 * Builds the user, project and canvas services on the container's database, passing on an error
 * when the database or, for canvases, the deployment map service cannot be had.
 */
#include "agent/internal/api/services/desktop_service_getters.h"

#include "agent/internal/api/services/service_getters.h"

namespace qanto::api::services {
namespace {

// Turns a null database pointer into an error, so that the builders below never hand one to a
// service, and narrows the pointer to const Queries.
Result<std::shared_ptr<const db::Queries>> Database(SharedServices& services) {
  auto db = services.GetDB();
  if (!db) return Error::New("database not initialized");
  return std::shared_ptr<const db::Queries>(std::move(db));
}

}  // namespace

Result<std::shared_ptr<user::Service>> BuildUserService(SharedServices& services) {
  auto db = Database(services);
  if (!db) return db.error();
  return std::make_shared<user::Service>(*db);
}

Result<std::shared_ptr<project::Service>> BuildProjectService(SharedServices& services) {
  auto db = Database(services);
  if (!db) return db.error();
  return std::make_shared<project::Service>(*db);
}

Result<std::shared_ptr<canvas::Service>> BuildCanvasService(SharedServices& services) {
  auto db = Database(services);
  if (!db) return db.error();
  // Fetched from the container rather than constructed here; the canvas service receives it as its
  // runner.
  auto runner = services.Get(kDeploymentMapService);
  if (!runner) return runner.error().Wrap("cannot get deployment map service");
  return std::make_shared<canvas::Service>(*db, std::move(*runner));
}

}  // namespace qanto::api::services
