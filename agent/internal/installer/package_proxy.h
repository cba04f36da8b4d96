#pragma once

// The local package proxy: a small HTTP server on port 3003 of the loopback
// interface that stands in for the Python package indexes. Index pages come
// from the public index, with their file links turned back to the proxy;
// pages under the second SDK's name come from the maker's registry; all
// other paths go to the index's file host.

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace qanto::installer {

inline constexpr std::uint16_t kProxyPort = 3003;
// The index address that installs name when the PypiProxy flag is on.
inline constexpr const char* kProxyIndexAddress = "http://localhost:3003/simple";

struct PackageProxyOptions {
  // Only this computer's programs use the proxy.
  std::string host = "127.0.0.1";
  std::uint16_t port = kProxyPort;
  // Base addresses of the public index, its file host and the maker's
  // registry (http or https).
  std::string index_address;
  std::string files_address;
  std::string registry_address;
};

// Starts the proxy with the upstreams of the settings; a stop function that
// closes it at once, dropping open connections (also run when the last copy
// of it goes). A port that cannot be listened on is only logged ("Error
// starting PyPI proxy server"): installs then go on without a proxy. The
// error is that of reading the upstream addresses.
Result<std::function<void()>> NewPackageProxy();
Result<std::function<void()>> NewPackageProxy(const PackageProxyOptions& options);

}  // namespace qanto::installer
