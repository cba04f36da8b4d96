#include "agent/internal/core/context.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace qanto {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled", ErrorCode::kCanceled);
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded", ErrorCode::kTimeout);
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  CallbackId parent_callback = 0;
  bool cancellable = false;

  // Values.
  std::string key;
  std::any value;
  bool has_value = false;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;

  // The state that holds cancellation for this context: itself, or the
  // nearest cancellable ancestor (value contexts share their parent's).
  const State* Cancellable() const {
    const State* s = this;
    while (s != nullptr && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel(const Error& why) {
    std::map<CallbackId, std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (err) return;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    if (parent) {
      if (State* p = const_cast<State*>(parent->Cancellable())) p->Remove(parent_callback);
    }
    for (auto& [id, fn] : run) fn();
  }

  CallbackId Add(std::function<void()> fn) {
    std::unique_lock lock(mutex);
    if (err) {
      lock.unlock();
      fn();
      return 0;
    }
    CallbackId id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Remove(CallbackId id) {
    std::lock_guard lock(mutex);
    callbacks.erase(id);
  }
};

namespace {

// The one thread that ends every deadline context when its time comes: the
// deadlines in time order, each with the state it ends. A context that ends
// sooner takes its deadline out; one dropped without ending stays queued
// until its time and is then skipped. The timer's lock is never held while
// a context ends, so the callbacks that run then may add and remove
// deadlines.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  // The process's timer, started on first use and stopped at exit; nothing
  // once it has stopped. A child made by fork starts a timer of its own on
  // first use: the parent's thread is not in it, so there the parent's timer
  // is set aside, never used for new deadlines and never stopped.
  static std::shared_ptr<DeadlineTimer> Get() {
    Holder& holder = TheHolder();
    std::lock_guard lock(holder.mutex);
    if (!holder.timer && !holder.stopped) holder.timer.reset(new DeadlineTimer());
    return holder.timer;
  }

  Key Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mutex_);
    Key key{when, next_id_++};
    queue_.emplace(key, std::move(state));
    if (queue_.begin()->first == key) {
      changed_ = true;
      cv_.notify_one();
    }
    return key;
  }

  void Remove(const Key& key) {
    std::lock_guard lock(mutex_);
    queue_.erase(key);
  }

 private:
  struct Holder {
    Holder() { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); }
    ~Holder() {
      std::shared_ptr<DeadlineTimer> last;
      {
        std::lock_guard lock(mutex);
        stopped = true;
        last = std::move(timer);
      }
    }
    std::mutex mutex;
    std::shared_ptr<DeadlineTimer> timer;
    // The timers of the processes this one was forked from, never destroyed.
    std::vector<std::shared_ptr<DeadlineTimer>>* orphans = nullptr;
    bool stopped = false;
  };

  static Holder& TheHolder() {
    static Holder holder;
    return holder;
  }

  // No lock may be held by a thread that the child will not have.
  static void BeforeFork() {
    Holder& holder = TheHolder();
    holder.mutex.lock();
    if (holder.timer) holder.timer->mutex_.lock();
  }
  static void AfterForkInParent() {
    Holder& holder = TheHolder();
    if (holder.timer) holder.timer->mutex_.unlock();
    holder.mutex.unlock();
  }
  static void AfterForkInChild() {
    Holder& holder = TheHolder();
    if (holder.timer) {
      holder.timer->mutex_.unlock();
      // Kept, never destroyed: its thread is not in this process to join.
      // Held from the holder, so that it is still reachable (no leak).
      if (holder.orphans == nullptr) holder.orphans = new std::vector<std::shared_ptr<DeadlineTimer>>();
      holder.orphans->push_back(std::move(holder.timer));
    }
    holder.mutex.unlock();
  }

  DeadlineTimer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      changed_ = false;
      if (queue_.empty()) {
        cv_.wait(lock, stop, [this] { return changed_; });
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may go while the lock is given up.
      const Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, stop, when, [this] { return changed_; });
        continue;
      }
      std::shared_ptr<Context::State> state = first->second.lock();
      queue_.erase(first);
      lock.unlock();
      if (state) state->Cancel(ErrDeadlineExceeded());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_;
  std::uint64_t next_id_ = 1;
  bool changed_ = false;
  // Last: it stops before the queue goes.
  std::jthread thread_;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = true;
    return s;
  }();
  return Context(background);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  const State* s = state_->Cancellable();
  std::lock_guard lock(s->mutex);
  return s->err;
}

void Context::Wait() const {
  const State* s = state_->Cancellable();
  std::unique_lock lock(s->mutex);
  s->cv.wait(lock, [s] { return s->err.has_value(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  const State* s = state_->Cancellable();
  std::unique_lock lock(s->mutex);
  return s->cv.wait_for(lock, timeout, [s] { return s->err.has_value(); });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mutex);
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  return const_cast<State*>(state_->Cancellable())->Add(std::move(fn));
}

void Context::RemoveOnDone(CallbackId id) const { const_cast<State*>(state_->Cancellable())->Remove(id); }

const std::any* Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->cancellable = true;
  state->parent = parent.state_;
  std::weak_ptr<Context::State> weak = state;
  std::weak_ptr<const Context::State> from = parent.state_->Cancellable()->shared_from_this();
  state->parent_callback = parent.OnDone([weak, from] {
    auto s = weak.lock();
    auto p = from.lock();
    if (!s) return;
    std::optional<Error> why;
    if (p) {
      std::lock_guard lock(p->mutex);
      why = p->err;
    }
    s->Cancel(why.value_or(ErrCanceled()));
  });
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point when) {
  auto [ctx, cancel] = WithCancel(parent);
  Context::State* s = ctx.state_.get();
  {
    std::lock_guard lock(s->mutex);
    s->deadline = when;
  }
  if (auto timer = DeadlineTimer::Get()) {
    DeadlineTimer::Key key = timer->Add(when, ctx.state_);
    std::weak_ptr<DeadlineTimer> weak_timer = timer;
    ctx.OnDone([weak_timer, key] {
      if (auto t = weak_timer.lock()) t->Remove(key);
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->key = std::move(key);
  state->value = std::move(value);
  state->has_value = true;
  return Context(state);
}

}  // namespace qanto
