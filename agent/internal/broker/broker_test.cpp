/*
 * Tests the MQTT client and the supervised mosquitto broker against each other over real sockets,
 * along with the helpers for tokens, topic filters and broker addresses. Tests that need a broker
 * take free ports, start it with NewServer and connect clients to it. Callbacks run on other
 * threads, so they record what they see under a mutex and the test waits on a condition variable
 * for a count to be reached. Operations return tokens, whose outcome is mostly checked through
 * HandleToken. Which broker processes and sockets exist is read from /proc.
 */
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/broker/client.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/broker/no_delay.h"
#include "agent/internal/broker/own_network_testing.h"
#include "agent/internal/broker/server.h"
#include "agent/internal/core/log_capture.h"

namespace qanto::broker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses up the whole timeout it is given and then reports neither completion nor an error, so the
// time HandleToken takes is the timeout it passed in.
class PendingToken : public Token {
 public:
  bool WaitFor(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::optional<Error> Err() const override { return std::nullopt; }
};

// Answers at once and carries an error whatever `done` says. With `done` false it looks both
// unfinished and failed, which shows which of the two HandleToken puts first.
class FailedToken : public Token {
 public:
  explicit FailedToken(bool done) : done_(done) {}
  bool WaitFor(std::chrono::milliseconds) override { return done_; }
  std::optional<Error> Err() const override { return Error::New("not authorised"); }

 private:
  bool done_;
};

TEST(HandleToken, CompletedOperationGivesNoErrorAndNoLog) {
  log::LogCapture logs;
  EXPECT_TRUE(HandleToken(CompletedToken(), "node status"));
  EXPECT_TRUE(logs.Records().empty());
}

TEST(HandleToken, OperationThatNeverCompletesTimesOutAfterTwoSeconds) {
  log::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto r = HandleToken(std::make_shared<PendingToken>(), "python setup");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for token");
  // Only a lower bound is checked, as a sleep may last longer on a busy machine.
  EXPECT_GE(took, 2s);
  auto lines = logs.WithMessage("Timed out waiting for token");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kWarn);
  EXPECT_EQ(lines[0].attrs["label"], "python setup");
}

// The error must win over the missing completion: for both values the caller gets "not
// authorised", and the timeout warning does not appear.
TEST(HandleToken, FailedOperationIsLoggedAndReturnedWhetherDoneOrNot) {
  for (bool done : {true, false}) {
    log::LogCapture logs;
    auto r = HandleToken(std::make_shared<FailedToken>(done), "subscribe to a/b as manager");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not authorised");
    auto lines = logs.WithMessage("Failed token");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attrs["label"], "subscribe to a/b as manager");
    EXPECT_EQ(lines[0].attrs["error"], "not authorised");
    EXPECT_EQ(logs.Count("Timed out waiting for token"), 0u);
  }
}

struct MatchCase {
  const char* filter;
  const char* topic;
  bool matches;
};

class TopicMatchCases : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TopicMatchCases, FollowTheWildcardRules) {
  EXPECT_EQ(TopicMatches(GetParam().filter, GetParam().topic), GetParam().matches)
      << GetParam().filter << " ~ " << GetParam().topic;
}

// The pairs sit at the edges of the rules. "+" stands for exactly one level, which may be empty:
// "node-status/" matches "node-status/+", while "node-status" lacks the level. "#" takes in any
// depth and also its parent, so "a/#" matches "a". A leading wildcard does not reach topics that
// begin with "$".
INSTANTIATE_TEST_SUITE_P(
    Filters, TopicMatchCases,
    ::testing::Values(MatchCase{"node-status/+", "node-status/abc", true},
                      MatchCase{"node-status/+", "node-status/abc/x", false},
                      MatchCase{"node-status/+", "node-status", false}, MatchCase{"node-status/+", "node-status/", true},
                      MatchCase{"a/+/c", "a/b/c", true}, MatchCase{"a/+/c", "a/b/d", false},
                      MatchCase{"a/#", "a", true}, MatchCase{"a/#", "a/b/c", true}, MatchCase{"#", "x/y", true},
                      MatchCase{"#", "$SYS/x", false}, MatchCase{"a/b", "a/b", true}, MatchCase{"a/b", "a/bc", false}));

