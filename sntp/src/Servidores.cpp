/*
 * Supplies two default time servers and parses a "host[:port],host[:port]" pair. Each half goes
 * through one lambda that accepts a bracketed IPv6 address with an optional port, a host with one
 * colon and a port, or a bare host. Any malformed half makes the whole result empty. A half
 * without a port keeps TServidor's default port.
 */
#include "sntp/Servidores.h"

#include <charconv>

namespace selvora {

TServidor HostPrimario() { return {"pool.ntp.br", 123}; }
TServidor HostSecundario() { return {"time.nist.gov", 123}; }

std::optional<std::pair<TServidor, TServidor>> ParseServidores(std::string_view text) {
  auto one = [](std::string_view item) -> std::optional<TServidor> {
    TServidor servidor;
    std::string_view host = item;
    std::string_view port;
    bool hasPort = false;
    if (item.starts_with('[')) {
      // [IPv6-address] or [IPv6-address]:port
      const auto close = item.find(']');
      // An unclosed bracket is refused, and "[]" leaves an empty host that is refused below.
      if (close == std::string_view::npos) return std::nullopt;
      host = item.substr(1, close - 1);
      const std::string_view rest = item.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        port = rest.substr(1);
        hasPort = true;
      }
    } else if (const auto colon = item.find(':'); colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
      hasPort = true;
      // An IPv6 address has a port only inside brackets.
      if (port.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (hasPort) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // A sign, an empty port, trailing characters, port 0 and values past 65535 are all refused,
      // for example "80x" or "70000".
      if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
        return std::nullopt;
      }
      servidor.Port = static_cast<std::uint16_t>(value);
    }
    if (host.empty()) return std::nullopt;
    servidor.Host = std::string(host);
    return servidor;
  };
  // Only the first comma splits, so "a,b,c" gives the hosts "a" and "b,c".
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto first = one(text.substr(0, comma));
  auto second = one(text.substr(comma + 1));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

}  // namespace selvora
