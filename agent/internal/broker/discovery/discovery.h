#pragma once

// Advertising and browsing DNS-SD services on the local network (mDNS),
// behind small interfaces so that callers and tests can stand in for the
// platform's facility.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::broker::discovery {

// One advertisement found by a browse.
struct ServiceEntry {
  std::string instance;
  std::string service;
  std::string domain;
  // The advertised host name as the facility gives it ("host.local.").
  std::string host_name;
  int port = 0;
  // The TXT strings, each "key=value" (or a bare "key").
  std::vector<std::string> text;
  // Dotted-decimal IPv4 addresses of the host.
  std::vector<std::string> ipv4;
};

using EntryHandler = std::function<void(const ServiceEntry&)>;

class DiscoveryResolver {
 public:
  virtual ~DiscoveryResolver() = default;
  // Delivers every advertisement of the service type found in the domain
  // to `on_entry`, on the calling thread, until the context ends.
  virtual Result<void> Browse(const Context& ctx, std::string_view service, std::string_view domain,
                              const EntryHandler& on_entry) = 0;
};

// An advertisement that is on the network until `Shutdown`.
class DiscoveryServer {
 public:
  virtual ~DiscoveryServer() = default;
  // Withdraws the advertisement; later calls do nothing.
  virtual void Shutdown() = 0;
};

class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;
  virtual Result<std::unique_ptr<DiscoveryResolver>> NewResolver() = 0;
  // Advertises the instance. `interfaces` names the network interfaces to
  // advertise on; empty means all of them.
  virtual Result<std::unique_ptr<DiscoveryServer>> Register(std::string_view instance, std::string_view service,
                                                            std::string_view domain, int port,
                                                            const std::vector<std::string>& text,
                                                            const std::vector<std::string>& interfaces) = 0;
};

// The platform's mDNS facility (the DNS-SD API of the system's mDNS daemon).
// With no daemon running, its operations fail at once.
std::shared_ptr<DiscoveryService> NewDiscoveryService();

}  // namespace qanto::broker::discovery
