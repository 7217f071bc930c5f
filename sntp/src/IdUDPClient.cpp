/*
 * Holds the UDP layer the SNTP client sits on: endpoint constructors for IPv4 and IPv6, the
 * conversion of a transport's error into the exception thrown to callers, and a client that hands
 * name lookup and socket opening to its transport. ReceiveWait turns the client's timeout setting
 * into an optional wait, and an empty result sets no deadline.
 */
#include "sntp/IdUDPClient.h"

#include <algorithm>
#include <utility>

#include "sntp/IdException.h"

namespace selvora {

TUdpEndpoint TUdpEndpoint::IPv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  TUdpEndpoint endpoint;
  std::copy(address.begin(), address.end(), endpoint.Address.begin());
  endpoint.Port = port;
  return endpoint;
}

TUdpEndpoint TUdpEndpoint::IPv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                                std::uint32_t scopeId) {
  TUdpEndpoint endpoint;
  endpoint.Family = TFamily::IPv6;
  endpoint.Address = address;
  endpoint.ScopeId = scopeId;
  endpoint.Port = port;
  return endpoint;
}

TUdpTransport::TConnection::~TConnection() = default;
TUdpTransport::~TUdpTransport() = default;

EIdSocketError SocketException(const TSocketError& error) {
  return EIdSocketError(error.Message, error.Code);
}

// A null transport is replaced by the one MakeAsioTransport gives.
TIdUDPClient::TIdUDPClient(std::unique_ptr<TUdpTransport> transport)
    : FTransport(transport ? std::move(transport) : MakeAsioTransport()) {}

TIdUDPClient::~TIdUDPClient() = default;

std::vector<TUdpEndpoint> TIdUDPClient::ResolveHost() { return FTransport->Resolve(Host, Port); }

TUdpTransport::TOpened TIdUDPClient::Open(const TUdpEndpoint& to) { return FTransport->Open(to); }

// IdTimeoutDefault is first replaced by ReceiveTimeout, so ReceiveTimeout 5000 gives 5000 ms.
// Zero, infinite, or a ReceiveTimeout that is itself the default marker gives no wait. Any other
// negative value throws.
std::optional<std::chrono::milliseconds> TIdUDPClient::ReceiveWait(std::int32_t timeout) const {
  if (timeout == IdTimeoutDefault) timeout = ReceiveTimeout;
  if (timeout > 0) return std::chrono::milliseconds{timeout};
  if (timeout == 0 || timeout == IdTimeoutDefault || timeout == IdTimeoutInfinite) {
    return std::nullopt;
  }
  throw EIdException("Invalid receive timeout: " + std::to_string(timeout));
}

}  // namespace selvora
