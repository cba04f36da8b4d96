// Element links end to end inside one process: an input server and output
// clients on loopback, each with its own element key pair.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "runner/src/cert/base64.h"
#include "runner/src/cert/certgen.h"
#include "runner/src/element_client/client.h"
#include "runner/src/element_client/tls_client.h"
#include "runner/src/element_server/server.h"
#include "runner/src/frame/compression.h"
#include "runner/src/lib/ws_frames.h"

namespace qanto::runner::element_client {
namespace {

using element_server::KeySet;
using element_server::ReceivedFrame;
using element_server::Server;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 12> kSpkiHeader = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// An element's key pair in the forms the agent hands over.
struct ElementKey {
  ElementKey() {
    std::array<std::uint8_t, 32> seed{};
    EXPECT_EQ(RAND_bytes(seed.data(), seed.size()), 1);
    public_key = cert::Ed25519PrivateKey::from_seed(seed).value().public_key();
    std::vector<std::uint8_t> pair(seed.begin(), seed.end());
    pair.insert(pair.end(), public_key.bytes().begin(), public_key.bytes().end());
    std::vector<std::uint8_t> spki(kSpkiHeader.begin(), kSpkiHeader.end());
    spki.insert(spki.end(), public_key.bytes().begin(), public_key.bytes().end());
    public_text = cert::base64_encode(spki);
    server_keys = R"({"Public":")" + public_text + R"(","Private":")" + cert::base64_encode(pair) + R"("})";
  }

  cert::Ed25519PublicKey public_key = cert::Ed25519PublicKey::from_bytes(std::array<std::uint8_t, 32>{1}).value();
  std::string public_text;
  std::string server_keys;  // the ELEMENT_SERVER_KEYS text
};

settings::Settings SettingsOf(const ElementKey& key) {
  settings::Settings s;
  s.element_server_keys = key.server_keys;
  return s;
}

// The deployment's keys as the server reads them; the test sets them.
class Keys {
 public:
  void set(std::optional<KeySet> keys) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
  }
  element_server::KnownKeys reader() {
    return [this] {
      std::lock_guard lock(mu_);
      return keys_;
    };
  }

 private:
  std::mutex mu_;
  std::optional<KeySet> keys_;
};

template <typename F>
bool Eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// An upstream element that sends lossless frames and never reads the
// acknowledgements: with its receive buffer kept small, the server soon
// cannot write them any more.
class DeafSender {
 public:
  DeafSender(std::uint16_t port, const cert::Ed25519PublicKey& server_key) {
    // The writer's last write may meet a closed socket.
    std::signal(SIGPIPE, SIG_IGN);
    std::array<std::uint8_t, 32> seed{};
    EXPECT_EQ(RAND_bytes(seed.data(), seed.size()), 1);
    auto key = cert::Ed25519PrivateKey::from_seed(seed).value();
    public_key = key.public_key();
    auto identity = cert::SelfSignedCertificate::create(std::move(key), kServerName).value();
    tls_ = create_tls_client(server_key, identity).value();

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~DeafSender() {
    ::shutdown(fd_, SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  // The TLS and websocket handshakes; then a thread writes frames, each
  // after `written(i)` has returned true for the one before; it stops at
  // the first false, and `stopped` is then ready.
  bool start(std::function<bool(int)> written) {
    if (!connected_) return false;
    ssl_ = SSL_new(tls_->context().native_handle());
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, std::string(kServerName).c_str());
    if (SSL_connect(ssl_) != 1) return false;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string response;
    char c = 0;
    while (!response.ends_with("\r\n\r\n") && SSL_read(ssl_, &c, 1) == 1) response.push_back(c);
    if (!response.starts_with("HTTP/1.1 101")) return false;
    writer_ = std::thread([this, written = std::move(written)] {
      for (int i = 0;; ++i) {
        frame::MessageFrame f;
        f.message_type = 3;
        // The acknowledgement repeats the ID: long ones fill the server's
        // socket in a few hundred frames.
        f.message_id = "frame-" + std::to_string(i) + std::string(8000, '-');
        f.frame_data = "{}";
        f.slot = "image";
        f.data = std::move(*frame::data_for_send(3, "text/plain", Bytes("c"), {}).value());
        frame::Bytes bytes = frame::encode(f);
        const std::uint32_t mask = ws::next_mask_key();
        ws::apply_mask(bytes, mask);
        const ws::Header header = ws::make_header(ws::Opcode::kBinary, bytes.size(), mask);
        bytes.insert(bytes.begin(), header.view().begin(), header.view().end());
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0 || !written(i)) break;
      }
      stop_.set_value();
    });
    return true;
  }

  cert::Ed25519PublicKey public_key = cert::Ed25519PublicKey::from_bytes(std::array<std::uint8_t, 32>{1}).value();
  std::future<void> stopped() { return stop_.get_future(); }

 private:
  std::shared_ptr<ClientTlsConfig> tls_;
  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
  std::promise<void> stop_;
  std::thread writer_;
};

class LinkTest : public testing::Test {
 protected:
  // A receiving element "down" listening on a free loopback port.
  std::unique_ptr<Server> StartServer(bool lossless, Server::Options options = {}) {
    auto server = std::make_unique<Server>(SettingsOf(down_key_), keys_.reader(), options);
    auto endpoint = server->start("127.0.0.1:0", lossless);
    EXPECT_TRUE(endpoint) << endpoint.error().message();
    if (endpoint) port_ = endpoint->port();
    return server;
  }

