/*
 * Register stores its arguments before it decides whether to fail, so refused attempts are in the
 * list of registrations but not in the count that Live uses. Each server it returns raises the
 * shared shutdown counter when it is shut down.
 */
#pragma once

// For tests: a discovery service that records each advertisement and its
// withdrawal instead of going on the network.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/broker/discovery/discovery.h"

namespace qanto::broker::discovery::testing {

struct Registration {
  std::string instance, service, domain;
  int port = 0;
  std::vector<std::string> text;
};

class RecordingDiscovery : public DiscoveryService {
 public:
  Result<std::unique_ptr<DiscoveryResolver>> NewResolver() override { return Error::New("no browsing"); }
  Result<std::unique_ptr<DiscoveryServer>> Register(std::string_view instance, std::string_view service,
                                                    std::string_view domain, int port,
                                                    const std::vector<std::string>& text,
                                                    const std::vector<std::string>&) override {
    registrations.push_back({std::string(instance), std::string(service), std::string(domain), port, text});
    if (fail) return Error::New("no daemon");
    ++registered;
    // The server points into this object, so the recorder must outlive any call to Shutdown.
    return std::make_unique<Server>(&shutdowns);
  }

  // Advertisements made and not yet withdrawn.
  int Live() const { return registered - shutdowns; }

  // Set by a test to make each later Register call fail.
  bool fail = false;
  int registered = 0;
  int shutdowns = 0;
  std::vector<Registration> registrations;

 private:
  class Server : public DiscoveryServer {
   public:
    explicit Server(int* shutdowns) : shutdowns_(shutdowns) {}
    void Shutdown() override {
      // A repeated Shutdown counts once, which keeps Live from going below the true number.
      // Destroying a server without Shutdown leaves it live.
      if (done_) return;
      done_ = true;
      ++*shutdowns_;
    }

   private:
    int* shutdowns_;
    bool done_ = false;
  };
};

}  // namespace qanto::broker::discovery::testing
