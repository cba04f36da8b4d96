#include "agent/internal/utils/httpclient/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qanto::utils::httpclient {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A listening loopback socket; `port` gets its port.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen";
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback listener that takes connections into its backlog and never
// answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = Listen(port_);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/create_flow"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback server for one request: it reads the request's head, sends
// `answer` and then keeps the connection open until the client closes it.
class OpenAnswerer {
 public:
  explicit OpenAnswerer(std::string answer) {
    fd_ = Listen(port_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string head;
      char buf[4096];
      ssize_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0) {
        head.append(buf, static_cast<size_t>(n));
      }
      if (::write(conn, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())) {
        while (::read(conn, buf, sizeof buf) > 0) {
        }
      }
      ::close(conn);
    });
  }
  ~OpenAnswerer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept that got no connection
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/simple/x/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

HttpRequest Post(const std::string& url) { return {"POST", url, {{"Content-Type", "application/json"}}, "{}"}; }

TEST(HttpClientContextTest, AnEndingContextGivesUpTheRequest) {
  SilentListener silent;
  HttpClient client;

  auto started = Clock::now();
  auto [bounded, cancel_bounded] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto late = client.Do(Post(silent.Url()), bounded);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Post \"" + silent.Url() + "\": context deadline exceeded");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  auto [cancellable, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto canceled = client.Do(Post(silent.Url()), cancellable);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_THAT(canceled.error().message(), HasSubstr("context canceled"));

  // An ended context sends nothing.
  auto refused = client.Do(Post("http://127.0.0.1:1/"), cancellable);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("context canceled"));
  cancel_bounded();
}

TEST(HttpClientContextTest, ARequestThatEndsInTimeIsAnswered) {
  // The refusal of a closed port is an answer of the network, not of the
  // context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto refused = HttpClient().Do(Post("http://127.0.0.1:1/"), ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("connect"));
  EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr("context")));
  cancel();
}

TEST(HttpClientTest, TheAnswerToAHeadHasNoBody) {
  // The answer names a length and the connection stays open: nothing more
  // is to come, and the call must not wait for a body.
  OpenAnswerer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/html\r\n\r\n");
  HttpClient client({.idle_timeout = std::chrono::seconds(10)});
  auto answer = client.Do({"HEAD", server.Url(), {}, std::nullopt});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_FALSE(answer->body_error) << answer->body_error->message();
  EXPECT_EQ(answer->body, "");
  EXPECT_THAT(answer->headers, ::testing::Contains(std::pair<std::string, std::string>("Content-Length", "100")));
}

}  // namespace
}  // namespace qanto::utils::httpclient