  // A sending element "up" whose settings point "down" at the server and
  // pin `pinned` (the server's key unless told otherwise).
  std::unique_ptr<Client> MakeClient(bool lossless, std::optional<std::string> pinned = std::nullopt,
                                     Client::Options options = {}) {
    options.retry_delay = 20ms;
    std::string pin = pinned.value_or(down_key_.public_text);
    auto fresh = [this, pin]() -> Result<settings::Settings> {
      settings::Settings s = SettingsOf(up_key_);
      s.host_by_key = {{"down", "ws://127.0.0.1:" + std::to_string(port_) + "/"}, {"type", "begin"}};
      s.pubkey_by_key = {{"down", pin}, {"type", "begin"}};
      return s;
    };
    return std::make_unique<Client>(lossless, SettingsOf(up_key_), fresh, options);
  }

  static Result<void> SendText(Client& client, std::string_view content, std::int32_t type = 3) {
    frame::FrameData data;
    data.frame_id = std::string(content);
    auto bytes = Bytes(content);
    return client.send(type, data, "route", "text/plain", bytes, Bytes("second"));
  }

  static ReceivedFrame Next(Server& server) {
    auto frame = server.wait_for_frame(10s);
    EXPECT_TRUE(frame.has_value()) << "no frame came";
    if (!frame) return {};
    EXPECT_TRUE(*frame) << frame->error().message();
    if (!*frame) return {};
    return std::move(**frame);
  }

  ElementKey down_key_;
  ElementKey up_key_;
  Keys keys_;
  std::uint16_t port_ = 0;
};

TEST_F(LinkTest, LosslessFramesArriveInOrderWithTheirContents) {
  keys_.set(KeySet{up_key_.public_key, down_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));

  // More frames than the queue holds: the sender is paced by the reader.
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      if (!SendText(*client, "frame " + std::to_string(i))) return false;
    }
    return true;
  });
  for (int i = 0; i < 100; ++i) {
    ReceivedFrame f = Next(*server);
    ASSERT_EQ(std::string(f.content.begin(), f.content.end()), "frame " + std::to_string(i));
    EXPECT_EQ(std::string(f.content2.begin(), f.content2.end()), "second");
    EXPECT_EQ(f.slot, "image");
    EXPECT_EQ(f.content_type, "text/plain");
    EXPECT_FALSE(f.no_ack);
    EXPECT_THAT(f.frame_data, HasSubstr("\"frame_id\":\"frame " + std::to_string(i) + "\""));
  }
  EXPECT_TRUE(sender.get());
}