// This process has a network namespace of its own: a port found free here
// stays free until the test uses it.
const bool kOwnNetwork = testing::EnterOwnNetwork();
using testing::FreePort;

// A socket listening on every interface, as another program holding the
// port would.
class PortHolder {
 public:
  // A constructor cannot return a failure, so the outcome of bind and listen goes into `ok_`,
  // which the test must check before it relies on the port being taken.
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Listening is part of holding the port: on Linux, sockets that all set SO_REUSEADDR may bind
    // the same port as long as none of them listens.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing the socket gives the port back, so the next case of a loop finds only its own port
  // taken.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The mosquitto processes that are children of this process.
std::vector<pid_t> BrokerChildren() {
  // Reads the state, name and parent of each process from /proc/<pid>/stat. For "4242 (mosquitto)
  // S 4200 ..." the name is "mosquitto", the state S and the parent 4200.
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only entries made of digits are processes; the others in /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain spaces or parentheses, so its end is the last ")"
    // of the line. A process that ended since the listing gives an empty line and is skipped.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    // A zombie has already ended and only waits to be reaped, so it does not count as a running
    // broker.
    if (comm == "mosquitto" && ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Messages received on one subscription.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Message> messages;

  // The handler holds `this`: the inbox has to exist for as long as a message can still arrive on
  // the subscription.
  MessageHandler Handler() {
    return [this](Messager&, const Message& m) {
      std::lock_guard lock(mutex);
      messages.push_back(m);
      cv.notify_all();
    };
  }
  // Messages are never removed, so `n` counts from the start of the inbox and not from this call.
  // Gives false when the time runs out.
  bool WaitFor(size_t n, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return messages.size() >= n; });
  }
};

// Connects a client under the given ID and returns it once the connection stands. The broker keeps
// one client per ID, so clients meant to live side by side need different ones.
std::shared_ptr<Client> Connected(int port, const std::string& id, bool ordered = true) {
  ClientOptions options;
  options.broker = "mqtt://localhost:" + std::to_string(port);
  options.client_id = id;
  options.ordered = ordered;
  auto client = Client::New(options);
  EXPECT_TRUE(client) << client.error().message();
  // The MQTT library delays a second client's connection by about two
  // seconds, so this waits longer than HandleToken does.
  auto token = (*client)->Connect();
  // EXPECT is used because ASSERT only works in functions that return void.
  EXPECT_TRUE(token->WaitFor(10s));
  EXPECT_FALSE(token->Err()) << token->Err()->message();
  return *client;
}

// The first broker must hand a retained message to a later subscriber; the second, on the same
// ports, must know nothing of it.
TEST(Server, CarriesRetainedQos2MessagesAndForgetsThemWhenStartedAgain) {
  int port = FreePort();
  int ws_port = FreePort();
  {
    // The inner scope ends the first run's clients along with their broker, so none of them is
    // left to meet the second one.
    auto server = NewServer(port, ws_port);
    ASSERT_TRUE(server) << server.error().message();
    auto publisher = Connected(port, "publisher");
    // Published before the subscriber exists, so the message can reach it only from the broker's
    // retained store.
    ASSERT_TRUE(HandleToken(publisher->Publish("node-status/n1", 2, true, "{\"connected\":true}"), "publish"));
    auto subscriber = Connected(port, "subscriber");
    Inbox inbox;
    ASSERT_TRUE(HandleToken(subscriber->Subscribe("node-status/+", 2, inbox.Handler()), "subscribe"));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages[0].topic, "node-status/n1");
    EXPECT_EQ(inbox.messages[0].payload, "{\"connected\":true}");
    EXPECT_TRUE(inbox.messages[0].retained);
    EXPECT_EQ(inbox.messages[0].qos, 2);
    (*server)->Cleanup();
    // Checked without waiting: the broker process must be gone when Cleanup returns.
    EXPECT_TRUE(BrokerChildren().empty());
  }
  auto again = NewServer(port, ws_port);
  ASSERT_TRUE(again) << again.error().message();
  auto late = Connected(port, "late");
  Inbox inbox;
  ASSERT_TRUE(HandleToken(late->Subscribe("node-status/+", 2, inbox.Handler()), "subscribe"));
  // A marker published after the subscription arrives first: nothing was
  // retained from the first run.
  ASSERT_TRUE(HandleToken(late->Publish("node-status/marker", 2, false, "m"), "publish"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.messages[0].topic, "node-status/marker");
}

