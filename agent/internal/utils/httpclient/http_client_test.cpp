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

// A loopback listener that takes connections into its backlog and never
// answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/create_flow"; }

 private:
  int fd_ = -1;
  int port_ = 0;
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

}  // namespace
}  // namespace qanto::utils::httpclient