// The element gives each frame back once it is done with it, and the
// frames after it are decoded into its buffers: long and short texts and
// contents, with and without a data part, come out as they were sent.
TEST_F(LinkTest, FramesDecodedIntoGivenBackFramesKeepNothingOfThem) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  struct Sent {
    std::int32_t type;
    std::string id;
    std::string content_type;
    std::size_t content;
  };
  const std::vector<Sent> sends = {{3, std::string(300, 'a'), "image/raw", 5000}, {3, "b", "t", 3},
                                   {1, std::string(40, 'c'), "unsent", 10},       {3, "d", "", 0},
                                   {3, std::string(20, 'e'), "text/plain", 70},   {1, "f", "", 0}};
  for (int round = 0; round < 3; ++round) {
    for (const Sent& sent : sends) {
      frame::FrameData data;
      data.frame_id = sent.id;
      const std::vector<std::uint8_t> content(sent.content, static_cast<std::uint8_t>('0' + round));
      ASSERT_TRUE(client->send(sent.type, data, "route", sent.content_type, content, Bytes("2")));
      auto f = server->wait_for_frame();
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->frame_data, data.to_string());
      if (sent.type == 1) {
        EXPECT_TRUE(f->content.empty() && f->content2.empty() && f->content_type.empty());
      } else {
        EXPECT_TRUE(f->content == content) << sent.id.size() << " round " << round;
        EXPECT_EQ(std::string(f->content2.begin(), f->content2.end()), "2");
        EXPECT_EQ(f->content_type, sent.content_type);
      }
      EXPECT_EQ(f->slot, "image");
      server->recycle(std::move(*f));
    }
  }
}

// A large content goes in a buffer of its own, masked before the length of
// what precedes it in the message is known: it arrives whole for parts
// before it of every length modulo the key's four bytes, for a content that
// compresses to a few bytes, for one that hardly compresses and for one
// that does not at all, which is made piece by piece as it is written.
TEST_F(LinkTest, LargeContentsArriveWholeAfterPartsOfAnyLength) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  const std::vector<std::uint8_t> noisy = [] {
    std::vector<std::uint8_t> bytes((std::size_t{1} << 20) + 5);
    std::mt19937 rng(11);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
  }();
  const std::vector<std::uint8_t> flat(std::size_t{3} << 20, 9);
  const std::vector<std::uint8_t> random = [] {
    std::vector<std::uint8_t> bytes((std::size_t{2} << 20) + 3);
    std::mt19937 rng(12);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
  }();
  for (const auto* content : {&noisy, &flat, &random}) {
    for (int extra = 0; extra < 4; ++extra) {
      frame::FrameData data;
      data.frame_id = std::string(1 + extra, 'f');
      ASSERT_TRUE(client->send(3, data, "route", "image/raw", *content, Bytes("after")));
      ReceivedFrame f = Next(*server);
      EXPECT_TRUE(f.content == *content) << content->size() << " bytes after " << extra;
      EXPECT_EQ(std::string(f.content2.begin(), f.content2.end()), "after");
      EXPECT_THAT(f.frame_data, HasSubstr("\"frame_id\":\"" + data.frame_id + "\""));
      EXPECT_EQ(f.slot, "image");
    }
  }
}

// A frame that a receiver would refuse, dropping the link that brought it,
// is refused by the send itself; the frames after it go as usual.
TEST_F(LinkTest, AFrameTooLargeForTheReceiverIsRefusedAndTheLinkStays) {
  keys_.set(KeySet{up_key_.public_key});
  // Random bytes that encode to more than a frame may hold.
  std::vector<std::uint8_t> noisy(frame::kMaxFrameSize + 1);
  std::mt19937_64 rng(5);
  for (std::size_t i = 0; i + 8 <= noisy.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(noisy.data() + i, &v, 8);
  }
  // More than a receiver unpacks, in pages never touched: it is refused
  // before it is read.
  const std::size_t huge = frame::kDefaultMaxContentSize + 1;
  void* zeros = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const std::span<const std::uint8_t> untouched(static_cast<const std::uint8_t*>(zeros), huge);
  for (const bool lossless : {true, false}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    auto server = StartServer(lossless);
    auto client = MakeClient(lossless);
    ASSERT_TRUE(client->start({{"down", "image"}}));
    frame::FrameData data;
    auto too_large = client->send(3, data, "route", "image/raw", noisy, {});
    ASSERT_FALSE(too_large);
    EXPECT_THAT(too_large.error().message(), HasSubstr("a receiver takes at most 100663296"));
    auto too_long = client->send(3, data, "route", "image/raw", Bytes("first"), untouched);
    ASSERT_FALSE(too_long);
    EXPECT_THAT(too_long.error().message(), HasSubstr("a receiver takes at most 268435456"));
    ASSERT_TRUE(SendText(*client, "after"));
    ReceivedFrame f = Next(*server);
    EXPECT_EQ(std::string(f.content.begin(), f.content.end()), "after");
  }
  ::munmap(zeros, huge);
}

