/*
 * Pairs decisions with waiters through a count and a queue guarded by one mutex. Join raises the
 * count, TryOffer lowers it and queues the decision, and Wait blocks until there is a decision, a
 * close or an ended context.
 */
#include "agent/internal/api/server/controlapi/node_approval.h"

namespace qanto::api::server::controlapi {

void approvalChannel::Join() {
  std::lock_guard lock(mu_);
  ++waiting_;
}

bool approvalChannel::TryOffer(bool decision) {
  std::lock_guard lock(mu_);
  if (closed_ || waiting_ == 0) return false;
  --waiting_;
  handed_.push_back(decision);
  cv_.notify_all();
  return true;
}

void approvalChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<bool> approvalChannel::Wait(const Context& ctx) {
  // Registered before the lock is taken: for an ended context it runs at
  // once, on this thread.
  auto self = shared_from_this();
  auto done = ctx.OnDone([self] {
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  Result<bool> out = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !handed_.empty() || closed_ || ctx.Done(); });
    // Checked first, so a decision already accepted by TryOffer is delivered even if the channel
    // closed or the context ended meanwhile.
    if (!handed_.empty()) {
      out = handed_.front();
      handed_.pop_front();
    } else {
      --waiting_;
      if (!closed_) out = *ctx.Err();
    }
  }
  ctx.RemoveOnDone(done);
  return out;
}

}  // namespace qanto::api::server::controlapi
