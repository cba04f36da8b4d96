#pragma once

// One GET of a node's "/version", bounded as a whole by a time limit.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/result.h"

namespace qanto::broker::status {

struct VersionAnswer {
  unsigned status = 0;
  std::string body;
};

// GET http://<address>:<port>/version; connecting, writing and reading
// together take at most `limit`. An error means no HTTP answer came.
boost::asio::awaitable<Result<VersionAnswer>> FetchVersion(boost::asio::ip::address address, int port,
                                                           std::chrono::milliseconds limit);

}  // namespace qanto::broker::status
