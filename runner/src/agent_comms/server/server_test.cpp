/*
 * Drives the agent link end to end over a real loopback websocket. TestAgent runs the agent's end
 * on a thread of its own, queues the frames that arrive under a mutex and hands them to the test
 * through blocking calls with a time limit. The link makes the request IDs itself, so a test first
 * takes the frame, reads its ID and then answers with it; a send that waits for its reply
 * therefore runs on another thread. The fixture connects the two ends before a test body starts,
 * and the unconnected tests build a bare link.
 */
#include "runner/src/agent_comms/server/server.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "runner/src/lib/json.h"
#include "runner/src/settings/settings.h"

namespace qanto::runner::agent_comms {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
// Errors come back as the first element of a tuple instead of being thrown, so the end of a
// connection is an ordinary value to test in the coroutines below.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The settings record is built from the environment on first use.
const bool kKeysSet = [] { return setenv("ELEMENT_SERVER_KEYS", R"({"Public":"p","Private":"q"})", 1) == 0; }();

// A one-connection agent-link peer on a free loopback port: records the
// element's frames and sends what the test tells it to.
class TestAgent {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens once it is constructed, so
  // address() can be used at once. serve() is spawned before the thread starts because run()
  // returns when it finds no work.
  TestAgent() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping abandons whatever accept or read is pending, which lets run() return. The join has to
  // come before the members go, since the coroutine uses them.
  ~TestAgent() {
    io_.stop();
    thread_.join();
  }

  std::string address() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x"; }

  // The next frame the element sent, waiting for it.
  std::string next_frame() {
    std::unique_lock lock(mu_);
    // The time limit turns a missing frame into a test failure instead of a hang. EXPECT does not
    // leave the function, so the empty queue is tested again before front().
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return !frames_.empty(); })) << "no frame from the element";
    if (frames_.empty()) return "";
    std::string f = frames_.front();
    frames_.pop_front();
    return f;
  }

  // The close code the element ended the connection with.
  std::optional<int> wait_closed() {
    // Empty when the time runs out, and also when the connection broke without a close frame. The
    // predicate covers a close that came before this call.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return closed_; });
    return close_code_;
  }

  // The request target of the opening handshake. Waiting for accepted_ also makes this the barrier
  // that write() uses before it touches the stream.
  std::string path() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return accepted_; });
    return path_;
  }

  void send_text(std::string text) { write(std::move(text), true); }
  void send_binary(std::string data) { write(std::move(data), false); }
  // The newline after the object belongs to the frame, so the link has to accept white space
  // behind the JSON value.
  void reply_ack(const std::string& request_id) {
    send_text(R"({"message":{"ack":true},"requestId":")" + request_id + R"(","success":true})" "\n");
  }
  void close() {
    // The close runs on the io_ thread, like the other stream operations, and get() holds the test
    // until it has finished. Unlike write(), this does not wait for the handshake, so the
    // connection must already be up.
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { co_await ws_->async_close(websocket::close_code::normal, kAsTuple); },
                   asio::use_future)
        .get();
  }

 private:
  // Blocks until the frame is written, so frames leave in the order of the calls and two writes do
  // not overlap on the stream. Calling it from the io_ thread would deadlock, as that thread has
  // to run the coroutine.
  void write(std::string data, bool text) {
    path();  // the handshake is done
    asio::co_spawn(io_,
                   [this, data = std::move(data), text]() -> asio::awaitable<void> {
                     // The text or binary choice stays set on the stream, so it is made again
                     // before each write.
                     ws_->text(text);
                     co_await ws_->async_write(asio::buffer(data), kAsTuple);
                   },
                   asio::use_future)
        .get();
  }

  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) co_return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The upgrade request is read by hand, not by the websocket stream, so that its target can be
    // recorded; the stream then answers the request it is given.
    co_await beast::http::async_read(socket, buffer, request, kAsTuple);
    {
      std::lock_guard lock(mu_);
      ws_.emplace(std::move(socket));
      path_ = std::string(request.target());
    }
    co_await ws_->async_accept(request, kAsTuple);
    {
      std::lock_guard lock(mu_);
      accepted_ = true;
    }
    cv_.notify_all();
    for (;;) {
      // A new buffer for each frame, because a read appends to what the buffer already holds.
      beast::flat_buffer frame;
      auto [read_ec, n] = co_await ws_->async_read(frame, kAsTuple);
      // Locked after the co_await and released at the end of the turn, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mu_);
      if (read_ec) {
        closed_ = true;
        // This error means that a close frame was received; other read errors carry no code and
        // leave close_code_ empty.
        if (read_ec == websocket::error::closed) close_code_ = ws_->reason().code;
        cv_.notify_all();
        co_return;
      }
      frames_.push_back(beast::buffers_to_string(frame.data()));
      cv_.notify_all();
    }
  }

  // Declared before the acceptor and the stream, which refer to it, so that it is destroyed after
  // them.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<websocket::stream<asio::ip::tcp::socket>> ws_;
  std::string path_;
  // Set once the opening handshake is done on this end.
  bool accepted_ = false;
  std::deque<std::string> frames_;
  bool closed_ = false;
  std::optional<int> close_code_;
};