TEST_F(LinkTest, LosslessBackPressureHoldsTheTwentyFirstAcknowledgement) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendText(*client, std::to_string(i)));
  EXPECT_EQ(server->queued(), 20u);

  auto blocked = std::async(std::launch::async, [&] { return SendText(*client, "20").has_value(); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  EXPECT_THAT(Next(*server).frame_data, HasSubstr("\"frame_id\":\"0\""));
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(server->queued(), 20u);
}

// A lossless client's sends do their link work themselves; two threads that
// send at once must each get back once their own frame is acknowledged,
// whichever of them read the acknowledgement.
TEST_F(LinkTest, LosslessSendsFromTwoThreadsAllComplete) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  auto sends = [&](std::string name) {
    for (int i = 0; i < 50; ++i) {
      if (!SendText(*client, name + std::to_string(i))) return false;
    }
    return true;
  };
  auto first = std::async(std::launch::async, sends, "a");
  auto second = std::async(std::launch::async, sends, "b");
  std::multiset<char> senders;
  for (int i = 0; i < 100; ++i) senders.insert(static_cast<char>(Next(*server).content.at(0)));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(senders.count('a'), 50u);
  EXPECT_EQ(senders.count('b'), 50u);
}

TEST_F(LinkTest, ALosslessSendWaitingForItsAcknowledgementEndsWhenTheReceiverGoes) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendText(*client, std::to_string(i)));
  auto blocked = std::async(std::launch::async, [&] { return SendText(*client, "20"); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  server.reset();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  // The lost link takes no more frames and holds nobody.
  EXPECT_TRUE(SendText(*client, "21"));
}

// A send whose content is made from the caller's bytes as it is written
// ends when the receiver goes while the socket holds back the writing;
// the bytes are freed at once, and the link takes no more.
TEST_F(LinkTest, ALosslessSendOfARandomContentEndsWhenTheReceiverGoesMidWrite) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  // With its queue full the server reads no further than the next frame.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendText(*client, std::to_string(i)));
  auto large = std::make_unique<std::vector<std::uint8_t>>(std::size_t{24} << 20);
  std::mt19937 rng(13);
  std::generate(large->begin(), large->end(), [&] { return static_cast<std::uint8_t>(rng()); });
  auto writing = std::async(std::launch::async, [&] {
    return client->send(3, frame::FrameData{}, "route", "application/octet-stream", *large, {}).has_value();
  });
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  server.reset();
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  large.reset();
  // The lost link takes no more frames and holds nobody.
  EXPECT_TRUE(SendText(*client, "21"));
}