// Each of the two listeners is blocked in turn, and the error must name the listener and port that
// were taken.
TEST(Server, TakenPortFailsAfterTwoAttemptsHalfASecondApart) {
  int port = FreePort();
  int ws_port = FreePort();
  struct Case {
    int taken;
    std::string listener;
  };
  for (const Case& c : {Case{port, "t1"}, Case{ws_port, "ws"}}) {
    PortHolder holder(c.taken);
    ASSERT_TRUE(holder.ok());
    log::LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    auto server = NewServer(port, ws_port);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(server);
    EXPECT_THAT(server.error().message(),
                StartsWith("after 2 attempts, last error: listener " + c.listener + " :" + std::to_string(c.taken)));
    if (c.listener == "t1") {
      EXPECT_THAT(server.error().message(), HasSubstr("Address already in use"));
    }
    // The pause between the two attempts alone takes half a second.
    EXPECT_GE(took, 500ms);
    // Neither attempt may leave a broker process behind.
    EXPECT_TRUE(BrokerChildren().empty());
  }
}

// Kills the broker process directly, then expects both sides to recover: the server starts a new
// process and the client connects to it by itself.
TEST(Server, BrokerThatDiesIsStartedAgain) {
  int port = FreePort();
  auto server = NewServer(port, FreePort());
  ASSERT_TRUE(server) << server.error().message();
  auto children = BrokerChildren();
  ASSERT_EQ(children.size(), 1u);

  std::mutex mutex;
  std::condition_variable cv;
  int connects = 0;
  ClientOptions options;
  options.broker = "tcp://localhost:" + std::to_string(port);
  options.client_id = "reconnecting";
  options.auto_reconnect = true;
  options.max_reconnect_interval = 1s;
  std::vector<bool> published;
  options.on_connect = [&](Client& c) {
    // As the runtime announces its status on each connection.
    bool ok = static_cast<bool>(HandleToken(c.Publish("node-status/me", 2, true, "{}"), "node status"));
    // The lock is taken only after HandleToken, which may wait up to two seconds for the publish.
    // Holding it during that time would block the test thread for no reason.
    std::lock_guard lock(mutex);
    published.push_back(ok);
    ++connects;
    cv.notify_all();
  };
  // Created after everything the callback refers to, so it is destroyed before them.
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(HandleToken((*client)->Connect(), "connect"));
  // The count runs from the start, so a connection made before this call is counted too.
  auto connected = [&](int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 15s, [&] { return connects >= n; });
  };
  ASSERT_TRUE(connected(1));

  // Captured from just before the kill, so the count below covers only this restart.
  log::LogCapture logs;
  ::kill(children[0], SIGKILL);
  ASSERT_TRUE(connected(2)) << "the broker was not started again";
  EXPECT_THAT(published, ::testing::ElementsAre(true, true));
  EXPECT_EQ(logs.Count("mqtt broker ended, starting it again"), 1u);
  auto now = BrokerChildren();
  ASSERT_EQ(now.size(), 1u);
  // A different process ID proves that a new broker runs, not that the old one survived.
  EXPECT_NE(now[0], children[0]);
  (*server)->Cleanup();
  EXPECT_TRUE(BrokerChildren().empty());
}

}  // namespace
}  // namespace qanto::broker

namespace qanto::broker {
namespace {

// The port is free and nothing listens on it. The failures must arrive through the tokens, in the
// same way as those of a connected client.
TEST(Client, OperationsWithoutABrokerFailAsTokens) {
  log::LogCapture logs;
  ClientOptions options;
  options.broker = "mqtt://127.0.0.1:" + std::to_string(FreePort());
  options.client_id = "lonely";
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  auto connect = (*client)->Connect();
  ASSERT_TRUE(connect->WaitFor(10s));
  ASSERT_TRUE(connect->Err());
  EXPECT_FALSE(HandleToken((*client)->Subscribe("a/+", 1, [](Messager&, const Message&) {}), "subscribe"));
  EXPECT_FALSE(HandleToken((*client)->Publish("a/b", 2, false, "x"), "publish"));
  EXPECT_FALSE(HandleToken((*client)->Unsubscribe({"a/+"}), "unsubscribe"));
  // Three, from subscribe, publish and unsubscribe. The connect token was examined directly and
  // not through HandleToken, so it left no line in the log.
  EXPECT_EQ(logs.Count("Failed token"), 3u);
}

}  // namespace
}  // namespace qanto::broker

