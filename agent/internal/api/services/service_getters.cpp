/*
 * Builds the shared domain services from what the container holds. Each builder is run by
 * SharedServices::Get under its own slot's lock, collects its dependencies, and returns the first
 * one missing as an error, which Get prefixes with the service's name. Builders reach other
 * services through Get too, so those are built on demand and their locks nest: devices need
 * clusters and computers, computers need clusters, and deployment maps need flows, the tracker and
 * elements. That graph must stay free of cycles, or a build would wait on a lock it already holds.
 */
#include "agent/internal/api/services/service_getters.h"

#include "agent/internal/api/services/control_service_getters.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::services {
namespace {

// Turns the container's null database into an error, so that builders can pass it on like any
// other failure.
Result<std::shared_ptr<db::Queries>> Database(SharedServices& services) {
  auto db = services.GetDB();
  if (!db) return Error::New("database not initialized");
  return db;
}

}  // namespace

// Relies on cleanup::Fatal not returning: db and swarms are dereferenced right after their checks.
// With several swarms, the first one the query returns is used.
std::string MustGetDefaultSwarmID(SharedServices& services) {
  auto db = services.GetDB();
  if (!db) cleanup::Fatal("cannot get default swarm", Error::New("database not initialized"));
  auto swarms = db->GetSwarmsForOrganization(services.GetContext(), config::kDefaultOrganizationID);
  if (!swarms) cleanup::Fatal("cannot get default swarm", swarms.error());
  if (swarms->empty()) cleanup::Fatal("cannot get default swarm", db::ErrNoRows());
  return swarms->front().ID;
}

Result<std::shared_ptr<flow::Service>> BuildFlowService(SharedServices& services) {
  auto db = Database(services);
  if (!db) return db.error();
  return std::make_shared<flow::Service>(std::move(*db));
}

Result<std::shared_ptr<cluster::Service>> BuildClusterService(SharedServices& services) {
  auto db = Database(services);
  if (!db) return db.error();
  const auto& settings = environment::Current();
  // Both ports are read here, once, so a later change of the settings does not reach a cluster
  // service that is already built.
  return cluster::Service::NewService(services.GetContext(), std::move(*db), services.GetNodeID(),
                                      services.GetDiscoveryService(),
                                      {settings.Port.Get(), settings.MQTTPort.Get()});
}

Result<std::shared_ptr<computer::Service>> BuildComputerService(SharedServices& services) {
  auto clusters = services.Get(kClusterService);
  // Each level adds its prefix. Without a database the caller sees "cannot create computer
  // service: cannot get cluster service: cannot create cluster service: database not initialized".
  if (!clusters) return clusters.error().Wrap("cannot get cluster service");
  auto db = Database(services);
  if (!db) return db.error();
  return computer::Service::NewService(services.GetContext(), std::move(*db), std::move(*clusters));
}

Result<std::shared_ptr<device::Service>> BuildDeviceService(SharedServices& services) {
  auto clusters = services.Get(kClusterService);
  if (!clusters) return clusters.error().Wrap("cannot get cluster service");
  // The computer builder asks for the cluster service as well; it finds the instance built above,
  // whose slot lock has been released by now.
  auto computers = services.Get(kComputerService);
  if (!computers) return computers.error().Wrap("cannot get computer service");
  auto db = Database(services);
  if (!db) return db.error();
  return device::Service::NewService(services.GetContext(), std::move(*db), std::move(*clusters),
                                     std::move(*computers));
}

Result<std::shared_ptr<status::DeploymentStatuses>> BuildDeploymentStatusesService(SharedServices& services) {
  auto db = Database(services);
  if (!db) return db.error();
  // Must follow the database check: a missing database is then an ordinary error, whereas inside
  // this call it would end the process.
  std::string swarm_id = MustGetDefaultSwarmID(services);
  auto mqtt = services.GetMQTT();
  if (!mqtt) return mqtt.error().Wrap("cannot get mqtt client");
  auto tracker = status::DeploymentStatuses::NewDeploymentStatuses(services.GetContext(), std::move(swarm_id),
                                                                   std::move(*db), std::move(*mqtt));
  // The token wait has logged a failed subscription; the tracker stays.
  (void)tracker->Start();
  return tracker;
}

Result<std::shared_ptr<deploymentmap::Service>> BuildDeploymentMapService(SharedServices& services) {
  // Comes first so that the flow service stays in its slot even if a later dependency fails.
  auto flows = services.Get(kFlowService);
  if (!flows) return flows.error();
  auto mqtt = services.GetMQTT();
  // Replaces the cause with a fixed message, unlike the wrapped errors of the other builders;
  // callers see no inner text. Returning here also leaves the tracker's slot untouched.
  if (!mqtt) return Error::New("cannot get mqtt client");
  auto tracker = services.Get(kDeploymentStatusesService);
  if (!tracker) return tracker.error().Wrap("cannot get deployment statuses service");
  auto elements = services.Get(kElementService);
  if (!elements) return elements.error().Wrap("cannot get element service");
  auto db = Database(services);
  if (!db) return db.error();
  return deploymentmap::Service::NewService(services.GetContext(), std::move(*db), std::move(*flows),
                                            std::move(*mqtt), std::move(*tracker), std::move(*elements));
}

// Needs no database, so it can be built in a container that has only an MQTT client. The automatic
// approval setting is evaluated once, at build time.
Result<std::shared_ptr<approval::Service>> BuildApprovalService(SharedServices& services) {
  auto mqtt = services.GetMQTT();
  if (!mqtt) return mqtt.error().Wrap("cannot get mqtt client");
  return approval::Service::NewService(std::move(*mqtt), environment::Current().ConnectionAutoApprove.IsEnabled());
}

}  // namespace qanto::api::services