// A send to two receivers waits for both, whatever state its copy to one
// of them is in when that receiver goes: still being written, or queued
// behind another copy.
TEST_F(LinkTest, ASendOutlivesTheLossOfOneOfItsLinks) {
  keys_.set(KeySet{up_key_.public_key});
  auto held = StartServer(true);
  const std::uint16_t held_port = port_;
  auto lost = StartServer(true);
  const std::uint16_t lost_port = port_;
  auto fresh = [&]() -> Result<settings::Settings> {
    settings::Settings s = SettingsOf(up_key_);
    s.host_by_key = {{"held", "ws://127.0.0.1:" + std::to_string(held_port) + "/"},
                     {"lost", "ws://127.0.0.1:" + std::to_string(lost_port) + "/"},
                     {"type", "begin"}};
    s.pubkey_by_key = {{"held", down_key_.public_text}, {"lost", down_key_.public_text}, {"type", "begin"}};
    return s;
  };
  Client::Options options;
  options.retry_delay = 20ms;
  Client client(true, SettingsOf(up_key_), fresh, options);
  ASSERT_TRUE(client.start({{"held", "image"}, {"lost", "image"}}));
  // With both queues full, neither server reads past the next frame.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendText(client, std::to_string(i)));
  auto next = std::async(std::launch::async, [&] { return SendText(client, "20").has_value(); });
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
  // More than the sockets take: still being written when the receiver goes.
  std::vector<std::uint8_t> large(16 << 20);
  std::mt19937 random(7);
  std::generate(large.begin(), large.end(), [&] { return static_cast<std::uint8_t>(random()); });
  auto writing = std::async(std::launch::async, [&] {
    return client.send(3, frame::FrameData{}, "route", "application/octet-stream", large, {}).has_value();
  });
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  auto queued = std::async(std::launch::async, [&] { return SendText(client, "22").has_value(); });
  EXPECT_EQ(queued.wait_for(300ms), std::future_status::timeout);

  lost.reset();
  // Room for two more: the held server acknowledges "20" and the next frame
  // it reads, and then waits for room again. The small send may only be
  // done by then if it overtook the large one (it is sent from a thread of
  // its own).
  Next(*held);
  Next(*held);
  const bool early = queued.wait_for(500ms) == std::future_status::ready;
  std::vector<std::string> order;
  for (int i = 2; i < 23; ++i) {
    ReceivedFrame f = Next(*held);
    order.push_back(f.content.size() > 1000 ? "large" : std::string(f.content.begin(), f.content.end()));
  }
  if (early) {
    EXPECT_EQ(std::find(order.begin(), order.end(), "22") - order.begin(), 19)
        << "the small send came back before the held server had its copy";
  }
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_TRUE(writing.get());
  EXPECT_TRUE(queued.get());
}

// A frame whose acknowledgement the socket cannot take, because the sender
// reads nothing, still reaches an element that is waiting for it. Each frame
// is sent once the element has the one before, so the element is always
// asleep in its wait when the next one comes.
TEST_F(LinkTest, AFrameWhoseAcknowledgementCannotBeWrittenStillReachesTheElement) {
  auto server = StartServer(true);
  DeafSender sender(port_, down_key_.public_key);
  keys_.set(KeySet{sender.public_key});
  std::mutex mu;
  std::condition_variable cv;
  int taken = 0;
  bool done = false;
  std::thread element([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (done) return;
      }
      // Long enough that a frame left unseen in the queue would still be
      // there when the sender gives up.
      auto f = server->wait_for_frame(2s);
      if (!f || !*f) continue;
      server->recycle(std::move(**f));
      {
        std::lock_guard lock(mu);
        ++taken;
      }
      cv.notify_all();
    }
  });
  auto stopped = sender.stopped();
  ASSERT_TRUE(sender.start([&](int i) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 500ms, [&] { return taken > i; });
  }));
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  // The sender waits for a frame the server has not read: the one before it
  // went to the element although its acknowledgement could not.
  EXPECT_EQ(server->queued(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_GT(taken, 0);
    done = true;
  }
  element.join();
}

TEST_F(LinkTest, LossySendsCarryNoAckAndAFullQueueDropsTheRest) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(false);
  auto client = MakeClient(false);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(SendText(*client, std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return server->queued() + server->dropped() == 25; }));
  EXPECT_EQ(server->queued(), 20u);
  EXPECT_EQ(server->dropped(), 5u);
  for (int i = 0; i < 20; ++i) {
    ReceivedFrame f = Next(*server);
    EXPECT_TRUE(f.no_ack);
    EXPECT_EQ(std::string(f.content.begin(), f.content.end()), std::to_string(i));
  }
  EXPECT_FALSE(server->wait_for_frame(100ms).has_value());
}

