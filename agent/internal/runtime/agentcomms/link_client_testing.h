/*
 * Plays the element over a real WebSocket: LinkClient connects when constructed, Envelope builds
 * the JSON text for Send, and Read returns the server's next message.
 */
#pragma once

// For tests: an element's end of the agent link, synchronous, and the
// envelope an element sends.

#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qanto::runtime::agentcomms::testing {

class LinkClient {
 public:
  // Returns with the handshake done. Like the other calls, it blocks and throws on failure.
  explicit LinkClient(std::uint16_t port, const std::string& path = "/", const std::string& origin = "")
      : ws_(io_) {
    namespace beast = boost::beast;
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    if (!origin.empty()) {
      // Must be set before the handshake, whose request it changes.
      ws_.set_option(beast::websocket::stream_base::decorator(
          [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  void Send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  std::string Read() {
    // A fresh buffer for each call, so the result holds exactly one message.
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Waits for the server's side of the close handshake, unlike plain destruction.
  void Close(boost::beast::websocket::close_code code) { ws_.close(code); }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Values are pasted in unescaped: the strings must hold no quotes or backslashes, and `payload`
// must itself be JSON.
inline std::string Envelope(const std::string& id, const std::string& type, const std::string& key = "k1",
                            bool no_reply = false, const std::string& payload = "{}",
                            const std::string& deployment = "d1") {
  return R"({"requestId":")" + id + R"(","type":")" + type + R"(","elementKey":")" + key + R"(","deploymentID":")" +
         deployment + R"(","elementName":"n","elementVersion":"v","noReply":)" + (no_reply ? "true" : "false") +
         R"(,"payload":)" + payload + R"(,"message":null})";
}

}  // namespace qanto::runtime::agentcomms::testing
