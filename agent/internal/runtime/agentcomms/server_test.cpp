/*
 * Each test runs a real server on a loopback port and talks to it through websocket clients,
 * checking replies, registration, pushes and how links end. The fixture's handlers record what the
 * server reports in lists guarded by one mutex and wake waiters through a condition variable. A
 * client's Read paces the test on replies, but a reply is sent before on_message runs, so a
 * recorded list is complete only once the link's end has been seen. That is why the tests wait for
 * the end before they compare the lists.
 */
#include "agent/internal/runtime/agentcomms/server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "agent/internal/runtime/agentcomms/link_client_testing.h"

namespace qanto::runtime::agentcomms {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

using testing::Envelope;
using Client = testing::LinkClient;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Handlers handlers;
    // The key is recorded before the decision, so asked_ holds refused keys as well. The prefix
    // test refuses "stranger" and "stranger-2" alike.
    handlers.admit = [this](const MessageContainer& m) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      asked_.push_back(m.element_key);
      if (m.element_key.starts_with("stranger")) return "Unknown element";
      return std::nullopt;
    };
    handlers.on_message = [this](LinkId, const MessageContainer& m) {
      std::lock_guard lock(mu_);
      types_.push_back(m.type);
      cv_.notify_all();
    };
    handlers.on_end = [this](LinkId, const LinkEnd& end) {
      std::lock_guard lock(mu_);
      ends_.push_back(end);
      cv_.notify_all();
    };
    // Port 0 lets the system pick a free port, so the tests need no fixed one; clients learn it
    // from Port().
    auto server = Server::NewServer(0, handlers);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  // Stopping ends the open links, which calls the handlers.
  void TearDown() override { server_.reset(); }

  // Gives the first recorded end, not the latest, and returns at once when one is already there. A
  // test that waits for a second link must clear ends_ first. After 20 seconds without an end it
  // fails the test and returns a default LinkEnd, so front() is not called on an empty list.
  LinkEnd WaitEnd() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return !ends_.empty(); }));
    return ends_.empty() ? LinkEnd{} : ends_.front();
  }

  // Declared before the mutex and the lists, so by member order it would be destroyed after them.
  // TearDown resets it earlier because the handlers still use them while it stops.
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> types_;
  std::vector<std::string> asked_;
  std::vector<LinkEnd> ends_;
};

