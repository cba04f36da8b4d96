/*
 * Tests the proxy over real loopback sockets, with small upstream servers run by the tests on
 * ports the system picks. The proxy keeps its fixed port, so the fixture moves into a network
 * namespace of its own and skips the test where it cannot. FakeUpstream answers from a table and
 * records requests, which shows routing and rewriting. HeldUpstream keeps back part of a raw
 * answer until the client has the beginning, which shows that the proxy streams. The remaining
 * cases cover broken upstreams, a taken port, stopping and a bad address.
 */
#include "agent/internal/installer/package_proxy.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/installer/stand_in_testing.h"

namespace qanto::installer {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

std::string Gzip(const std::string& text) {
  z_stream zs{};
  // The added 16 asks zlib for a gzip wrapper, the format that Gunzip in the proxy expects.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized so that the single deflate call with Z_FINISH can write the whole result; the 32 bytes
  // are spare room.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer from its upper bound down to the bytes really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A loopback upstream answering each path from a table and recording what
// it was asked.
class FakeUpstream {
 public:
  struct Answer {
    unsigned status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  struct Seen {
    std::string target;
    std::map<std::string, std::string> headers;
  };

  // Port 0 lets the system choose a free port. The acceptor already listens when the thread
  // starts, so Address works at once and early connections wait in the queue.
  explicit FakeUpstream(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeUpstream() {
    // Set before the connection below, so that the accept it ends finds the flag and the loop
    // returns.
    stop_ = true;
    tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Returns a copy taken under the lock, so a test can look through it while the upstream goes on
  // serving.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Loop() {
    // Handles one connection at a time and one request on each, then closes it.
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      // A connection that closes without a full request is not recorded.
      if (ec) continue;
      Seen seen{std::string(request.target()), {}};
      for (const auto& f : request) seen.headers[std::string(f.name_string())] = std::string(f.value());
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is written, so a client that has its answer will find the
        // request in the list.
        seen_.push_back(seen);
      }
      Answer answer{404, {}, "not here"};
      // The key is the whole target with its query, so a wrongly rewritten address shows up as a
      // 404.
      if (auto it = answers_.find(seen.target); it != answers_.end()) answer = it->second;
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [k, v] : answer.headers) response.set(k, v);
      response.body() = answer.body;
      // Sets the Content-Length from the body, so the table entries need not name one.
      response.prepare_payload();
      response.keep_alive(false);
      http::write(socket, response, ec);
    }
  }

  std::map<std::string, Answer> answers_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A loopback upstream for one request that sends the first part of its raw
// answer, holds the rest until released (or a long while has passed), then
// sends it and closes.
class HeldUpstream {
 public:
  HeldUpstream(std::string first, std::string rest)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The texts are raw bytes, head included, so a test can send chunked or deliberately short
    // answers.
    thread_ = std::thread([this, first = std::move(first), rest = std::move(rest)] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      asio::write(socket, asio::buffer(first), ec);
      // The time limit turns a proxy that buffers the whole answer into a failed check instead of
      // a test that hangs.
      released_in_time_ = release_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      asio::write(socket, asio::buffer(rest), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~HeldUpstream() {
    // Comes first so that a thread waiting for the release ends without sitting out the 20
    // seconds.
    Release();
    tcp::socket wake(io_);  // ends an accept that never got its request
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void Release() {
    // A promise accepts only one value and throws on a second, and the fetch callback may call
    // this for many pieces.
    if (!released_.exchange(true)) release_.set_value();
  }
  // Whether the rest went out because the client released it, not because
  // the upstream gave up waiting.
  bool ReleasedInTime() {
    // The flag is a plain bool, so the thread is joined before it is read. Call this after the
    // fetch: without a release, the join waits until the time limit.
    if (thread_.joinable()) thread_.join();
    return released_in_time_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  bool released_in_time_ = false;
  std::thread thread_;
};

// One chunk of the HTTP chunked coding, with its size in hexadecimal: "abc" becomes
// "3\r\nabc\r\n". The closing empty chunk is left to the caller.
std::string Chunk(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

const char* kWheelPath = "/packages/ab/cd/numpy-1.0-py3-none-any.whl";

class PackageProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a namespace of its own, port 3003 could already be taken by a proxy running on the
    // same computer.
    if (!testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
  }

  utils::httpclient::HttpResponse Get(const std::string& path, utils::httpclient::HeaderList headers = {}) {
    utils::httpclient::HttpClientOptions options;
    // Otherwise a 301 would be followed and the test could not see it.
    options.follow_redirects = false;
    utils::httpclient::HttpClient client(options);
    auto answer = client.Do({"GET", "http://127.0.0.1:3003" + path, std::move(headers), std::nullopt});
    EXPECT_TRUE(answer) << answer.error().message();
    // After a failed request the test goes on with an empty answer, whose status matches none of
    // the expected ones.
    return answer ? *answer : utils::httpclient::HttpResponse{};
  }
  // Tells a missing header (nullopt) from one that is present but empty, which the
  // Content-Encoding check relies on.
  static std::optional<std::string> Header(const utils::httpclient::HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

TEST_F(PackageProxyTest, RoutesRewriteAndDecode) {
  // The file host's links in index pages name its own scheme and host.
  FakeUpstream files({{kWheelPath, {200, {{"Content-Type", "application/zip"}}, std::string(70000, 'w')}}});
  // The links need the file upstream's real port, so the page can only be built after that
  // upstream has started.
  const std::string page = "<a href=\"" + files.Address() + kWheelPath + "#sha256=00\">numpy</a>\n<a href=\"" +
                           files.Address() + "/packages/ef/numpy-1.1.tar.gz\">numpy</a>\n";
  // The keys are the addresses expected after rewriting: the base path "/pypi" in front, and the
  // base query "tenant=a" ahead of the client's "x=1".
  FakeUpstream index({{"/pypi/simple/numpy/?tenant=a&x=1",
                       {200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/html"}}, Gzip(page)}},
                      {"/pypi/simple/plain/?tenant=a", {200, {{"Content-Type", "text/html"}}, page}},
                      {"/pypi/simple/Numpy?tenant=a", {301, {{"Location", "/simple/numpy/"}}, ""}}});
  // The registry gets the same page with the same file links, which must come through untouched.
  FakeUpstream registry({{"/api/v4/projects/7/packages/pypi/simple/corvane/", {200, {}, page}},
                         {"/api/v4/projects/7/packages/pypi/simple/corvane-extra/", {200, {}, "extra"}}});
  log::LogCapture capture;
  // The index base has no slash at its end and the registry base has one, so both ways of joining
  // paths are used.
  auto stop = NewPackageProxy({.index_address = index.Address() + "/pypi?tenant=a",
                               .files_address = files.Address(),
                               .registry_address = registry.Address() + "/api/v4/projects/7/packages/pypi/"});
  ASSERT_TRUE(stop) << stop.error().message();

  // An index page arrives decoded and rewritten, with its length.
  auto numpy = Get("/simple/numpy/?x=1", {{"Accept-Encoding", "gzip"}, {"X-Forwarded-For", "10.1.1.1"},
                                          {"Forwarded", "for=10.1.1.1"}});
  EXPECT_EQ(numpy.status, 200u);
  // The header is expected to be there with an empty value, not to be missing.
  EXPECT_EQ(Header(numpy, "Content-Encoding"), "");
  EXPECT_EQ(Header(numpy, "Content-Length"), std::to_string(numpy.body.size()));
  EXPECT_THAT(numpy.body, HasSubstr("href=\"http://localhost:3003/packages/ab/cd/numpy-1.0-py3-none-any.whl#sha256=00\""));
  EXPECT_THAT(numpy.body, HasSubstr("href=\"http://localhost:3003/packages/ef/numpy-1.1.tar.gz\""));
  EXPECT_THAT(numpy.body, ::testing::Not(HasSubstr(files.Address())));
  auto asked = index.Requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].headers["Host"], index.Address().substr(7));
  EXPECT_EQ(asked[0].headers.count("X-Forwarded-For"), 0u);
  EXPECT_EQ(asked[0].headers.count("Forwarded"), 0u);
  // The client's wish for gzip reaches the index, unlike the forwarding headers.
  EXPECT_EQ(asked[0].headers["Accept-Encoding"], "gzip");

  // Uncompressed pages are rewritten too; a redirect is passed on as it is.
  auto plain = Get("/simple/plain/");
  EXPECT_THAT(plain.body, HasSubstr("http://localhost:3003/packages/ef/numpy-1.1.tar.gz"));
  EXPECT_EQ(Header(plain, "Content-Length"), std::to_string(plain.body.size()));
  auto moved = Get("/simple/Numpy");
  // The status and Location come from the index itself, because neither the proxy nor Get follows
  // redirects.
  EXPECT_EQ(moved.status, 301u);
  EXPECT_EQ(Header(moved, "Location"), "/simple/numpy/");

  // The second SDK's pages come from the registry's base path, unrewritten;
  // the prefix needs no separator after it.
  auto corvane = Get("/simple/corvane/");
  EXPECT_EQ(corvane.status, 200u);
  EXPECT_EQ(corvane.body, page);
  EXPECT_EQ(Get("/simple/corvane-extra/").body, "extra");

  // Package files come from the file host unchanged.
  auto wheel = Get(kWheelPath);
  EXPECT_EQ(wheel.status, 200u);
  EXPECT_EQ(wheel.body, std::string(70000, 'w'));
  // A single request shows that neither index nor registry pages touched the file host.
  ASSERT_EQ(files.Requests().size(), 1u);
  EXPECT_EQ(files.Requests()[0].target, kWheelPath);

  // The three are numpy, plain and Numpy. The corvane pages are counted apart although their paths
  // also begin with "/simple".
  EXPECT_EQ(capture.Count("Proxying simple request"), 3u);
  EXPECT_EQ(capture.Count("Proxying corvane request"), 2u);
  EXPECT_EQ(capture.Count("Proxying file request"), 1u);
  (*stop)();
}

TEST_F(PackageProxyTest, BrokenUpstreamAnswersAreBadGateways) {
  std::string noise;
  // Pseudo-random bytes hardly compress, so half of the gzip output ends well inside the
  // compressed data.
  for (unsigned i = 0, x = 1; i < 5000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string cut = Gzip(noise);
  cut.resize(cut.size() / 2);
  // The first body is longer than ten bytes, so it fails on its leading bytes and not on its
  // length. The second has a proper header and fails only when the data runs out.
  FakeUpstream index({{"/simple/broken/", {200, {{"Content-Encoding", "gzip"}}, "this is not gzip"}},
                      {"/simple/cut/", {200, {{"Content-Encoding", "gzip"}}, cut}}});
  std::string gone;
  {
    // Once this upstream is destroyed nothing listens on its port, so connecting to it is refused.
    FakeUpstream closed({});
    gone = closed.Address();
  }
  auto stop = NewPackageProxy({.index_address = index.Address(), .files_address = gone, .registry_address = gone});
  ASSERT_TRUE(stop);
  // The first two fail while the index page is decoded, the third before a head has arrived. In
  // none of them has the client been sent anything yet, so a 502 is still possible.
  EXPECT_EQ(Get("/simple/broken/").status, 502u);
  EXPECT_EQ(Get("/simple/cut/").status, 502u);
  EXPECT_EQ(Get("/packages/x.whl").status, 502u);
}

TEST_F(PackageProxyTest, TakenPortIsLoggedAndStopEndsServing) {
  // Only has to parse as an address, since no request is sent on to it.
  std::string unused = "http://127.0.0.1:9";
  log::LogCapture capture;
  auto first = NewPackageProxy({.index_address = unused, .files_address = unused, .registry_address = unused});
  ASSERT_TRUE(first);
  EXPECT_EQ(capture.Count("Error starting PyPI proxy server"), 0u);
  // A second process on the same computer (an agent and the builder).
  auto second = NewPackageProxy({.index_address = unused, .files_address = unused, .registry_address = unused});
  // The taken port does not make the call fail; it shows only in the log.
  ASSERT_TRUE(second);
  auto errors = capture.WithMessage("Error starting PyPI proxy server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].attrs["error"], HasSubstr("already in use"));
  (*second)();

  (*first)();
  utils::httpclient::HttpClient client;
  // With the proxy stopped, nothing accepts on the port and the request itself fails.
  EXPECT_FALSE(client.Do({"GET", "http://127.0.0.1:3003/simple/", {}, std::nullopt}));
}

// What a client of the proxy received from a streamed answer.
struct Streamed {
  unsigned status = 0;
  utils::httpclient::HeaderList headers;
  std::string body;
  // Holds an error when the answer broke off, even though status and part of the body have already
  // arrived.
  Result<void> end;
};

// Fetches through the proxy, releasing the upstream's held rest once the
// first `release_after` bytes of the body have come.
Streamed FetchReleasing(const std::string& method, const std::string& path, HeldUpstream& upstream,
                        size_t release_after) {
  Streamed got;
  utils::httpclient::HttpClient client;
  got.end = client.Stream({method, "http://127.0.0.1:3003" + path, {}, std::nullopt},
                          {.on_head =
                               [&](unsigned status, const utils::httpclient::HeaderList& headers) {
                                 got.status = status;
                                 got.headers = headers;
                                 return true;
                               },
                           .on_body =
                               [&](std::string_view piece) {
                                 got.body += piece;
                                 // Counts the bytes gathered so far, because the pieces need not
                                 // match the upstream's writes.
                                 if (got.body.size() >= release_after) upstream.Release();
                                 return true;
                               }});
  return got;
}

std::string Noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps around, so the same size and seed give the same bytes each time.
  for (auto& c : out) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return out;
}

TEST_F(PackageProxyTest, FilesAndRegistryAnswersStreamAsTheyArrive) {
  // The client has the first part while the upstream still holds the rest:
  // with the upstream's length as it named it, or chunked when it named none.
  const std::string first = Noise(1 << 20, 1);
  // 1 MiB and 3 MiB together make the 4194304 bytes that the first case expects as its length.
  const std::string rest = Noise(3 << 20, 2);
  struct Case {
    const char* path;
    std::string head;
    std::string first_body;
    std::string rest_body;
    const char* content_length;
    const char* transfer_encoding;
  };
  // The first path goes to the file host and names a length; the second goes to the registry and
  // is chunked. Both are relayed without rewriting.
  const Case cases[] = {
      {kWheelPath,
       "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
           std::to_string(first.size() + rest.size()) + "\r\n\r\n",
       first, rest, "4194304", nullptr},
      {"/simple/corvane/corvane-2.0.tar.gz",
       "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       Chunk(first), Chunk(rest) + "0\r\n\r\n", nullptr, "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Ends the first write at a piece boundary, with the first part complete, so the client can
    // receive all of it before the rest is sent.
    HeldUpstream upstream(c.head + c.first_body, c.rest_body);
    auto stop = NewPackageProxy(
        {.index_address = "http://127.0.0.1:9", .files_address = upstream.Address(), .registry_address = upstream.Address()});
    ASSERT_TRUE(stop);
    auto got = FetchReleasing("GET", c.path, upstream, first.size());
    EXPECT_TRUE(got.end) << got.end.error().message();
    // False means the client did not reach first.size() bytes until the time limit had passed, as
    // happens when an answer is held until complete.
    EXPECT_TRUE(upstream.ReleasedInTime()) << "the first bytes came only after the upstream had finished";
    EXPECT_EQ(got.status, 200u);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of binary
    // data.
    EXPECT_TRUE(got.body == first + rest) << "body of " << got.body.size() << " bytes differs";
    // Wrapped only so that the Header helper can search the streamed headers.
    utils::httpclient::HttpResponse as_response{got.status, got.headers, {}, std::nullopt};
    EXPECT_EQ(Header(as_response, "Content-Length"), c.content_length ? std::optional<std::string>(c.content_length)
                                                                      : std::nullopt);
    EXPECT_EQ(Header(as_response, "Transfer-Encoding"),
              c.transfer_encoding ? std::optional<std::string>(c.transfer_encoding) : std::nullopt);
    (*stop)();
  }
}

TEST_F(PackageProxyTest, StreamedFileCutShortCutsTheClientAndHeadKeepsTheLength) {
  // An upstream that ends before the length it named: the client cannot take
  // the file for whole.
  {
    // The head promises 4000 bytes, but the upstream sends 1000 and closes.
    HeldUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + std::string(1000, 'w'), "");
    auto stop = NewPackageProxy(
        {.index_address = "http://127.0.0.1:9", .files_address = upstream.Address(), .registry_address = upstream.Address()});
    ASSERT_TRUE(stop);
    log::LogCapture capture;
    auto got = FetchReleasing("GET", kWheelPath, upstream, 1000);
    // The status is still 200 because the head had gone out before the upstream failed.
    EXPECT_EQ(got.status, 200u);
    // The proxy passed on the length of 4000 and then cut the connection, so the client's own read
    // ends in an error.
    EXPECT_FALSE(got.end);
    EXPECT_EQ(got.body, std::string(1000, 'w'));
    (*stop)();
    // Counted after the stop, which joins the connection threads, so the log line has been written
    // by then.
    EXPECT_EQ(capture.Count("http: proxy error"), 1u);
  }
  // A HEAD answer names the file's length and has no body.
  {
    HeldUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", "");
    auto stop = NewPackageProxy(
        {.index_address = "http://127.0.0.1:9", .files_address = upstream.Address(), .registry_address = upstream.Address()});
    ASSERT_TRUE(stop);
    // Released beforehand, because a HEAD answer brings no body bytes that would trigger it in the
    // fetch.
    upstream.Release();
    auto got = FetchReleasing("HEAD", kWheelPath, upstream, 0);
    EXPECT_TRUE(got.end) << got.end.error().message();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "");
    utils::httpclient::HttpResponse as_response{got.status, got.headers, {}, std::nullopt};
    // The length describes the file a GET would bring, so it is passed on although no body
    // follows.
    EXPECT_EQ(Header(as_response, "Content-Length"), "70000");
    (*stop)();
  }
}

// Needs no fixture: the address fails to parse before the proxy tries to listen.
TEST(PackageProxyAddresses, BadUpstreamAddressIsTheError) {
  // The other two addresses are valid, so the error can only come from the index address.
  auto proxy = NewPackageProxy({.port = 0, .index_address = "::not a url", .files_address = "http://a",
                                .registry_address = "http://b/"});
  EXPECT_FALSE(proxy);
}

}  // namespace
}  // namespace qanto::installer
