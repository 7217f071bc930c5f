#include "sntp/IdUDPClient.h"

#include <utility>

#include "sntp/IdException.h"

namespace selvora {

TUdpTransport::~TUdpTransport() = default;

TIdUDPClient::TIdUDPClient(std::unique_ptr<TUdpTransport> transport)
    : FTransport(transport ? std::move(transport) : MakeAsioTransport()) {}

TIdUDPClient::~TIdUDPClient() = default;

TUdpEndpoint TIdUDPClient::Connect() { return FTransport->Connect(Host, Port); }

void TIdUDPClient::SendBuffer(const TUdpEndpoint& to, std::span<const std::uint8_t> buffer) {
  FTransport->Send(to, buffer);
}

std::optional<TUdpDatagram> TIdUDPClient::ReceiveBuffer(TUdpTransport::TDeadline deadline) {
  return FTransport->Receive(deadline);
}

std::optional<std::chrono::milliseconds> TIdUDPClient::ReceiveWait(std::int32_t timeout) const {
  if (timeout == IdTimeoutDefault) timeout = ReceiveTimeout;
  if (timeout > 0) return std::chrono::milliseconds{timeout};
  if (timeout == 0 || timeout == IdTimeoutDefault || timeout == IdTimeoutInfinite) {
    return std::nullopt;
  }
  throw EIdException("Invalid receive timeout: " + std::to_string(timeout));
}

}  // namespace selvora