// The link falls behind at once: the receiver reads nothing until it knows
// the deployment's keys. Of 200 numbered frames the oldest are dropped;
// once the sends are over the link holds the newest frames, as many as its
// bound allows and no more (the frame before them is gone).
TEST_F(LinkTest, ALossyLinkThatIsBehindDropsItsOldestFrames) {
  constexpr int kFrames = 200;
  constexpr std::size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    std::size_t max_backlog;
    std::size_t max_backlog_bytes;
    std::size_t kept;  // the newest frames the bound lets the link hold
  };
  for (const Case& c : {Case{"count", 8, std::size_t{64} << 20, 8},
                        Case{"bytes", 32, 4 * kSize + kSize / 2, 4}}) {
    SCOPED_TRACE(c.name);
    keys_.set(std::nullopt);
    auto server = StartServer(true);
    Client::Options options;
    options.max_backlog = c.max_backlog;
    options.max_backlog_bytes = c.max_backlog_bytes;
    auto client = MakeClient(false, std::nullopt, options);
    ASSERT_TRUE(client->start({{"down", "image"}}));
    std::vector<std::uint8_t> content(kSize);
    ASSERT_EQ(RAND_bytes(content.data(), static_cast<int>(content.size())), 1);
    frame::FrameData data;
    for (int i = 0; i < kFrames; ++i) {
      std::memcpy(content.data(), &i, sizeof i);
      ASSERT_TRUE(client->send(3, data, "", "", content, {}));
    }
    keys_.set(KeySet{up_key_.public_key});

    std::vector<int> received;
    while (received.empty() || received.back() != kFrames - 1) {
      ReceivedFrame f = Next(*server);
      ASSERT_EQ(f.content.size(), kSize);
      int i = 0;
      std::memcpy(&i, f.content.data(), sizeof i);
      if (!received.empty()) {
        ASSERT_GT(i, received.back()) << "frames out of order";
      }
      received.push_back(i);
    }
    const int kept = static_cast<int>(c.kept);
    ASSERT_GT(received.size(), c.kept);
    std::vector<int> newest(received.end() - kept, received.end());
    std::vector<int> expected(kept);
    std::iota(expected.begin(), expected.end(), kFrames - kept);
    EXPECT_EQ(newest, expected);
    EXPECT_NE(received[received.size() - c.kept - 1], kFrames - kept - 1) << "the link held more than its bound";
    EXPECT_EQ(client->dropped(), kFrames - received.size());
    EXPECT_FALSE(server->wait_for_frame(100ms).has_value());
  }
}

TEST_F(LinkTest, ALossySenderThatEndsAfterTheCloseFrameLosesNothing) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(false);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(SendText(*client, std::to_string(i)));
  ASSERT_TRUE(client->send_close());
  client.reset();
  for (int i = 0; i < 10; ++i) {
    ReceivedFrame f = Next(*server);
    EXPECT_EQ(std::string(f.content.begin(), f.content.end()), std::to_string(i));
  }
  EXPECT_EQ(Next(*server).message_type, frame::kMessageTypeClose);
}

// Small lossy sends are compressed on the client's own thread, large ones
// on the sending thread once the small ones before them are out: a link
// still carries them in the order they were sent.
TEST_F(LinkTest, SmallAndLargeLossySendsKeepTheirOrder) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(false);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  frame::FrameData data;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 40; ++i) sizes.push_back(i % 10 == 9 ? (std::size_t{3} << 20) + i : 100 + i);
  std::thread reader([&] {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ReceivedFrame f = Next(*server);
      EXPECT_EQ(f.content.size(), sizes[i]) << "frame " << i;
      if (f.content.size() != sizes[i]) return;
      EXPECT_EQ(f.content.front(), static_cast<std::uint8_t>(i));
    }
  });
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> content(sizes[i], static_cast<std::uint8_t>(i));
    ASSERT_TRUE(client->send(3, data, "", "", content, {}));
  }
  ASSERT_TRUE(client->send_close());
  reader.join();
  EXPECT_EQ(Next(*server).message_type, frame::kMessageTypeClose);
  EXPECT_EQ(client->dropped(), 0u);
}

// Many small lossy sends, prepared in groups on two threads: whatever is
// dropped on the way, what arrives keeps the order it was sent in, and no
// frame is left in the queue without its wake-up.
TEST_F(LinkTest, ManySmallLossySendsArriveInTheirOrder) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(false);
  auto client = MakeClient(false);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  frame::FrameData data;
  constexpr std::uint32_t kSends = 5000;
  std::vector<std::uint32_t> got;
  std::size_t closes = 0;
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    // Even the close frame may be dropped: the reader ends once the sender
    // is done and nothing more comes.
    for (;;) {
      auto frame = server->wait_for_frame(500ms);
      if (!frame) {
        if (sent) return;
        continue;
      }
      ASSERT_TRUE(*frame) << frame->error().message();
      if ((*frame)->message_type == frame::kMessageTypeClose) {
        ++closes;
        continue;
      }
      ASSERT_EQ((*frame)->content.size(), 200u);
      std::uint32_t n = 0;
      std::memcpy(&n, (*frame)->content.data(), sizeof n);
      got.push_back(n);
    }
  });
  std::vector<std::uint8_t> content(200, 7);
  for (std::uint32_t i = 0; i < kSends; ++i) {
    std::memcpy(content.data(), &i, sizeof i);
    ASSERT_TRUE(client->send(3, data, "", "", content, {}));
  }
  ASSERT_TRUE(client->send_close());
  sent = true;
  reader.join();
  EXPECT_EQ(server->queued(), 0u);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.size() + closes + client->dropped() + server->dropped(), kSends + 1);
}

