#pragma once

#include <cstdint>
#include <string_view>

namespace qanto::broker {

// The MQTT library opens its sockets itself and leaves Nagle's algorithm on.
// Every QoS 1 and 2 hand-shake ends in a small packet that nothing answers
// (PUBACK, PUBCOMP); with Nagle on, the next publish on that socket waits for
// the peer's delayed acknowledgement, 40 ms or more on Linux, on each hop of
// a request and its reply. `DisableNagleTowards` switches TCP_NODELAY on for
// every TCP socket of this process whose peer port is `port`; it is called
// once a client is connected. Returns how many sockets it switched.
int DisableNagleTowards(uint16_t port);

// The port of a broker address ("tcp://host:port", "ws://[::1]:port"), or
// the scheme's default port when it names none; 0 when it cannot tell.
uint16_t BrokerPort(std::string_view uri);

}  // namespace qanto::broker
