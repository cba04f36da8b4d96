#pragma once

// How a TLS configuration of element links tells why a handshake failed.
// OpenSSL reports a refused certificate only as "certificate verify failed";
// the verify callback of a configuration records its verifier's text on the
// connection (the SSL object), and the configuration reads it back when the
// handshake has failed.

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/result.h"
#include "runner/src/cert/certgen.h"

namespace qanto::runner::cert {

// One configuration's per-connection slot for its verifier's refusal. The
// slot is reserved once per configuration and released with it; the text on
// a connection is freed with the connection.
class RejectionSlot {
 public:
  // "cannot reserve TLS connection data" when OpenSSL has no slot left.
  static Result<RejectionSlot> reserve();

  RejectionSlot() = default;
  RejectionSlot(RejectionSlot&& other) noexcept : index_(other.index_) { other.index_ = -1; }
  RejectionSlot& operator=(RejectionSlot&& other) noexcept;
  ~RejectionSlot();

  // For a verify callback that refuses: records `why` on the connection of
  // `store`, marks the chain as refused by the application and returns 0,
  // the callback's answer.
  int refuse(X509_STORE_CTX* store, std::string_view why) const;

  // Whether the verifier refused the peer's certificate on `ssl`.
  bool refused(const SSL* ssl) const;

  // Why the handshake on `ssl` failed: the verifier's text when it refused
  // the peer, else the TLS layer's description of `error`.
  std::string handshake_error(const SSL* ssl, const boost::system::error_code& error) const;

 private:
  explicit RejectionSlot(int index) : index_(index) {}
  const std::string* text(const SSL* ssl) const;

  int index_ = -1;
};

// The DER encoding of a certificate the TLS layer holds; empty when it
// cannot be encoded.
Der certificate_der(X509* certificate);

}  // namespace qanto::runner::cert
