/*
 * Checks how node statuses are encoded, stored, watched and used to find a node's API address.
 * Most tests drive a manager through a fake broker that runs the message handler on the test's own
 * thread, while watch callbacks arrive later on another thread and are collected under a lock.
 * Resolution tests start small HTTP responders on several loopback addresses that share one port,
 * because a manager probes the same port at every address. The last test uses a real broker and
 * client, and plays a second node with hand-built MQTT packets.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/broker/client.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/broker/own_network_testing.h"
#include "agent/internal/broker/status/node_status.h"
#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/broker/status/thread_reaper.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::broker::status {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace asio = boost::asio;

TEST(NodeStatus, WrittenWithItsKeysInOrder) {
  // A disconnected status carries no time, so the whole text can be compared literally.
  auto text = utils::json::Encode(NewNodeStatus(false, {"192.168.1.20", "fd00::5"}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"connected":false,"connectedAt":null,"multiaddresses":["192.168.1.20","fd00::5"]})");
  auto none = utils::json::Encode(NewNodeStatus(false, {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"connected":false,"connectedAt":null,"multiaddresses":null})");

  auto before = std::chrono::system_clock::now();
  // This overload lists the machine's real addresses; the time is set whether or not that
  // succeeds.
  NodeStatus connected = NewNodeStatus(true);
  ASSERT_TRUE(connected.ConnectedAt.has_value());
  auto at = connected.ConnectedAt->ToTimePoint();
  // The lower bound is a second loose, so a time cut down to whole seconds passes too.
  EXPECT_GE(at, before - 1s);
  EXPECT_LE(at, std::chrono::system_clock::now());
  auto written = utils::json::Encode(connected);
  ASSERT_TRUE(written);
  auto back = utils::json::Decode<NodeStatus>(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ConnectedAt, connected.ConnectedAt);
}

TEST(NodeStatus, ReadingLeavesMissingKeysEmpty) {
  // The unknown key is ignored, and absent keys leave their optionals unset without failing the
  // decode.
  auto s = utils::json::Decode<NodeStatus>(R"({"connected":true,"other":1})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Connected);
  EXPECT_FALSE(s->ConnectedAt.has_value());
  EXPECT_FALSE(s->Multiaddresses.has_value());
}

// Holds the subscription that a manager makes and plays messages into it.
class FakeBroker : public Messager {
 public:
  TokenPtr Publish(std::string_view, int, bool, std::string_view) override { return CompletedToken(); }
  // Keeps the latest handler and returns a completed token; Deliver needs this to have been called
  // first.
  TokenPtr Subscribe(std::string_view filter, int qos, MessageHandler handler) override {
    filter_ = std::string(filter);
    qos_ = qos;
    handler_ = std::move(handler);
    return CompletedToken();
  }
  TokenPtr Unsubscribe(const std::vector<std::string>&) override { return CompletedToken(); }

  // Runs the handler on the calling thread, so on return the status is stored and its event is
  // queued for the watches. The handler holds its manager weakly: once that is gone, a delivery
  // does nothing.
  void Deliver(const std::string& node_id, const std::string& payload) {
    handler_(*this, Message{"node-status/" + node_id, payload, 2, true});
  }

  std::string filter_;
  // Not a valid QoS, so reading 2 later proves that Subscribe was called.
  int qos_ = -1;
  MessageHandler handler_;
};

// Callbacks of a watch, in the order made.
struct Calls {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> calls;

  // The function points back at this object, which must outlive any watch that may still call it.
  ConnectionCallback Callback() {
    return [this](const std::string& id, bool connected) {
      std::lock_guard lock(mutex);
      calls.emplace_back(id, connected);
      cv.notify_all();
    };
  }
  // Returns whatever is there after ten seconds at most, so missing calls show up as a failed
  // comparison and not as a hang.
  std::vector<std::pair<std::string, bool>> WaitFor(size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
    return calls;
  }
};

class StatusManagerTest : public ::testing::Test {
 protected:
  // Declared before the manager, which subscribes on it while being built.
  std::shared_ptr<FakeBroker> broker_ = std::make_shared<FakeBroker>();
  std::shared_ptr<StatusManager> manager_ = NewStatusManager(broker_, 0);
};

TEST_F(StatusManagerTest, SubscribesToEveryNodeStatusAndStoresWhatArrives) {
  EXPECT_EQ(broker_->filter_, "node-status/+");
  EXPECT_EQ(broker_->qos_, 2);
  EXPECT_FALSE(manager_->GetNodeStatus("abc").has_value());
  broker_->Deliver("abc", R"({"connected":true})");
  auto s = manager_->GetNodeStatus("abc");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Connected);
  EXPECT_FALSE(s->ConnectedAt.has_value());
  EXPECT_FALSE(s->Multiaddresses.has_value());

  log::LogCapture logs;
  // A payload that cannot be decoded is logged and dropped before the store is touched, so the
  // earlier connected status survives.
  broker_->Deliver("abc", "not json");
  auto errors = logs.WithMessage("cannot decode node status");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::kError);
  EXPECT_EQ(errors[0].attrs["nodeID"], "abc");
  EXPECT_TRUE(manager_->GetNodeStatus("abc")->Connected);
}

TEST_F(StatusManagerTest, WatchCallsBackOnChangesOfWatchedNodesOnly) {
  // Stored before the watch begins, so A starts as connected; B has no status yet and starts as
  // disconnected.
  broker_->Deliver("A", R"({"connected":true})");
  Calls calls;
  auto stop = manager_->WatchConnection({"A", "B"}, calls.Callback());
  broker_->Deliver("C", R"({"connected":true})");
  broker_->Deliver("B", R"({"connected":true})");
  // A repeated status makes no second call; the change after it does.
  broker_->Deliver("B", R"({"connected":true})");
  // No change for A, whose snapshot was already connected; the next delivery is one.
  broker_->Deliver("A", R"({"connected":true})");
  broker_->Deliver("A", R"({"connected":false})");
  EXPECT_THAT(calls.WaitFor(2), ElementsAre(Pair("B", true), Pair("A", false)));
  stop();
  stop();
  broker_->Deliver("B", R"({"connected":false})");
  // A later watch still works, so the stopped one has really gone.
  Calls later;
  auto stop_later = manager_->WatchConnection({"B"}, later.Callback());
  // The stored state of B is disconnected since the delivery after the stop, so this counts as a
  // change for the later watch.
  broker_->Deliver("B", R"({"connected":true})");
  EXPECT_THAT(later.WaitFor(1), ElementsAre(Pair("B", true)));
  stop_later();
  // Still two: neither B's disconnection nor its return reached the stopped watch.
  EXPECT_EQ(calls.calls.size(), 2u);
}

TEST_F(StatusManagerTest, StopFromTheCallbackAndFromAnotherThreadAtOnce) {
  Calls calls;
  StopWatch stop;
  // The callback and the other thread both call stop under this lock, so whichever comes second
  // stops a watch that is already stopped.
  std::mutex stop_mutex;
  auto callback = calls.Callback();
  {
    std::lock_guard lock(stop_mutex);
    stop = manager_->WatchConnection({"A"}, [&](const std::string& id, bool connected) {
      callback(id, connected);
      std::lock_guard lock(stop_mutex);
      stop();
    });
  }
  std::thread other([&] {
    std::lock_guard lock(stop_mutex);
    stop();
  });
  broker_->Deliver("A", R"({"connected":true})");
  other.join();
  broker_->Deliver("A", R"({"connected":false})");
  // When the other thread came first, no call ever comes; letting go of the
  // manager joins the watch's thread either way.
  manager_.reset();
  // By the second delivery the other thread has stopped the watch, so only the first can have got
  // through.
  EXPECT_LE(calls.calls.size(), 1u);
}

// Set when a thread that marked itself has ended.
std::atomic<bool> marked_thread_ended{false};
// As a thread_local it is destroyed when its thread exits, after the thread's function has
// returned, so the flag means more than that the callback is over.
struct MarkThreadEnd {
  ~MarkThreadEnd() { marked_thread_ended = true; }
};

TEST_F(StatusManagerTest, CallbackMayLetGoOfTheLastReferenceToItsManager) {
  // Set when the watch's thread lets go of its callback, at its very end.
  struct SignalWhenGone {
    std::promise<void> gone;
    ~SignalWhenGone() { gone.set_value(); }
  };
  // ConnectionCallback is a std::function, which needs a copyable callable; a promise is not
  // copyable, hence the shared pointers and shared futures in the capture.
  auto signal = std::make_shared<SignalWhenGone>();
  std::future<void> gone = signal->gone.get_future();
  std::promise<void> delivered;
  auto dropped = std::make_shared<std::promise<void>>();
  std::future<void> manager_gone = dropped->get_future();
  std::promise<void> finish;
  // The fixture's reference moves into the holder, so resetting the holder drops the last lasting
  // one.
  auto holder = std::make_shared<std::shared_ptr<StatusManager>>(std::move(manager_));
  // The stop function is dropped at once: nothing but the watch's own
  // thread keeps the watch. The callback goes on after the manager is gone.
  (void)(*holder)->WatchConnection(
      {"A"}, [holder, signal = std::move(signal), dropped, ready = delivered.get_future().share(),
              finished = finish.get_future().share()](const std::string&, bool) {
        thread_local MarkThreadEnd mark;
        (void)mark;
        // During Deliver the message handler holds a strong reference of its own. Without this
        // wait the reset could come too early, and the manager would end on the test's thread
        // instead of this one.
        ready.wait();
        // Runs the manager's destructor on the watch's own thread, which it hands to the reaper
        // because a thread cannot join itself.
        holder->reset();
        dropped->set_value();
        // Keeps the thread alive after its manager is gone, so the test can see the reaper waiting
        // for it.
        finished.wait();
      });
  broker_->Deliver("A", R"({"connected":true})");
  delivered.set_value();
  EXPECT_EQ(manager_gone.wait_for(10s), std::future_status::ready);
  // The thread is not left to itself: the reaper joins it once it has ended,
  // and not before.
  auto reaped = std::async(std::launch::async, [] { WatchReaper().Wait(); });
  // The timeout is the expected result: the callback is still blocked, so the reaper has nothing
  // it could finish joining.
  EXPECT_EQ(reaped.wait_for(100ms), std::future_status::timeout);
  finish.set_value();
  EXPECT_EQ(reaped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(marked_thread_ended);
  // A zero wait is enough, since the joined thread destroyed its callback, and the signal with it,
  // before it ended.
  EXPECT_EQ(gone.wait_for(0s), std::future_status::ready);
}

// Answers GET /version on one loopback address, counting requests. A gated
// one holds each answer until released.
class VersionResponder {
 public:
  // A silent responder reads the request and keeps the connection open without answering, so the
  // prober meets its time limit and not a closed socket.
  enum class Mode { kAnswer, kSilent, kGated };

  VersionResponder(const std::string& address, unsigned short port, unsigned status, std::string body,
                   Mode mode = Mode::kAnswer)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), port)),
        status_(status),
        body_(std::move(body)),
        mode_(mode) {
    // Started in the body, when the members that Serve uses are built and the acceptor is already
    // listening; a probe sent right after construction can connect.
    thread_ = std::thread([this] { Serve(); });
  }
  ~VersionResponder() {
    // Serve may be waiting at the gate, so that opens first. The stop flag is set before the
    // connect below, so the accept it wakes returns instead of serving.
    Release();
    stopping_ = true;
    // Wakes the blocked accept.
    asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }

  bool WaitForRequests(int n) {
    std::unique_lock lock(gate_mutex_);
    return gate_cv_.wait_for(lock, 10s, [&] { return requests_ >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(gate_mutex_);
      released_ = true;
    }
    gate_cv_.notify_all();
  }

 private:
  // Handles one connection at a time: a gated answer also holds up the next accept.
  void Serve() {
    // Owns the unanswered sockets until Serve returns; destroying them earlier would close the
    // connections.
    std::vector<asio::ip::tcp::socket> held;
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      asio::streambuf request;
      // The blank line ends the headers, and a GET has no body to read after it.
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) continue;
      {
        // The count is atomic, yet it changes under the gate's lock so that a waiter cannot read
        // the old value and then miss the notification.
        std::lock_guard lock(gate_mutex_);
        ++requests_;
      }
      gate_cv_.notify_all();
      if (mode_ == Mode::kGated) {
        std::unique_lock lock(gate_mutex_);
        gate_cv_.wait(lock, [&] { return released_; });
      }
      if (mode_ == Mode::kSilent) {
        held.push_back(std::move(socket));
        continue;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                           " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\n\r\n" + body_;
      // Taking the error code keeps a peer that has hung up from throwing out of the thread, which
      // would end the process.
      asio::write(socket, asio::buffer(answer), ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned status_;
  std::string body_;
  Mode mode_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool released_ = false;
  std::thread thread_;
};

std::string Version(const std::string& node_id) {
  return R"({"version":"1.0.0","nodeId":")" + node_id + R"(","remoteAddr":"127.0.0.1:5"})";
}

class ResolveNodeTest : public ::testing::Test {
 protected:
  // The port every responder of a test shares, as all agents share theirs.
  unsigned short port_ = [] {
    // Port 0 lets the system choose a free port, which is given back on return so that the
    // responders can bind it on their own addresses.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }();
  std::shared_ptr<FakeBroker> broker_ = std::make_shared<FakeBroker>();
  std::shared_ptr<StatusManager> manager_ = NewStatusManager(broker_, port_);

  void Announce(const std::string& node_id, const std::string& addresses) {
    broker_->Deliver(node_id, R"({"connected":true,"multiaddresses":)" + addresses + "}");
  }
};

TEST_F(ResolveNodeTest, UnknownNodeHasNoAddress) {
  auto r = manager_->ResolveNode("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot get address for node:nope");
}

TEST_F(ResolveNodeTest, OnlyIPv4FormsAreProbed) {
  log::LogCapture logs;
  // The first two are IPv6 and are skipped with a log; the last two are no bare IP addresses.
  Announce("n1", R"(["fd00::1","fe80::2","myhost","10.0.0.1:80"])");
  auto r = manager_->ResolveNode("n1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot connect to any multiaddress");
  auto skipped = logs.WithMessage("[MULTIADDRESS] Skipping IPv6 address");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].attrs["nodeID"], "n1");
  EXPECT_THAT(skipped[0].attrs["address"], AnyOf("[fd00::1]", "[fe80::2]"));
  // A failed probe of either remaining entry would have logged a record of its own, so two in all
  // means that neither was probed.
  EXPECT_EQ(logs.Records().size(), 2u);

  // With no addresses the count of running probes starts at zero, so the resolution's wait ends at
  // once.
  Announce("n2", "[]");
  auto empty = manager_->ResolveNode("n2");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot connect to any multiaddress");
}

TEST_F(ResolveNodeTest, LoopbackIPv6IsProbedAsIPv4AndTheAnswerIsCached) {
  VersionResponder responder("127.0.0.1", port_, 200, Version("n1"));
  Announce("n1", R"(["::1"])");
  auto r = manager_->ResolveNode("n1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "127.0.0.1");
  EXPECT_EQ(responder.requests(), 1);
  EXPECT_EQ(*manager_->ResolveNode("n1"), "127.0.0.1");
  // The second call was answered from the routing map, without another request.
  EXPECT_EQ(responder.requests(), 1);
}

TEST_F(ResolveNodeTest, AnswersThatAreNotTheNodeAreNotTaken) {
  VersionResponder other("127.0.0.2", port_, 200, Version("someone-else"));
  // The body names the right node, so the status code alone turns it down.
  VersionResponder missing("127.0.0.3", port_, 404, Version("n1"));
  VersionResponder garbage("127.0.0.4", port_, 200, "<html>");
  log::LogCapture logs;
  Announce("n1", R"(["127.0.0.2","127.0.0.3","127.0.0.4","127.0.0.5"])");
  // With no match the call waits until all four probes are done, so their logs are complete when
  // it returns.
  auto r = manager_->ResolveNode("n1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot connect to any multiaddress");

  auto different = logs.WithMessage("[MULTIADDRESS] Node ID different");
  ASSERT_EQ(different.size(), 1u);
  EXPECT_EQ(different[0].attrs["nodeID"], "n1");
  EXPECT_EQ(different[0].attrs["address"], "127.0.0.2");
  EXPECT_EQ(different[0].attrs["responseNodeID"], "someone-else");
  auto status = logs.WithMessage("[MULTIADDRESS] Response failed with status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].attrs["status"], "404");
  EXPECT_EQ(status[0].attrs["address"], "127.0.0.3");
  EXPECT_EQ(logs.Count("[MULTIADDRESS] Decoding failed"), 1u);
  // Nothing listens on the last one.
  auto failed = logs.WithMessage("[MULTIADDRESS] Request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["address"], "127.0.0.5");
  EXPECT_FALSE(failed[0].attrs["error"].empty());
}

TEST_F(ResolveNodeTest, FirstCorrectAnswerWinsOverSilentAndSlowerOnes) {
  VersionResponder silent("127.0.0.2", port_, 200, "", VersionResponder::Mode::kSilent);
  VersionResponder one("127.0.0.3", port_, 200, Version("n1"));
  VersionResponder two("127.0.0.4", port_, 200, Version("n1"));
  Announce("n1", R"(["127.0.0.2","127.0.0.3","127.0.0.4"])");
  auto r = manager_->ResolveNode("n1");
  ASSERT_TRUE(r) << r.error().message();
  // Either may come first; that match ends the wait without the silent address using up its 500
  // ms.
  EXPECT_THAT(*r, AnyOf("127.0.0.3", "127.0.0.4"));
  EXPECT_EQ(*manager_->ResolveNode("n1"), *r);
}

TEST_F(ResolveNodeTest, AnAddressThatNeverAnswersFailsAfterHalfASecond) {
  VersionResponder silent("127.0.0.2", port_, 200, "", VersionResponder::Mode::kSilent);
  log::LogCapture logs;
  Announce("n1", R"(["127.0.0.2"])");
  auto start = std::chrono::steady_clock::now();
  auto r = manager_->ResolveNode("n1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot connect to any multiaddress");
  // The probe limit is 500 ms; the bounds leave 50 ms below it and several seconds above for a
  // slow machine.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(logs.Count("[MULTIADDRESS] Request failed"), 1u);
}

TEST_F(ResolveNodeTest, OtherAnnouncedAddressesReplaceTheCachedOne) {
  VersionResponder first("127.0.0.2", port_, 200, Version("n1"));
  VersionResponder second("127.0.0.3", port_, 200, Version("n1"));
  Announce("n1", R"(["127.0.0.2"])");
  ASSERT_EQ(*manager_->ResolveNode("n1"), "127.0.0.2");
  // The same addresses again (as a disconnection announces them) keep it.
  broker_->Deliver("n1", R"({"connected":false,"multiaddresses":["127.0.0.2"]})");
  // The manager compares the sets of addresses, not the connected flag, so this announcement
  // leaves the cached entry in place.
  ASSERT_EQ(*manager_->ResolveNode("n1"), "127.0.0.2");
  EXPECT_EQ(first.requests(), 1);
  // A different set drops the cached address, so the next call has to probe again.
  Announce("n1", R"(["127.0.0.3"])");
  auto r = manager_->ResolveNode("n1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "127.0.0.3");
}

TEST_F(ResolveNodeTest, AProbeOfAddressesAnnouncedBeforeDoesNotCacheItsAnswer) {
  VersionResponder first("127.0.0.2", port_, 200, Version("n1"), VersionResponder::Mode::kGated);
  VersionResponder second("127.0.0.3", port_, 200, Version("n1"));
  Announce("n1", R"(["127.0.0.2"])");
  // Runs on another thread because the call blocks until the gated responder answers.
  auto resolving = std::async(std::launch::async, [&] { return manager_->ResolveNode("n1"); });
  // Once the request is in, the call has already read the generation and the old addresses, so the
  // next announcement falls after both.
  ASSERT_TRUE(first.WaitForRequests(1));
  // The node moves while the probe of its old address is under way.
  Announce("n1", R"(["127.0.0.3"])");
  // Has to come within the 500 ms limit of the waiting probe, or that probe fails.
  first.Release();
  auto old = resolving.get();
  ASSERT_TRUE(old) << old.error().message();
  // The generation was 0 when the call began and the move raised it to 1, so the old address is
  // returned but not stored.
  EXPECT_EQ(*old, "127.0.0.2");
  auto r = manager_->ResolveNode("n1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "127.0.0.3");
  EXPECT_EQ(second.requests(), 1);
  EXPECT_EQ(*manager_->ResolveNode("n1"), "127.0.0.3");
  // The generation stayed at 1 throughout the second resolution, so its answer was kept and no new
  // request is made.
  EXPECT_EQ(second.requests(), 1);
}

// MQTT 3.1.1 packets for a node whose connection is simply dropped.
std::string Utf8(std::string_view text) {
  // An MQTT string is a two-byte length, high byte first, and then the text: "MQTT" starts with 00
  // 04. Texts over 65535 bytes do not fit this form.
  std::string out{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)};
  return out + std::string(text);
}

std::string Packet(unsigned char header, const std::string& body) {
  std::string out(1, static_cast<char>(header));
  size_t n = body.size();
  // Writes the remaining length in groups of seven bits, lowest first, with the top bit set while
  // more follow. A body of 200 bytes gives 200 % 128 = 72, written as 0xC8, then 0x01. An empty
  // body still gets one zero byte.
  do {
    unsigned char byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
  return out + body;
}

// This process has a network namespace of its own: a port found free here
// stays free until the test uses it.
const bool kOwnNetwork = broker::testing::EnterOwnNetwork();

unsigned short FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(StatusManagerOverABroker, FollowsRetainedStatusesAndLastWills) {
  unsigned short port = FreePort();
  auto server = NewServer(port, FreePort());
  ASSERT_TRUE(server) << server.error().message();

  ClientOptions options;
  options.broker = "mqtt://localhost:" + std::to_string(port);
  options.client_id = "watcher";
  auto watcher = Client::New(options);
  ASSERT_TRUE(watcher);
  auto connected = (*watcher)->Connect();
  ASSERT_TRUE(connected->WaitFor(10s) && !connected->Err());

  // The watch starts before the node's status can arrive: a status taken
  // in before the watch began is its starting state, not a change.
  auto manager = NewStatusManager(*watcher, 0);
  Calls calls;
  auto stop = manager->WatchConnection({"n1"}, calls.Callback());

  // The node announces itself with a retained status and leaves its
  // disconnected status as its last will, as the runtime does; then its
  // connection is lost.
  auto online = utils::json::Encode(NewNodeStatus(true, {"127.0.0.1"}));
  auto offline = utils::json::Encode(NewNodeStatus(false, {"127.0.0.1"}));
  ASSERT_TRUE(online && offline);
  // Never run: the calls on this socket are synchronous and need no event loop.
  asio::io_context io;
  asio::ip::tcp::socket node(io);
  node.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Clean session, will flag, will QoS 2, will retained; keep-alive 60 s.
  std::string connect = Packet(0x10, Utf8("MQTT") + "\x04\x36" + std::string("\x00\x3c", 2) + Utf8("n1") +
                                         Utf8("node-status/n1") + Utf8(*offline));
  // The flags byte 0x36 is 0x02 + 0x04 + 0x10 + 0x20, in the order listed above, and the 0x04
  // before it is the protocol level of MQTT 3.1.1. The payload must follow as client ID, will
  // topic and will message.
  asio::write(node, asio::buffer(connect));
  char connack[4];
  asio::read(node, asio::buffer(connack));
  // A CONNACK with two bytes to follow: no session present, and return code 0 for accepted. The
  // explicit length keeps the zero bytes in the string.
  ASSERT_EQ(std::string(connack, 4), std::string("\x20\x02\x00\x00", 4));
  // 0x31 is a retained PUBLISH at QoS 0, which carries no packet identifier, so the payload
  // follows the topic directly.
  asio::write(node, asio::buffer(Packet(0x31, Utf8("node-status/n1") + *online)));

  ASSERT_THAT(calls.WaitFor(1), ElementsAre(Pair("n1", true)));
  // A status is stored before its event is emitted, so it is there once the callback has come.
  EXPECT_THAT(*manager->GetNodeStatus("n1")->Multiaddresses, ElementsAre("127.0.0.1"));
  // Closing without a DISCONNECT packet makes the broker publish the last will.
  node.close();
  EXPECT_THAT(calls.WaitFor(2), ElementsAre(Pair("n1", true), Pair("n1", false)));
  stop();
}

}  // namespace
}  // namespace qanto::broker::status