namespace qanto::broker {
namespace {

// Relies on the delay that the library puts before a second client's connection. The first client
// exists only to cause it.
TEST(Client, DestroyedWhileConnecting) {
  int port = FreePort();
  auto server = NewServer(port, FreePort());
  ASSERT_TRUE(server);
  auto first = Connected(port, "first");
  ClientOptions options;
  options.broker = "mqtt://127.0.0.1:" + std::to_string(port);
  options.client_id = "second";
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  auto token = (*client)->Connect();
  // 100 ms is far shorter than that delay of about two seconds, so the connection is expected to
  // be still under way here.
  token->WaitFor(100ms);
  EXPECT_FALSE(HandleToken((*client)->Subscribe("a/+", 1, [](Messager&, const Message&) {}), "subscribe"));
  // Gives up the client with its connect unfinished while the token is still held; the test passes
  // if this neither hangs nor crashes.
  client->reset();
}

}  // namespace
}  // namespace qanto::broker

namespace qanto::broker {
namespace {

// The same client carries both kinds of subscription. The plain one must be able to run two
// handlers at once; the ordered one must not, although the client itself was created unordered.
TEST(Client, AnOrderedSubscriptionKeepsArrivalOrderWhileOthersSpreadOverWorkers) {
  int port = FreePort();
  auto server = NewServer(port, FreePort());
  ASSERT_TRUE(server) << server.error().message();
  auto client = Connected(port, "spread", false);

  // Two messages of a plain subscription are handled at the same time: the
  // first waits for the second.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool met = false;
  ASSERT_TRUE(HandleToken(client->Subscribe("spread", 1,
                                            [&](Messager&, const Message&) {
                                              // The mutex is released while the first handler
                                              // waits, which lets the second one in. If the
                                              // handlers ran one after the other, the second could
                                              // not start until the five seconds were over, and
                                              // `met` would stay false.
                                              std::unique_lock lock(mutex);
                                              if (++arrived > 1) {
                                                cv.notify_all();
                                                return;
                                              }
                                              met = cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
                                            }),
                          "subscribe"));
  // An ordered one runs its messages one at a time, in the order sent,
  // however long each takes.
  std::vector<std::string> order;
  int running = 0;
  int most_running = 0;
  ASSERT_TRUE(HandleToken(client->SubscribeOrdered("ordered/+", 1,
                                                   [&](Messager&, const Message& m) {
                                                     {
                                                       std::lock_guard lock(mutex);
                                                       // Keeps the highest number of handlers seen inside
                                                       // at the same time. Two that overlap would raise it
                                                       // to 2, even if their results still came out in
                                                       // order.
                                                       most_running = std::max(most_running, ++running);
                                                     }
                                                     // Sleeps without the lock, so that handlers running
                                                     // in parallel would overlap here and be noticed.
                                                     std::this_thread::sleep_for(2ms);
                                                     std::lock_guard lock(mutex);
                                                     --running;
                                                     order.push_back(m.payload);
                                                     cv.notify_all();
                                                   }),
                          "subscribe ordered"));

  ASSERT_TRUE(HandleToken(client->Publish("spread", 1, false, "1"), "publish"));
  ASSERT_TRUE(HandleToken(client->Publish("spread", 1, false, "2"), "publish"));
  std::vector<std::string> sent;
  // The messages alternate over three topics: 0 goes to "ordered/0", 1 to "ordered/1", 2 to
  // "ordered/2" and 3 to "ordered/0" again. The order must therefore hold for the whole
  // subscription and not just within one topic.
  for (int i = 0; i < 40; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_TRUE(HandleToken(client->Publish("ordered/" + std::to_string(i % 3), 1, false, sent.back()), "publish"));
  }
  // Held to the end of the test, so the checks below read the results under the same mutex the
  // handlers write them with.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == sent.size() && arrived == 2; }));
  EXPECT_TRUE(met);
  EXPECT_EQ(order, sent);
  EXPECT_EQ(most_running, 1);
}

// The TCP sockets of this process connected to `port`, and how many of them
// send without delay.
std::pair<int, int> SocketsTowards(int port) {
  // Goes through this process's open descriptors and returns the pair {all, no_delay}. The
  // broker's ends of the connections belong to another process and are not counted.
  int all = 0, no_delay = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    // The entries "." and ".." turn into 0, the standard input, which is passed over like any
    // descriptor not connected to the port.
    int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    int on = 0;
    len = sizeof on;
    ++all;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0) ++no_delay;
  }
  ::closedir(dir);
  return {all, no_delay};
}

