// A family of typed operations served to many clients at once over real
// loopback connections. Under ThreadSanitizer (preset tsan) it shows that
// nothing the workers share is written while they serve: the schemas are
// resolved at registration and the API is sealed when the listener starts.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/server/webservice/options.h"
#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::server::webservice {
namespace {

struct Part {
  std::string name;
  // The initializer does not make the member optional in JSON: the test posts a main part without
  // "size" and expects 422.
  std::int64_t size = 0;
};
QANTO_JSON_RECORD(Part, (), (name, "name"), (size, "size"))

struct Assembly {
  std::string id;
  Part main;
  std::vector<Part> spares;
  std::optional<std::string> note;
  std::map<std::string, std::int64_t> counts;
};
// Members marked kOmitEmpty may be left out of a request; the assembly posted below has neither
// note nor counts and is still answered 201.
QANTO_JSON_RECORD(Assembly, (), (id, "id"), (main, "main"), (spares, "spares"), (note, "note", kOmitEmpty),
                  (counts, "counts", kOmitEmpty))

struct GetInput {
  Path<std::string> id;
  // The minimum turns ?size=-1 into a 422, which one of the cases relies on.
  Query<std::int64_t> size{{.minimum = 0}, 1};
};
BOOST_DESCRIBE_STRUCT(GetInput, (), (id, size))

struct PutInput {
  Path<std::string> id;
  Body<Part> body;
};
BOOST_DESCRIBE_STRUCT(PutInput, (), (id, body))

const Operation kGet{.method = "GET", .path = "/assemblies/{id}", .operation_id = "getAssembly"};
// The status declared here is what a successful reply carries. The PUT below declares none and is
// expected to give 204 for its empty reply.
const Operation kCreate{.method = "POST", .path = "/assemblies", .default_status = 201,
                        .operation_id = "createAssembly"};
const Operation kPut{.method = "PUT", .path = "/assemblies/{id}/main", .operation_id = "putMain"};
const Operation kList{.method = "GET", .path = "/parts", .operation_id = "listParts"};
const Operation kRaw{.method = "GET", .path = "/raw", .operation_id = "raw"};
const Operation kRefuse{.method = "GET", .path = "/refuse", .operation_id = "refuse"};

// Called once while the server is being set up and a second time after it has started, where
// registration has to throw. The handlers capture nothing and use only their arguments, so they
// add no shared state of their own to what the sanitizer watches.
void AssemblyRouter(Api& api) {
  Group group(api, "assembly");
  group.Register(kGet, [](RequestContext&, const GetInput& in) -> Reply<Assembly> {
    return Assembly{*in.id, Part{"main", *in.size}, {Part{"a", 1}}, "n", {{"x", 1}}};
  });
  // Returns the parsed body unchanged, so the test can compare what was read and written with what
  // it sent.
  group.Register(kCreate, [](RequestContext&, const Body<Assembly>& in) -> Reply<Assembly> { return *in; });
  group.Register(kPut, [](RequestContext&, const PutInput& in) -> Reply<NoContent> { return NoContent{}; });
  group.Register(kList, [](RequestContext&, const NoInput&) -> Reply<std::vector<Part>> {
    return std::vector<Part>{{"a", 1}, {"b", 2}};
  });
  group.Register(kRaw, [](RequestContext&, const NoInput&) -> Reply<RawBody> {
    return RawBody{"application/octet-stream", "bytes"};
  });
  group.Register(kRefuse, [](RequestContext&, const NoInput&) -> Reply<NoContent> {
    // A Problem returned in place of a value becomes the answer, here with status 409.
    return Problem(409, "already there");
  });
}

// One keep-alive connection to the loopback port, one request at a time.
class Client {
 public:
  // A failed connect is only remembered. Each Call then returns status 0, which matches no
  // expected status and so shows up as a test failure.
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }

