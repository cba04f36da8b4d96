/*
 * Finds the process's own sockets by walking /proc/self/fd and sets an option on those connected
 * to a given peer port, which the address parser supplies. Zero means "unknown port" to both: the
 * parser returns it for an address it cannot resolve, and the socket walk then touches nothing.
 */
#include "agent/internal/broker/no_delay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace qanto::broker {
namespace {

// A listening or unconnected socket fails at getpeername; a Unix stream socket passes the type
// check but is dropped by its address family.
bool IsTcpTowards(int fd, uint16_t port) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  // getsockopt has overwritten len, so it needs the full size again or the peer address would be
  // cut short.
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port;
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port) == port;
  return false;
}

}  // namespace

int DisableNagleTowards(uint16_t port) {
  if (port == 0) return 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  const int own = ::dirfd(dir);
  int switched = 0;
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    std::string_view name(entry->d_name);
    // "." and ".." fail to parse; the descriptor of this directory walk is listed too and is
    // skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd == own) continue;
    if (!IsTcpTowards(fd, port)) continue;
    int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++switched;
  }
  ::closedir(dir);
  return switched;
}

uint16_t BrokerPort(std::string_view uri) {
  std::string_view scheme;
  if (auto at = uri.find("://"); at != std::string_view::npos) {
    scheme = uri.substr(0, at);
    uri.remove_prefix(at + 3);
  }
  uri = uri.substr(0, uri.find('/'));
  // An IPv6 literal keeps its colons inside the brackets.
  if (auto close = uri.rfind(']'); close != std::string_view::npos) uri.remove_prefix(close + 1);
  if (auto colon = uri.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = uri.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) return 0;
    return static_cast<uint16_t>(port);
  }
  if (scheme == "tcp" || scheme == "mqtt" || scheme.empty()) return 1883;
  if (scheme == "ssl" || scheme == "mqtts") return 8883;
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  return 0;
}

}  // namespace qanto::broker
