#pragma once

// The channel on which a waiting pre-registration receives a person's
// decision. It behaves as an unbuffered channel: a decision is offered
// without waiting and is taken only when a pre-registration is waiting on
// the channel at that moment; each decision reaches one waiter. Closing the
// channel ends every wait without a decision (as a refusal).
//
//   auto channel = std::make_shared<approvalChannel>();
//   channel->Join();                            // counts as waiting from now
//   ... announce the wait ...
//   Result<bool> decision = channel->Wait(ctx);  // ctx's error when it ends
//
//   channel->TryOffer(true);                     // false: nobody waiting

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::server::controlapi {

class approvalChannel : public std::enable_shared_from_this<approvalChannel> {
 public:
  // The caller waits on the channel from now on: a decision offered before
  // it reaches Wait is kept for it. Every Join is followed by one Wait.
  void Join();

  // Hands the decision to a waiter that has none yet; false when there is
  // none (or the channel is closed).
  bool TryOffer(bool decision);

  // Ends every wait, present and future, without a decision.
  void Close();

  // The decision handed to this waiter; false once the channel is closed;
  // the context's error ("context deadline exceeded", "context canceled")
  // when it ends first.
  Result<bool> Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Waiters that have joined and not yet been handed a decision.
  int waiting_ = 0;
  // Decisions handed over and not yet taken by their waiters.
  std::deque<bool> handed_;
  bool closed_ = false;
};

}  // namespace qanto::api::server::controlapi