TEST(Client, SocketToTheBrokerSendsWithoutDelayAlsoAfterAReconnect) {
  int port = FreePort();
  int ws_port = FreePort();
  auto server = NewServer(port, ws_port);
  ASSERT_TRUE(server) << server.error().message();
  std::mutex mutex;
  std::condition_variable cv;
  int connects = 0;
  ClientOptions options;
  options.broker = "mqtt://127.0.0.1:" + std::to_string(port);
  options.client_id = "quick";
  options.auto_reconnect = true;
  options.max_reconnect_interval = 1s;
  // Runs after the connection handler has switched the socket.
  options.on_connect = [&](Client&) {
    std::lock_guard lock(mutex);
    ++connects;
    cv.notify_all();
  };
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect()->WaitFor(10s));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return connects == 1; }));
  }
  // One socket, and that one without delay.
  EXPECT_EQ(SocketsTowards(port), std::make_pair(1, 1));

  // The library opens a new socket when it reconnects; it is switched too.
  (*server)->Cleanup();
  // The same ports again, because the client keeps trying the address it was created with.
  server = NewServer(port, ws_port);
  ASSERT_TRUE(server) << server.error().message();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return connects == 2; }));
  }
  // Still one socket in all: the one from before the reconnect must have been closed, otherwise
  // this would be two.
  EXPECT_EQ(SocketsTowards(port), std::make_pair(1, 1));
}

// Counts a client's connections and lost connections.
struct Connections {
  std::mutex mutex;
  std::condition_variable cv;
  int made = 0;
  int lost = 0;

  // Wraps the callbacks inside `options`, so it belongs after the test has set its own on_connect
  // and before Client::New takes the options. An on_connect set later would replace the counting
  // one.
  void Watch(ClientOptions& options) {
    // The pointer to member lets one function count either field.
    auto count = [this](int Connections::*n) {
      std::lock_guard lock(mutex);
      ++(this->*n);
      cv.notify_all();
    };
    // The test's own handler runs before the count goes up. Whoever sees the new count therefore
    // knows that this handler has finished.
    options.on_connect = [count, on_connect = std::move(options.on_connect)](Client& c) {
      if (on_connect) on_connect(c);
      count(&Connections::made);
    };
    options.on_connection_lost = [count](Client&, const Error&) { count(&Connections::lost); };
  }
  bool WaitFor(int n, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return made >= n; });
  }
};