std::string field(const std::string& frame, const char* key) {
  auto value = json::parse(frame);
  EXPECT_TRUE(value) << frame;
  return std::string(value->as_object().at(key).as_string());
}

class AgentCommsServerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link_.start(agent_.address())); }

  // Sends on a thread of its own, as the Python thread would block.
  std::future<Result<std::optional<std::string>>> send_async(std::string type_, std::string payload, bool no_await) {
    return std::async(std::launch::async, [this, type_, payload, no_await] {
      return link_.send(type_, *json::parse(payload), no_await);
    });
  }

  // The order matters: the agent is listening before the link exists, and the link is destroyed
  // first, while its peer still runs.
  TestAgent agent_;
  AgentCommsServer link_{"name", "1.2", "key-1", "dep-1"};
};

// The payload goes in as b, a and is expected as a, b: its keys are written sorted. The reply is
// expected in the same envelope, with absent fields empty and "success" left out.
TEST_F(AgentCommsServerTest, SendWritesTheEnvelopeAndReturnsTheReplyAsText) {
  auto reply = send_async("startup", R"({"b":1,"a":2})", false);
  std::string frame = agent_.next_frame();
  std::string id = field(frame, "requestId");
  EXPECT_EQ(frame, R"({"requestId":")" + id +
                       R"(","type":"startup","elementKey":"key-1","deploymentID":"dep-1","elementName":"name",)"
                       R"("elementVersion":"1.2","noReply":false,"payload":{"a":2,"b":1},"message":null})");
  // The form of a version 4 UUID: 8 and 4 digits with a dash after each put the version digit at
  // index 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  agent_.reply_ack(id);
  auto text = reply.get();
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, R"({"requestId":")" + id +
                        R"(","type":"","elementKey":"","deploymentID":"","elementName":"","elementVersion":"",)"
                        R"("noReply":false,"payload":null,"message":{"ack":true}})");
  EXPECT_EQ(agent_.path(), "/x");
}

