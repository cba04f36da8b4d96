#pragma once

// The process-wide default cryptography provider of the TLS layer used by
// the element links. It is installed once per process.

#include "common/result.h"

namespace qanto::runner {

// Loads and installs the default provider; fails when one was installed
// already by an earlier call.
Result<void> install_default_crypto_provider();

}  // namespace qanto::runner
