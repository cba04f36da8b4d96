// Acts as a node that lacks a package: scans its data directory, takes the
// given manager for the swarm, looks the package up and fetches it from the
// first provider, whose node address is the one given.
//
//   storage-probe <data dir> <node ID> <swarm ID> <manager base> <node address> <package ID>
//
// Prints "providers n=<count> first=<node ID>", then "fetched" or "fetch
// failed error=<text>", and always "exists=<true|false>" last. Exit status:
// 0 fetched, 2 lookup failed or found nobody, 3 fetch failed.

#include <cstdio>
#include <memory>
#include <string>

#include "agent/internal/storage/agent.h"

namespace {

class FixedAddress : public qanto::storage::AddressManager {
 public:
  explicit FixedAddress(std::string address) : address_(std::move(address)) {}
  qanto::Result<std::string> ResolveNode(const std::string&) override { return address_; }

 private:
  std::string address_;
};

int Run(const std::string& data_dir, const std::string& node_id, const std::string& swarm_id,
        const std::string& manager, const std::string& address, const std::string& id) {
  auto agent = qanto::storage::NewStorageAgent(data_dir, node_id, "probe-public-key");
  agent->Start();
  agent->AddManager(swarm_id, manager);
  agent->AddAddressManager(swarm_id, std::make_shared<FixedAddress>(address));

  auto report = [&](int status) {
    std::printf("exists=%s\n", agent->Exists(id, "package") ? "true" : "false");
    return status;
  };
  auto providers = agent->FindPackageProviders(id);
  if (!providers) {
    std::printf("find failed error=%s\n", providers.error().message().c_str());
    return report(2);
  }
  std::printf("providers n=%zu first=%s\n", providers->size(), providers->empty() ? "" : providers->front().node_id.c_str());
  if (providers->empty()) return report(2);
  const auto& provider = providers->front();
  if (auto fetched = agent->FetchPackage(provider.swarm_id, provider.node_id, id); !fetched) {
    std::printf("fetch failed error=%s\n", fetched.error().message().c_str());
    return report(3);
  }
  std::printf("fetched\n");
  return report(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: storage-probe <data dir> <node ID> <swarm ID> <manager base> <node address> <package ID>\n");
    return 64;
  }
  int status = Run(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::fflush(stdout);
  return status;
}
