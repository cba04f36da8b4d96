/*
 * Forwards registry queries to a client that a background thread obtains, and answers
 * ErrNotConnected() as long as there is none. Connect starts the thread, which hands its client to
 * setClient; that stores it under mu_ and wakes the callers of WaitForConnect. The service's own
 * context ends the thread and the waits when the service is destroyed.
 */
#include "agent/internal/api/services/registry/registry.h"

#include <utility>

#include "agent/internal/api/signable.h"
#include "agent/internal/core/log.h"

namespace qanto::api::services::registry {

const Error& ErrNotConnected() {
  static const Error kNotConnected = Error::Sentinel("registry not connected");
  return kNotConnected;
}

Service::Service(const Context& ctx, std::string address) : address_(std::move(address)), ctx_(ctx) {
  // A derived context lets the destructor cancel this service's work without cancelling the
  // caller's context.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
}

Service::~Service() {
  // Cancelling must come before the join, which would otherwise wait for as long as the connection
  // attempts go on.
  cancel_();
  if (task_.joinable()) task_.join();
}

void Service::Connect(const config::NodeInformation& node_info) {
  std::lock_guard lock(mu_);
  // A finished thread stays joinable until it is joined, so a second Connect does nothing, even
  // after the first has succeeded.
  if (task_.joinable() || client_) return;
  std::shared_ptr<const Signable> signer;
  if (node_info.keypair) signer = NewKeyPairSigner(*node_info.keypair);
  task_ = std::thread([this, node_id = node_info.node_id, signer = std::move(signer)] {
    Context ctx = ctx_;
    auto sleep = [ctx](std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
    auto client = WaitForNewClient(address_, node_id, signer, std::string(kDefaultUserID), sleep);
    // After cancellation the returned client is dropped and not published.
    if (ctx.Done()) return;
    setClient(std::make_shared<const Client>(std::move(client)));
  });
}

void Service::setClient(std::shared_ptr<const RegistryApi> client) {
  {
    std::lock_guard lock(mu_);
    client_ = std::move(client);
  }
  connected_.notify_all();
}

std::shared_ptr<const RegistryApi> Service::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

bool Service::WaitForConnect(const Context& ctx) const {
  auto wake = [this] {
    // Taking the lock orders the wake-up after a waiter's check.
    std::lock_guard lock(mu_);
    connected_.notify_all();
  };
  // wake locks mu_, so the callbacks are registered before the lock is taken and removed after it
  // is released; running one while this thread holds mu_ would deadlock.
  auto on_caller = ctx.OnDone(wake);
  auto on_service = ctx_.OnDone(wake);
  std::unique_lock lock(mu_);
  connected_.wait(lock, [&] { return client_ || ctx.Done() || ctx_.Done(); });
  bool connected = client_ != nullptr;
  lock.unlock();
  ctx.RemoveOnDone(on_caller);
  ctx_.RemoveOnDone(on_service);
  return connected;
}

void Service::WaitForConnect() const { (void)WaitForConnect(ctx_); }

std::shared_ptr<RegistryApi> Service::CreateRegistryAPI(const std::string& user_id) const {
  // The copy's context derives from this service's, so it ends with it. Without a client here the
  // copy starts unconnected, and a later connection of this service does not reach it.
  auto copy = std::make_shared<Service>(ctx_, address_);
  if (auto held = client()) copy->setClient(held->CreateRegistryAPI(user_id));
  return copy;
}

Result<std::vector<model::ElementVariant>> Service::GetRegistryElementVariants(const std::string& element_id,
                                                                              const std::string& version) const {
  // The local shared_ptr keeps the client alive during the request, which runs without holding
  // mu_.
  auto held = client();
  if (!held) return ErrNotConnected();
  return held->GetRegistryElementVariants(element_id, version);
}

Result<model::ElementVersion> Service::GetRegistryElementVersion(const std::string& element_id,
                                                                 const std::string& version) const {
  auto held = client();
  if (!held) return ErrNotConnected();
  return held->GetRegistryElementVersion(element_id, version);
}

Result<std::vector<model::ElementVersion>> Service::GetRegistryElementVersions(const std::string& element_id) const {
  auto held = client();
  if (!held) return ErrNotConnected();
  return held->GetRegistryElementVersions(element_id);
}

Result<std::vector<model::ElementWithLatestVersion>> Service::GetRegistryElements() const {
  auto held = client();
  if (!held) return ErrNotConnected();
  return held->GetRegistryElements();
}

Result<std::string> Service::SyncRegistryElements() const {
  auto held = client();
  if (!held) return ErrNotConnected();
  return held->SyncRegistryElements();
}

}  // namespace qanto::api::services::registry
