/*
 * Lists the machine's interface addresses, and parses, ranks and formats address texts. Listing
 * walks the system's interface list and filters it by interface flags and then by address. Ranking
 * parses each text, scores it by its IPv4 range and sorts by score, handing back the original
 * spelling. Scoring and the IPv6 test both go through the same IPv4 conversion, so a mapped
 * address counts as IPv4 in both. The functions share no state.
 */
#include "agent/internal/broker/discovery/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qanto::broker::discovery {
namespace {

namespace ip = boost::asio::ip;

bool Keep(const ip::address& a) {
  // Needed besides the interface flag check, as a loopback address can also be assigned to an
  // ordinary interface.
  if (a.is_loopback()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return !(b[0] == 169 && b[1] == 254);
  }
  return !a.to_v6().is_link_local();
}

// An IPv6 address without its zone, as text.
std::string Text(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  // Rebuilding from the bytes alone leaves the scope id behind, which to_string would otherwise
  // append as "%zone".
  return ip::address_v6(a.to_v6().to_bytes()).to_string();
}

// The IPv4 form of an IPv4 or IPv4-mapped IPv6 address.
std::optional<ip::address_v4> V4Form(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  // The conversion throws for an address that is not mapped, so the test has to come first.
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

// Both are views into the text that was split and are valid only as long as it is.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" or "[host]:port" as URLs write them; none when the
// text has no port or is malformed.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  // The last colon is taken as the port separator. "[::1]:80" has it at 5, right after the bracket
  // at 4, giving "::1" and "80". A bare "fe80::1" leaves "fe80:" as host, whose colon gets it
  // refused.
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // `j` and `k` skip the one legitimate bracket pair, so whatever these searches find is a stray
  // bracket.
  if (text.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (text.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(i + 1)};
}

}  // namespace

Result<std::vector<std::string>> GetRoutableIPAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errorf("cannot list network interfaces: {}", std::strerror(errno));
  // Frees the list on every way out, exceptions included.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    // getifaddrs may leave the address null for an interface that has none.
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    ip::address a;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // address_v4 takes the number in host byte order, while the socket structure holds network
      // order.
      a = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      a = ip::address_v6(bytes);
    } else {
      continue;
    }
    if (Keep(a)) out.push_back(Text(a));
  }
  return out;
}

std::optional<ip::address> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), buf, b.size());
    return ip::address_v4(b);
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), buf, b.size());
    return ip::address_v6(b);
  }
  return std::nullopt;
}

int GetSortingScoreForIPAddress(const ip::address& address) {
  auto v4 = V4Form(address);
  if (!v4) return 0;
  auto b = v4->to_bytes();
  if (b[0] == 169 && b[1] == 254) return 4;
  if (b[0] == 192 && b[1] == 168) return 3;
  if (b[0] == 10) return 3;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return 3;
  if (b[0] == 127) return 3;
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return 2;
  return 1;
}

std::vector<std::string> SortIPAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& text : addresses) {
    if (auto a = ParseIP(text)) scored.emplace_back(GetSortingScoreForIPAddress(*a), text);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> out;
  out.reserve(scored.size());
  for (auto& [score, text] : scored) out.push_back(std::move(text));
  return out;
}

std::string FormatAddress(std::string_view address) {
  std::string_view host = address;
  if (auto split = SplitHostPort(address)) host = split->host;
  // More than one colon marks an IPv6 literal, whether split from its port or left whole.
  // "[2001:db8::1]:80" loses its brackets in the split and gets them back here; an unsplit
  // "[2001:db8::1]" is returned as it is.
  if (std::count(host.begin(), host.end(), ':') > 1) {
    if (host == "::1" || host == "[::1]") return "127.0.0.1";
    if (!host.starts_with("[")) return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

bool IsIPv6(std::string_view address) {
  auto a = ParseIP(address);
  return !a || !V4Form(*a);
}

}  // namespace qanto::broker::discovery
