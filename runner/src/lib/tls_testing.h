#pragma once

// Test pieces for the element links' streams: TLS contexts that take any
// peer, a connected pair of loopback sockets, and a runner of one
// coroutine. The streams, not the checks, are under test.

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "runner/src/lib/tls_records.h"

namespace qanto::runner::tls_testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// Bytes that differ at every position, so that a piece out of place shows.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& byte : out) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A server context with a fresh self-signed certificate and a client one
// that takes any server; the stream, not the checks, is under test.
struct Contexts {
  Contexts() {
    // Made with OpenSSL alone: the stream sits below the link certificates.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    EXPECT_GT(X509_sign(certificate, key, nullptr), 0);
    EXPECT_EQ(SSL_CTX_use_certificate(server.native_handle(), certificate), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(server.native_handle(), key), 1);
    X509_free(certificate);
    EVP_PKEY_free(key);
    client.set_verify_mode(ssl::verify_none);
    // Session tickets left unread would make a closing peer reset the
    // connection instead of ending it.
    SSL_CTX_set_num_tickets(server.native_handle(), 0);
    keep_traffic_secrets(server.native_handle());
    keep_traffic_secrets(client.native_handle());
  }
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};
};

// A connected pair of TCP sockets on the loopback interface.
inline std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(server), std::move(client)};
}

template <typename Awaitable>
auto run(asio::io_context& io, Awaitable awaitable) {
  auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace qanto::runner::tls_testing
