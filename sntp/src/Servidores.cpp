#include "sntp/Servidores.h"

#include <charconv>

namespace selvora {

TServidor HostPrimario() { return {"pool.ntp.br", 123}; }
TServidor HostSecundario() { return {"time.nist.gov", 123}; }

std::optional<std::pair<TServidor, TServidor>> ParseServidores(std::string_view text) {
  auto one = [](std::string_view item) -> std::optional<TServidor> {
    TServidor servidor;
    const auto colon = item.rfind(':');
    servidor.Host = std::string(item.substr(0, colon));
    if (colon != std::string_view::npos) {
      const std::string_view port = item.substr(colon + 1);
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
        return std::nullopt;
      }
      servidor.Port = static_cast<std::uint16_t>(value);
    }
    if (servidor.Host.empty()) return std::nullopt;
    return servidor;
  };
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto first = one(text.substr(0, comma));
  auto second = one(text.substr(comma + 1));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

}  // namespace selvora
