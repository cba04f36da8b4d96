#include "runner/src/lib/crypto_provider.h"

#include <atomic>

#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace qanto::runner {

Result<void> install_default_crypto_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return Error::New("a default crypto provider is installed already");
  if (OPENSSL_init_ssl(0, nullptr) != 1) return Error::New("cannot initialise the TLS library");
  // The provider stays loaded for the life of the process.
  if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) return Error::New("cannot load the default provider");
  return Ok();
}

}  // namespace qanto::runner
