#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/model/element.h"
#include "common/result.h"

namespace qanto::api {

// The element registry as the services see it. The signed Client
// implements it; so does the registry service, which forwards to a Client
// it obtains in the background.
class RegistryApi {
 public:
  virtual ~RegistryApi() = default;

  // A client of the same registry on behalf of another user.
  virtual std::shared_ptr<RegistryApi> CreateRegistryAPI(const std::string& user_id) const = 0;
  virtual Result<std::vector<model::ElementVariant>> GetRegistryElementVariants(const std::string& element_id,
                                                                               const std::string& version) const = 0;
  virtual Result<model::ElementVersion> GetRegistryElementVersion(const std::string& element_id,
                                                                  const std::string& version) const = 0;
  virtual Result<std::vector<model::ElementVersion>> GetRegistryElementVersions(
      const std::string& element_id) const = 0;
  virtual Result<std::vector<model::ElementWithLatestVersion>> GetRegistryElements() const = 0;
  // The catalogue sync payload, undecoded.
  virtual Result<std::string> SyncRegistryElements() const = 0;
  // Returns once the registry can be called.
  virtual void WaitForConnect() const = 0;
};

}  // namespace qanto::api
