/*
 * Carries a verifier's reason from the verify callback to the code that reports the failed
 * handshake, using an ex_data slot of the SSL object. refuse stores the text, and handshake_error
 * later finds it through the same index. An index of -1 means no slot is held.
 */
#include "runner/src/cert/rejection.h"

#include <openssl/crypto.h>

namespace qanto::runner::cert {
namespace {

// Deleting is harmless for connections without a refusal, where the pointer is null.
void FreeRejection(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

}  // namespace

Result<RejectionSlot> RejectionSlot::reserve() {
  const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeRejection);
  if (index < 0) return Error::New(openssl_error("cannot reserve TLS connection data"));
  return RejectionSlot(index);
}

RejectionSlot& RejectionSlot::operator=(RejectionSlot&& other) noexcept {
  if (this != &other) {
    if (index_ >= 0) CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, index_);
    index_ = other.index_;
    // Leaves a single owner, so the index is released once.
    other.index_ = -1;
  }
  return *this;
}

RejectionSlot::~RejectionSlot() {
  if (index_ >= 0) CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, index_);
}

int RejectionSlot::refuse(X509_STORE_CTX* store, std::string_view why) const {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr && index_ >= 0) {
    // Setting the slot only overwrites the pointer, so an earlier text must be deleted first.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, index_));
    SSL_set_ex_data(ssl, index_, new std::string(why));
  }
  // Set even when no text could be stored.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

const std::string* RejectionSlot::text(const SSL* ssl) const {
  if (ssl == nullptr || index_ < 0) return nullptr;
  return static_cast<const std::string*>(SSL_get_ex_data(ssl, index_));
}

bool RejectionSlot::refused(const SSL* ssl) const { return text(ssl) != nullptr; }

std::string RejectionSlot::handshake_error(const SSL* ssl, const boost::system::error_code& error) const {
  if (const std::string* why = text(ssl)) return *why;
  return error.message();
}

Der certificate_der(X509* certificate) {
  // Null makes i2d_X509 allocate the buffer.
  unsigned char* buf = nullptr;
  const int len = i2d_X509(certificate, &buf);
  if (len <= 0) return {};
  Der der(buf, buf + len);
  OPENSSL_free(buf);
  return der;
}

}  // namespace qanto::runner::cert
