/*
 * Gives tests a way into the service's private members, to build one with another peer broker
 * port, wait for its loader and look up a node's client.
 */
#pragma once

// For the connection package's tests: the service's private parts.

#include <memory>
#include <string>

#include "agent/internal/api/services/connection/connection.h"

namespace qanto::api::services::connection {

class ServiceTestPeer {
 public:
  // NewService, with the peers' brokers expected on `peer_broker_port`.
  static Result<std::shared_ptr<Service>> NewServiceWithPeerBrokerPort(
      const Context& ctx, std::shared_ptr<db::Queries> db, std::string node_id, std::string swarm_id,
      std::shared_ptr<const Signable> sign, const std::string& broker_address, int peer_broker_port) {
    std::shared_ptr<Service> service(new Service(ctx, std::move(db), std::move(node_id), std::move(swarm_id),
                                                 std::move(sign), "key", nullptr));
    // Set between construction and start(), so that anything start() sets off already sees the
    // test's port.
    service->peer_mqtt_port_ = peer_broker_port;
    if (auto started = service->start(ctx, broker_address); !started) return started.error();
    return service;
  }
  // Blocks until the loader signals that it is done; it has no timeout.
  static void WaitLoaded(const Service& s) { s.loaded_.wait(); }
  static Result<std::shared_ptr<const connectionapi::Client>> Client(const Service& s, const std::string& node_id) {
    return s.getConnectionClient(node_id);
  }
};

}  // namespace qanto::api::services::connection
