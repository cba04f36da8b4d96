// The listener itself over real loopback connections.

#include "agent/internal/api/server/webservice/webserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qanto::api::server::webservice {
namespace {

using namespace std::chrono_literals;

// Sends `request` to the loopback `port` one byte per write and returns what
// came back within `limit` (the connection is closed by the server after
// one answer, or the wait ends).
std::string ByteByByte(int port, const std::string& request, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : request) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.find("\r\n\r\nok") != std::string::npos) break;
  }
  ::close(fd);
  return answer;
}

// A request whose bytes come in many small pieces leaves the connection
// reporting readiness for bytes already read; the server must still answer
// while its handler runs, every time.
TEST(WebserverTest, ARequestSentInPiecesIsAnsweredWhileItsHandlerRuns) {
  auto server = NewServer({[](Webserver& s) -> Result<void> {
    s.SetAddr("127.0.0.1", 0);
    s.router().Handle("GET", "/slow", [](RequestContext&) {
      std::this_thread::sleep_for(20ms);
      return Response::Text(200, "ok");
    });
    return Ok();
  }});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  (*server)->Start();
  (*server)->WaitRunning();
  const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: piecewise\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 150; ++i) {
    const std::string answer = ByteByByte((*server)->GetPort(), request, 5s);
    ASSERT_NE(answer.find("200"), std::string::npos) << "attempt " << i << " got: " << answer;
  }
  (*server)->Stop();
}

}  // namespace
}  // namespace qanto::api::server::webservice
