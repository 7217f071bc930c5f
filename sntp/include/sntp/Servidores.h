// The time servers: the built-in pair, and the text form a test build
// accepts in their place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace selvora {

// A time server: host name (or an IPv4 or IPv6 address) and UDP port.
struct TServidor {
  std::string Host;
  std::uint16_t Port = 123;
};

// The built-in pair of servers.
TServidor HostPrimario();
TServidor HostSecundario();

// Parses "host[:port],host[:port]", where a host may also be an IPv6
// address in brackets ("[::1]:12300"; the host is then "::1"); empty when
// the text is malformed.
std::optional<std::pair<TServidor, TServidor>> ParseServidores(std::string_view text);

}  // namespace selvora