  // The status and body of the answer; status 0 when the exchange failed.
  std::pair<int, std::string> Call(const std::string& method, const std::string& target, const std::string& body = "") {
    if (!connected_) return {0, ""};
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL keeps a connection closed by the server from killing the test process with
    // SIGPIPE. A partial send counts as a failure, with no retry.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return {0, ""};
    }
    std::size_t head_end;
    // Earlier reads may already have brought this head into pending_, so the buffer is searched
    // before the socket is read.
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return {0, ""};
    }
    const std::string head = pending_.substr(0, head_end);
    std::size_t length = 0;
    // 16 is the length of "Content-Length: ". An answer without that header, such as a 204, is
    // taken to have no body.
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    // The 4 is the blank line ending the head: with the head ending at 100 and a length of 20, the
    // loop waits for 124 bytes.
    while (pending_.size() < head_end + 4 + length) {
      if (!Receive()) return {0, ""};
    }
    std::string answer = pending_.substr(head_end + 4, length);
    // Removes this answer only; bytes beyond it belong to the next one on the connection.
    pending_.erase(0, head_end + 4 + length);
    // The status digits follow "HTTP/1.1 ", which is 9 characters long.
    return {std::stoi(head.substr(9, 3)), answer};
  }

 private:
  // Appends one chunk of whatever size arrives, so callers loop until they have enough. A closed
  // connection and a socket error both give false.
  bool Receive() {
    char buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

TEST(ConcurrencyTest, EveryOperationServesManyClientsAtOnceAndTheApiIsSealed) {
  auto server = NewServer({WithOpenAPI("Test API", "1.0.0"), [](Webserver& s) -> Result<void> {
                             // Port 0 lets the system pick a free port, which GetPort reports once
                             // the server listens. Parallel test runs therefore don't collide.
                             s.SetAddr("127.0.0.1", 0);
                             AssemblyRouter(*s.api());
                             return Ok();
                           }});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  (*server)->Start();
  (*server)->WaitRunning();
  // Checks the sealing: the same registration that worked during setup must throw now, before any
  // client connects.
  EXPECT_THROW(AssemblyRouter(*(*server)->api()), std::logic_error);

  const std::string assembly = R"({"id":"a1","main":{"name":"m","size":3},"spares":[{"name":"s","size":1}]})";
  struct Case {
    std::string method, target, body;
    int status;
  };
  // Refused requests are mixed with good ones on the same connection, so an answer of 422 or 409
  // must leave it usable for the next case.
  const std::vector<Case> cases = {
      {"GET", "/assemblies/a7?size=4", "", 200},
      {"GET", "/assemblies/a7?size=-1", "", 422},
      {"POST", "/assemblies", assembly, 201},
      {"POST", "/assemblies", R"({"id":"a1","main":{"name":"m"}})", 422},
      {"PUT", "/assemblies/a7/main", R"({"name":"m","size":2})", 204},
      {"GET", "/parts", "", 200},
      {"GET", "/raw", "", 200},
      {"GET", "/refuse", "", 409},
      {"GET", "/schemas/Assembly.json", "", 200},
      {"GET", "/openapi.json", "", 200},
  };
  // 8 threads, 25 rounds and 10 cases make 2000 requests.
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    // The port is fetched on the main thread and copied into the lambda. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    clients.emplace_back([&, port = (*server)->GetPort()] {
      Client client(port);
      for (int round = 0; round < kRounds; ++round) {
        for (const Case& c : cases) {
          auto [status, body] = client.Call(c.method, c.target, c.body);
          if (status != c.status) {
            ADD_FAILURE() << c.method << " " << c.target << ": " << status << " " << body;
            ++failures;
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  // A fresh connection after the load checks the content of an answer too, where the loop compared
  // statuses only.
  Client last((*server)->GetPort());
  EXPECT_EQ(last.Call("POST", "/assemblies", assembly).second.find(R"("spares":[{"name":"s","size":1}])") !=
                std::string::npos,
            true);
  (*server)->Stop();
}

}  // namespace
}  // namespace qanto::api::server::webservice
