#pragma once

// This machine's addresses as other nodes may reach them, and the ranking
// and formatting of address texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"

namespace qanto::broker::discovery {

// The IP addresses of every interface that is up and not a loopback, in the
// order of the interfaces and their addresses, without loopback and
// link-local addresses: dotted decimal for IPv4, compressed lower-case text
// for IPv6, without prefix length or zone.
Result<std::vector<std::string>> GetRoutableIPAddresses();

// Parses a plain IP address text (dotted-decimal IPv4, IPv6, IPv4-mapped
// IPv6); brackets, ports, prefix lengths, zones and host names do not parse.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);

// 4 for link-local IPv4, 3 for private and loopback IPv4, 2 for shared
// (carrier-grade NAT) IPv4, 1 for other IPv4, 0 for IPv6. An IPv4-mapped
// IPv6 address counts as its IPv4 address.
int GetSortingScoreForIPAddress(const boost::asio::ip::address& address);

// The texts that parse as IP addresses, unchanged, best score first.
std::vector<std::string> SortIPAddresses(const std::vector<std::string>& addresses);

// The host part of an address for a URL: a port is dropped, the IPv6
// loopback becomes 127.0.0.1 and other IPv6 literals are bracketed.
std::string FormatAddress(std::string_view address);

// True unless the text is an IP address with an IPv4 form; host names and
// bracketed literals count as IPv6.
bool IsIPv6(std::string_view address);

}  // namespace qanto::broker::discovery
