#pragma once

// The local package proxy: a small HTTP server on port 3003 of the loopback
// interface that stands in for the Python package indexes. Index pages come
// from the public index, with their file links turned back to the proxy;
// pages under the second SDK's name come from the maker's registry; all
// other paths go to the index's file host.

#include <functional>
#include <string>

#include "common/result.h"

namespace qanto::installer {

inline constexpr int kProxyPort = 3003;
// The index address that installs name when the PypiProxy flag is on.
inline constexpr const char* kProxyIndexAddress = "http://localhost:3003/simple";

}  // namespace qanto::installer