TEST_F(ServerTest, AnswersRegistersAndPushes) {
  Client element(server_->Port(), "/any/path");
  element.Send(Envelope("", "ready"));
  // A message without a request ID is answered with an error and has no other effect: it neither
  // registers the link nor appears in types_ below.
  EXPECT_EQ(element.Read(), "{\"error\":\"No request ID received\",\"requestId\":\"\",\"success\":false}\n");
  // Not registered yet: no push reaches it.
  EXPECT_EQ(server_->Push("d1", PushEndRequest, boost::json::object{{"type", "end"}}), 0u);
  element.Send(Envelope("r1", "startup"));
  EXPECT_EQ(element.Read(), Ack("r1"));
  // No acknowledgement is read for these two. The next text the client reads is the key push,
  // which shows that envelopes sent with the true flag are handled without a reply.
  element.Send(Envelope("r2", "metrics", "k1", true));
  element.Send(Envelope("r3", "ready", "k1", true));
  EXPECT_EQ(server_->Push("d1", PushKeyRequest, BeginTable({{"k1", "PK"}})), 1u);
  EXPECT_EQ(element.Read(), Push(PushKeyRequest, BeginTable({{"k1", "PK"}})));
  EXPECT_TRUE(server_->PushTo("d1", "k1", PushRefreshRequest, boost::json::object{{"type", "refresh"}}));
  EXPECT_FALSE(server_->PushTo("d1", "k2", PushRefreshRequest, boost::json::object{{"type", "refresh"}}));
  EXPECT_EQ(element.Read(), "{\"message\":{\"type\":\"refresh\"},\"requestId\":\"refresh-request\",\"success\":true}\n");
  element.Send(Envelope("r4", "complete"));
  EXPECT_EQ(element.Read(), Ack("r4"));
  element.Close(websocket::close_code::normal);
  LinkEnd end = WaitEnd();
  EXPECT_EQ(end.identity.deployment_id, "d1");
  EXPECT_EQ(end.identity.element_key, "k1");
  EXPECT_TRUE(end.completed);
  EXPECT_EQ(end.close_code, 1000);
  // The link leaves the table before on_end is called, so after WaitEnd this count is 0 without a
  // race.
  EXPECT_EQ(server_->Push("d1", PushEndRequest, boost::json::object{{"type", "end"}}), 0u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(types_, (std::vector<std::string>{"startup", "metrics", "ready", "complete"}));
}

TEST_F(ServerTest, ALinkThatEndsWithoutCompletingKeepsItsFirstIdentity) {
  {
    Client element(server_->Port());
    element.Send(Envelope("r1", "startup", "k1"));
    element.Read();
    // The same link now names k2, which is admitted too, yet the end must still report k1.
    element.Send(Envelope("r2", "startup", "k2"));
    element.Read();
    element.Close(websocket::close_code::internal_error);
  }
  LinkEnd end = WaitEnd();
  EXPECT_EQ(end.identity.element_key, "k1");
  EXPECT_FALSE(end.completed);
  EXPECT_EQ(EndStatus(end.close_code), "crashed");
}

TEST_F(ServerTest, OnlyAdmittedElementsAreRegistered) {
  {
    Client stranger(server_->Port());
    stranger.Send(Envelope("r1", "startup", "stranger"));
    EXPECT_EQ(stranger.Read(), ErrorResponse("r1", "Unknown element"));
    EXPECT_TRUE(server_->Elements("d1").empty());
    // A refused element is asked again: nothing was taken from it.
    stranger.Send(Envelope("r2", "log", "stranger"));
    EXPECT_EQ(stranger.Read(), ErrorResponse("r2", "Unknown element"));
    stranger.Close(websocket::close_code::normal);
  }
  LinkEnd end = WaitEnd();
  EXPECT_TRUE(end.identity.element_key.empty());
  EXPECT_TRUE(end.registered.empty());
  // WaitEnd returns the front entry, so the stranger's end has to go before the next link's end
  // can be waited for.
  ends_.clear();

  Client element(server_->Port());
  element.Send(Envelope("r1", "startup", "k1"));
  EXPECT_EQ(element.Read(), Ack("r1"));
  element.Send(Envelope("r2", "ready", "k1"));
  EXPECT_EQ(element.Read(), Ack("r2"));
  // A later message naming another element is asked about too.
  element.Send(Envelope("r3", "ready", "stranger-2"));
  EXPECT_EQ(element.Read(), ErrorResponse("r3", "Unknown element"));
  element.Send(Envelope("r4", "ready", "k2"));
  EXPECT_EQ(element.Read(), Ack("r4"));
  EXPECT_EQ(server_->Elements("d1"), (std::vector<std::string>{"k1", "k2"}));
  // A second link claiming k1 is admitted but keeps no entry.
  Client second(server_->Port());
  second.Send(Envelope("r1", "ready", "k1"));
  EXPECT_EQ(second.Read(), Ack("r1"));
  second.Close(websocket::close_code::normal);
  // The first link is still open, so the one end recorded here belongs to the second link.
  EXPECT_TRUE(WaitEnd().registered.empty());
  EXPECT_EQ(server_->Elements("d1"), (std::vector<std::string>{"k1", "k2"}));
  element.Close(websocket::close_code::normal);
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return ends_.size() == 2; }));
    // Index 1 is the first link, which closed last; it held both k1 and k2.
    EXPECT_EQ(ends_[1].registered.size(), 2u);
    EXPECT_EQ(ends_[1].identity.element_key, "k1");
    // The first link is asked about k1 once although two of its messages name it, since only a
    // change from the first identity asks again. The last k1 comes from the second link.
    EXPECT_EQ(asked_, (std::vector<std::string>{"stranger", "stranger", "k1", "stranger-2", "k2", "k1"}));
    EXPECT_EQ(types_, (std::vector<std::string>{"startup", "ready", "ready", "ready"}));
  }
  EXPECT_TRUE(server_->Elements("d1").empty());
}

TEST_F(ServerTest, ADroppedConnectionEndsLikeAGoingAway) {
  {
    Client element(server_->Port());
    element.Send(Envelope("r1", "startup"));
    element.Read();
  }  // the socket goes without a close frame
  // Code 1006 is not sent by a peer; the reading side reports it when the connection goes without
  // a close frame.
  EXPECT_EQ(WaitEnd().close_code, 1006);
}

TEST_F(ServerTest, RefusesPagesOfOtherSites) {
  // The foreign origin is refused during the upgrade, so the client's constructor throws and no
  // link exists.
  EXPECT_THROW(Client(server_->Port(), "/", "http://evil.example"), beast::system_error);
  // Port 3000 is not the server's own port, so a loopback origin is accepted whatever page server
  // it came from.
  Client same_host(server_->Port(), "/", "http://127.0.0.1:3000");
  same_host.Send(Envelope("r1", "ready"));
  EXPECT_EQ(same_host.Read(), Ack("r1"));
}

}  // namespace
}  // namespace qanto::runtime::agentcomms