TEST_F(LinkTest, ALosslessSenderIsHeldBackNotDroppedByALossyReceiver) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(false);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendText(*client, std::to_string(i)));
  auto blocked = std::async(std::launch::async, [&] { return SendText(*client, "20").has_value(); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  for (int i = 0; i < 21; ++i) {
    ReceivedFrame f = Next(*server);
    EXPECT_EQ(std::string(f.content.begin(), f.content.end()), std::to_string(i));
  }
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(server->dropped(), 0u);
}

TEST_F(LinkTest, EveryLinkGetsEveryFrameWithItsOwnMessageIdAndSlot) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "left"}, {"down", "right"}}));
  EXPECT_EQ(client->link_count(), 2u);
  ASSERT_TRUE(SendText(*client, "one", 1));
  ASSERT_TRUE(client->send_close());

  std::set<std::string> ids;
  std::multiset<std::string> slots;
  for (int i = 0; i < 2; ++i) {
    ReceivedFrame f = Next(*server);
    // Type 1 carries no data part, whatever contents were given.
    EXPECT_EQ(f.message_type, 1);
    EXPECT_TRUE(f.content.empty());
    EXPECT_EQ(f.content_type, "");
    ids.insert(f.message_id);
    slots.insert(f.slot);
  }
  for (int i = 0; i < 2; ++i) {
    ReceivedFrame f = Next(*server);
    EXPECT_EQ(f.message_type, 2);
    EXPECT_EQ(f.route, "close_element");
    EXPECT_EQ(f.frame_data, frame::FrameData{}.to_string());
    EXPECT_TRUE(f.content.empty());
    ids.insert(f.message_id);
    slots.insert(f.slot);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(slots, (std::multiset<std::string>{"left", "left", "right", "right"}));
  for (const auto& id : ids) EXPECT_EQ(id.size(), 36u) << id;
}

TEST_F(LinkTest, AServerWithAnotherKeyFailsAtOnce) {
  keys_.set(KeySet{up_key_.public_key});
  auto server = StartServer(true);
  ElementKey other;
  auto client = MakeClient(true, other.public_text);
  auto started = client->start({{"down", "image"}});
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr("invalid certificate: " + down_key_.public_key.to_base64() +
                        " is not the expected server public key"));
  EXPECT_EQ(client->link_count(), 0u);
}

TEST_F(LinkTest, AClientWhoseKeyIsNotTheDeploymentsIsRefused) {
  ElementKey other;
  keys_.set(KeySet{other.public_key, down_key_.public_key});
  auto server = StartServer(true);
  Client::Options options;
  options.attempts = 2;
  auto client = MakeClient(true, std::nullopt, options);
  auto started = client->start({{"down", "image"}});
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("Failed to connect after 2 attempts"));
  EXPECT_FALSE(server->wait_for_frame(100ms).has_value());
}

TEST_F(LinkTest, FramesWaitForTheDeploymentsKeys) {
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  auto sent = std::async(std::launch::async, [&] { return SendText(*client, "early").has_value(); });
  EXPECT_FALSE(server->wait_for_frame(200ms).has_value());
  keys_.set(KeySet{up_key_.public_key});
  ReceivedFrame f = Next(*server);
  EXPECT_EQ(std::string(f.content.begin(), f.content.end()), "early");
  EXPECT_TRUE(sent.get());
}