TEST_F(AgentCommsServerTest, NoAwaitReturnsOnceWrittenAndIdsDiffer) {
  auto first = link_.send("metrics", *json::parse("{}"), true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto second = link_.send("metrics", *json::parse("{}"), true);
  std::string a = agent_.next_frame(), b = agent_.next_frame();
  EXPECT_NE(a.find(R"("noReply":true)"), std::string::npos);
  EXPECT_NE(field(a, "requestId"), field(b, "requestId"));
}

TEST_F(AgentCommsServerTest, AnErrorAnswerComesBackWithMessageNull) {
  auto reply = send_async("log", "5", false);
  std::string id = field(agent_.next_frame(), "requestId");
  agent_.send_text(R"({"error":"Invalid Payload Received","requestId":")" + id + R"(","success":false})" "\n");
  auto text = reply.get();
  ASSERT_TRUE(text && *text);
  EXPECT_NE((*text)->find(R"("message":null)"), std::string::npos);
  EXPECT_EQ((*text)->find("error"), std::string::npos);
}

TEST_F(AgentCommsServerTest, BeginBeforeTheWaitIsKeptAndStoredInTheSettings) {
  agent_.send_text(R"({"message":{"key-1":"PK1","type":"begin"},"requestId":"key-request","success":true})" "\n");
  agent_.send_text(R"({"message":{"key-0":"ws://old:1/","type":"begin"},"requestId":"begin-request","success":true})");
  agent_.send_text(R"({"message":{"key-1":"ws://localhost:20106/","type":"begin"},"requestId":"begin-request","success":true})");
  // A reply after the pushes: once it is in, so are they.
  auto reply = send_async("ready", "{}", false);
  agent_.reply_ack(field(agent_.next_frame(), "requestId"));
  ASSERT_TRUE(reply.get());
  auto hosts = link_.wait_until_begin();
  ASSERT_TRUE(hosts) << hosts.error().message();
  // The key-0 entry is gone, so a later begin push replaces the whole map instead of adding to it.
  // The "type" member stays in as an ordinary entry.
  EXPECT_EQ(*hosts, (settings::StringMap{{"key-1", "ws://localhost:20106/"}, {"type", "begin"}}));
  auto stored = settings::get_global_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->host_by_key, *hosts);
  EXPECT_EQ(stored->pubkey_by_key, (settings::StringMap{{"key-1", "PK1"}, {"type", "begin"}}));
}

TEST_F(AgentCommsServerTest, AReplyOnlyReachesItsOwnRequestAndPushesAreMatchedExactly) {
  auto reply = send_async("ready", "{}", false);
  std::string id = field(agent_.next_frame(), "requestId");
  // A push named in another letter case and an unknown ID are dropped.
  agent_.send_text(R"({"message":{"k":"v"},"requestId":"Begin-Request","success":true})");
  agent_.send_text(R"({"message":{},"requestId":"nobody","success":true})");
  agent_.send_text(R"({"message":{},"success":true})");
  agent_.reply_ack(id);
  ASSERT_TRUE(reply.get());
  // The link still works, and no begin was seen: a key-request alone wakes
  // nobody either.
  agent_.send_text(R"({"message":{"type":"begin"},"requestId":"key-request","success":true})");
  auto later = send_async("ready", "{}", false);
  agent_.reply_ack(field(agent_.next_frame(), "requestId"));
  ASSERT_TRUE(later.get());
  EXPECT_TRUE(link_.agent_comms()->begin_map().empty());
  // The one entry is "type": the key-request push was stored although it woke no waiter.
  EXPECT_EQ(link_.agent_comms()->key_map().size(), 1u);
}

TEST_F(AgentCommsServerTest, TheEndOfTheLinkReleasesWaits) {
  auto reply = send_async("startup", "{}", false);
  // Taking the frame proves that the request was written before the agent closes; otherwise the
  // send could find the link already gone and return nothing instead of ErrLinkClosed.
  agent_.next_frame();
  agent_.close();
  auto released = reply.get();
  ASSERT_FALSE(released);
  EXPECT_TRUE(released.error().Is(ErrLinkClosed()));
  auto begin = link_.wait_until_begin();
  ASSERT_FALSE(begin);
  EXPECT_TRUE(begin.error().Is(ErrLinkClosed()));
  // Writing on the closed link fails quietly.
  auto after = link_.send("startup", *json::parse("{}"), false);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST_F(AgentCommsServerTest, ABinaryFrameEndsReading) {
  agent_.send_binary("\x01\x02");
  // A valid begin push, but it comes behind the binary frame, so it must not be read.
  agent_.send_text(R"({"message":{"type":"begin"},"requestId":"begin-request","success":true})");
  auto begin = link_.wait_until_begin();
  ASSERT_FALSE(begin);
  EXPECT_TRUE(link_.agent_comms()->begin_map().empty());
}

TEST_F(AgentCommsServerTest, ShutdownClosesNormally) {
  link_.shutdown();
  EXPECT_EQ(agent_.wait_closed(), std::optional<int>(1000));
  auto after = link_.send("startup", *json::parse("{}"), false);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(AgentCommsServerUnconnectedTest, SendAndWaitBeforeStart) {
  AgentCommsServer link("n", "v", "k", "d");
  auto sent = link.send("startup", *json::parse("{}"), false);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_FALSE(link.wait_until_begin());
  link.shutdown();
}

TEST(AgentCommsServerUnconnectedTest, BadAddressesAndRefusedConnectionsFail) {
  AgentCommsServer link("n", "v", "k", "d");
  EXPECT_FALSE(link.start("not a url"));
  EXPECT_FALSE(link.start("http://127.0.0.1:1/"));
  asio::io_context io;
  // Binding and then closing the acceptor yields a port that was free a moment ago, so the
  // connection should be refused.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  EXPECT_FALSE(link.start("ws://127.0.0.1:" + std::to_string(port) + "/"));
}

}  // namespace
}  // namespace qanto::runner::agent_comms