// Breaks the connection in two ways and checks after each that both subscriptions still deliver,
// although the test never subscribes again. The greeting published from on_connect shows that the
// plain one is already back at that moment.
TEST(Client, SubscriptionsOutliveALostConnection) {
  int port = FreePort();
  int ws_port = FreePort();
  auto server = NewServer(port, ws_port);
  ASSERT_TRUE(server) << server.error().message();
  std::string broker = "mqtt://127.0.0.1:" + std::to_string(port);
  // As the agent's shared client: a clean session that reconnects by itself
  // and has no on_connect of its own to subscribe again.
  auto options = ServiceClientOptions(broker, "shared");
  options.max_reconnect_interval = 1s;
  Inbox plain;
  Inbox ordered;
  // By the time on_connect runs, the subscriptions are back.
  options.on_connect = [](Client& c) { (void)HandleToken(c.Publish("plain/hello", 1, false, "hello"), "hello"); };
  Connections connections;
  connections.Watch(options);
  auto client = Client::New(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(HandleTokenFor((*client)->Connect(), "connect", 10s));
  // Waits for the first on_connect to finish before subscribing. Its greeting is not retained, so
  // it is gone by then and the inboxes start empty; the counts in the loop depend on this.
  ASSERT_TRUE(connections.WaitFor(1));
  ASSERT_TRUE(HandleToken((*client)->Subscribe("plain/+", 1, plain.Handler()), "subscribe"));
  ASSERT_TRUE(HandleToken((*client)->SubscribeOrdered("ordered/#", 2, ordered.Handler()), "subscribe ordered"));

  struct Drop {
    std::string how;
    std::function<void()> drop;
  };
  // Declared outside the lambda so that the newcomer still exists when the shared client takes its
  // ID back.
  std::shared_ptr<Client> intruder;
  const Drop drops[] = {
      {"the broker died and was started again",
       [&] {
         auto children = BrokerChildren();
         ASSERT_EQ(children.size(), 1u);
         ::kill(children[0], SIGKILL);
       }},
      // The broker keeps one client per ID: the newcomer pushes the shared
      // client off, which then comes back and pushes the newcomer off.
      {"another client took its ID", [&] { intruder = Connected(port, "shared"); }},
  };
  // Counting from 1 gives the expected totals. After drop i there have been i + 1 connections; the
  // plain inbox holds 2i - 1 messages with the new greeting and 2i after the publish, and the
  // ordered one holds i. For the second drop that makes 3 connections, then 3 and 4 plain messages
  // and 2 ordered ones.
  for (size_t i = 1; i <= std::size(drops); ++i) {
    const Drop& d = drops[i - 1];
    SCOPED_TRACE(d.how);
    d.drop();
    ASSERT_TRUE(connections.WaitFor(static_cast<int>(i) + 1)) << "no new connection";
    ASSERT_TRUE(plain.WaitFor(2 * i - 1));
    EXPECT_EQ(plain.messages.back().payload, "hello");
    // A new ID for each round, so that the publisher pushes no other client off the broker.
    auto publisher = Connected(port, "publisher-" + std::to_string(i));
    // Sent at QoS 2, the highest, so the QoS of the delivery is limited by the subscription and
    // not by the publisher.
    ASSERT_TRUE(HandleToken(publisher->Publish("plain/x", 2, false, d.how), "publish"));
    ASSERT_TRUE(HandleToken(publisher->Publish("ordered/x/y", 2, false, d.how), "publish"));
    ASSERT_TRUE(plain.WaitFor(2 * i)) << "the plain subscription was lost";
    ASSERT_TRUE(ordered.WaitFor(i)) << "the ordered subscription was lost";
    EXPECT_EQ(plain.messages.back().payload, d.how);
    // Each at the QoS it was subscribed with.
    EXPECT_EQ(plain.messages.back().qos, 1);
    EXPECT_EQ(ordered.messages.back().payload, d.how);
    EXPECT_EQ(ordered.messages.back().qos, 2);
  }
  (*server)->Cleanup();
}

struct BadName {
  std::string name;
  std::string error;
};

// The client must turn bad names down by itself, with an error that tells the reason. One
// connection serves the whole test, and the counts at the end show that it was never lost and made
// again.
TEST(Client, MalformedTopicsAndFiltersAreRefusedWithoutCuttingTheConnection) {
  int port = FreePort();
  auto server = NewServer(port, FreePort());
  ASSERT_TRUE(server) << server.error().message();
  ClientOptions options;
  options.broker = "mqtt://127.0.0.1:" + std::to_string(port);
  options.client_id = "careful";
  Connections connections;
  connections.Watch(options);
  auto made = Client::New(options);
  ASSERT_TRUE(made);
  auto client = *made;
  ASSERT_TRUE(HandleTokenFor(client->Connect(), "connect", 10s));
  Inbox inbox;
  ASSERT_TRUE(HandleToken(client->Subscribe("a/+", 1, inbox.Handler()), "subscribe"));

  using namespace std::string_literals;
  // The `s` suffix matters for the NUL case: a plain literal would be cut at the NUL when turned
  // into a string, leaving the valid topic "a/b".
  const BadName topics[] = {
      {"", "invalid topic: empty"},
      {"stop/swarm/s/+", "invalid topic: has a wildcard (+ or #)"},
      {"a/#", "invalid topic: has a wildcard (+ or #)"},
      {"a/b+c", "invalid topic: has a wildcard (+ or #)"},
      {"a/b\0c"s, "invalid topic: has a NUL character"},
  };
  for (const BadName& t : topics) {
    auto sent = HandleToken(client->Publish(t.name, 1, false, "x"), "publish");
    ASSERT_FALSE(sent) << t.name;
    EXPECT_EQ(sent.error().message(), t.error) << t.name;
  }
  const BadName filters[] = {
      {"", "invalid topic filter: empty"},
      {"a/#/b", "invalid topic filter: # must be the whole last level"},
      {"a#", "invalid topic filter: # must be the whole last level"},
      {"a/b#", "invalid topic filter: # must be the whole last level"},
      {"a+/b", "invalid topic filter: + must be a whole level"},
      {"a/+b", "invalid topic filter: + must be a whole level"},
      {"a/\0"s, "invalid topic filter: has a NUL character"},
  };
  for (const BadName& f : filters) {
    // Both ways of subscribing must apply the same check.
    for (bool ordered : {false, true}) {
      auto token = ordered ? client->SubscribeOrdered(f.name, 1, inbox.Handler())
                           : client->Subscribe(f.name, 1, inbox.Handler());
      auto subscribed = HandleToken(token, "subscribe");
      ASSERT_FALSE(subscribed) << f.name;
      EXPECT_EQ(subscribed.error().message(), f.error) << f.name;
    }
    // The valid "a/+" stands beside the bad filter on purpose: one bad name refuses the whole
    // call, so the existing subscription must not be removed.
    auto unsubscribed = HandleToken(client->Unsubscribe({"a/+", f.name}), "unsubscribe");
    ASSERT_FALSE(unsubscribed) << f.name;
    EXPECT_EQ(unsubscribed.error().message(), f.error) << f.name;
  }
  // What the wildcard rules allow is sent.
  for (std::string filter : {"#", "+", "+/+/#", "/", "a//b", "$SYS/#"}) {
    // These handlers drop what they receive, so the wide filters put nothing into the inbox of the
    // first subscription.
    EXPECT_TRUE(HandleToken(client->Subscribe(filter, 0, [](Messager&, const Message&) {}), "subscribe")) << filter;
  }

  // The connection held throughout, and the refused calls left the first
  // subscription alone.
  ASSERT_TRUE(HandleToken(client->Publish("a/b", 1, false, "still here"), "publish"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.messages[0].payload, "still here");
  EXPECT_TRUE(client->IsConnected());
  // The client reports its connection on its own thread, maybe after the
  // connect call has returned.
  ASSERT_TRUE(connections.WaitFor(1));
  // The callbacks write the counts on the client's own threads, so they are read under the lock.
  std::lock_guard lock(connections.mutex);
  EXPECT_EQ(connections.made, 1);
  EXPECT_EQ(connections.lost, 0);
}

struct PortCase {
  std::string uri;
  uint16_t port;
};

class BrokerPortCases : public ::testing::TestWithParam<PortCase> {};

// A result of 0 means that the address gives no usable port.
TEST_P(BrokerPortCases, NamedOrTheSchemesDefault) { EXPECT_EQ(BrokerPort(GetParam().uri), GetParam().port); }

INSTANTIATE_TEST_SUITE_P(Uris, BrokerPortCases,
                         ::testing::Values(PortCase{"tcp://127.0.0.1:1884", 1884}, PortCase{"tcp://localhost", 1883},
                                           PortCase{"ws://[::1]:9001/mqtt", 9001}, PortCase{"ws://[::1]", 80},
                                           PortCase{"ssl://broker.example:8884", 8884},
                                           PortCase{"mqtts://broker.example", 8883},
                                           PortCase{"tcp://host:99999", 0}, PortCase{"tcp://host:12x", 0},
                                           PortCase{"unix:///run/broker.sock", 0}));

}  // namespace
}  // namespace qanto::broker