// The key wait runs from the client's first frame, not from its connection.
TEST_F(LinkTest, TheKeyWaitStartsWithTheFirstFrame) {
  Server::Options options;
  options.key_wait = 100ms;
  auto server = StartServer(true, options);
  auto idle = MakeClient(true);
  ASSERT_TRUE(idle->start({{"down", "image"}}));
  std::this_thread::sleep_for(300ms);
  auto early = MakeClient(true);
  ASSERT_TRUE(early->start({{"down", "image"}}));
  auto sent = std::async(std::launch::async, [&] { return SendText(*early, "early").has_value(); });
  // Refused once the wait has passed: the link is dropped, the send released.
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.get());

  keys_.set(KeySet{up_key_.public_key});
  ASSERT_TRUE(SendText(*idle, "idle"));
  ReceivedFrame f = Next(*server);
  EXPECT_EQ(std::string(f.content.begin(), f.content.end()), "idle");
  EXPECT_FALSE(server->wait_for_frame(100ms).has_value());
}

TEST_F(LinkTest, KeysThatLeaveTheSenderOutCloseItsLink) {
  auto server = StartServer(true);
  auto client = MakeClient(true);
  ASSERT_TRUE(client->start({{"down", "image"}}));
  auto sent = std::async(std::launch::async, [&] { return SendText(*client, "early").has_value(); });
  EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout);
  ElementKey other;
  keys_.set(KeySet{other.public_key});
  // The refused link is closed; the waiting send is released.
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_FALSE(server->wait_for_frame(100ms).has_value());
}

TEST_F(LinkTest, ARefusedConnectionIsTriedAgain) {
  keys_.set(KeySet{up_key_.public_key});
  // A free port with nothing listening yet.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
  }
  auto client = MakeClient(true);
  auto started = std::async(std::launch::async, [&] { return client->start({{"down", "image"}}); });
  auto server = std::make_unique<Server>(SettingsOf(down_key_), keys_.reader(), Server::Options{});
  ASSERT_TRUE(server->start("127.0.0.1:" + std::to_string(port_), true));
  auto result = started.get();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(SendText(*client, "late"));
  EXPECT_EQ(Next(*server).slot, "image");
}

TEST_F(LinkTest, StartFailsWithTheReason) {
  auto server = StartServer(true);
  auto second = std::make_unique<Server>(SettingsOf(down_key_), keys_.reader(), Server::Options{});
  auto taken = second->start("127.0.0.1:" + std::to_string(port_), true);
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), HasSubstr("cannot listen on"));
  EXPECT_FALSE(second->start("127.0.0.1", true));

  settings::Settings no_private;
  no_private.element_server_keys = R"({"Public":"x"})";
  EXPECT_THAT(Server(no_private, keys_.reader(), {}).start("127.0.0.1:0", true).error().message(),
              HasSubstr("\"Private\""));
  settings::Settings bad_private;
  bad_private.element_server_keys = R"({"Private":"not base64!"})";
  EXPECT_FALSE(Server(bad_private, keys_.reader(), {}).start("127.0.0.1:0", true));
}

TEST_F(LinkTest, StartNeedsTheAddressAndKeyOfEveryElement) {
  auto client = MakeClient(true);
  EXPECT_THAT(client->start({{"nobody", "image"}}).error().message(), HasSubstr("no address for element nobody"));
  auto bad_pin = MakeClient(true, "bm90IGEga2V5");
  EXPECT_THAT(bad_pin->start({{"down", "image"}}).error().message(), HasSubstr("invalid public key text"));
  // Without links, sends return at once.
  EXPECT_TRUE(SendText(*client, "nowhere"));
}

struct HostAndPortCase {
  std::string address;
  std::optional<std::string> expected;
};

class ExtractHostAndPortTest : public testing::TestWithParam<HostAndPortCase> {};

TEST_P(ExtractHostAndPortTest, TakesWhatFollowsTheScheme) {
  EXPECT_EQ(extract_host_and_port(GetParam().address), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ExtractHostAndPortTest,
                         testing::Values(HostAndPortCase{"ws://10.1.0.7:20106/", "10.1.0.7:20106"},
                                         HostAndPortCase{"wss://10.1.0.7:20106", "10.1.0.7:20106"},
                                         HostAndPortCase{"ws://[::1]:20106/a/b", "[::1]:20106"},
                                         HostAndPortCase{"http://10.1.0.7:20106/", std::nullopt},
                                         HostAndPortCase{"10.1.0.7:20106", std::nullopt}));

}  // namespace
}  // namespace qanto::runner::element_client
