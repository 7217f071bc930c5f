// The transport over standalone Asio UDP sockets, one for each endpoint.
#include <algorithm>
#include <asio.hpp>

#include "sntp/IdException.h"
#include "sntp/IdUDPClient.h"

namespace selvora {
namespace {

using asio::ip::udp;

[[noreturn]] void RaiseSocketError(const asio::error_code& ec) {
  throw EIdSocketError(ec.message(), ec.value());
}

TSocketError ToSocketError(const asio::error_code& ec) { return {ec.value(), ec.message()}; }

TUdpEndpoint ToEndpoint(const udp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) return TUdpEndpoint::IPv4(address.to_v4().to_bytes(), endpoint.port());
  const asio::ip::address_v6 v6 = address.to_v6();
  return TUdpEndpoint::IPv6(v6.to_bytes(), endpoint.port(), v6.scope_id());
}

udp::endpoint ToAsio(const TUdpEndpoint& endpoint) {
  if (endpoint.Family == TUdpEndpoint::TFamily::IPv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(endpoint.Address.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), endpoint.Port};
  }
  return {asio::ip::address_v6(endpoint.Address, endpoint.ScopeId), endpoint.Port};
}

// Large enough for any UDP payload, so a datagram is never cut short and
// its true length is always known.
constexpr std::size_t kMaxDatagram = 65536;

class TAsioConnection final : public TUdpTransport::TConnection {
 public:
  explicit TAsioConnection(std::shared_ptr<asio::io_context> io)
      : FIo(std::move(io)), FSocket(*FIo) {}

  // Opens the socket and connects it: the system picks the route and the
  // local address now, and refuses here a destination it has no route to.
  asio::error_code Connect(const udp::endpoint& to) {
    asio::error_code ec;
    FSocket.open(to.protocol(), ec);
    if (!ec) FSocket.connect(to, ec);
    return ec;
  }

  std::optional<TSocketError> Send(std::span<const std::uint8_t> bytes) override {
    asio::error_code ec;
    const std::size_t sent = FSocket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
    if (ec) return ToSocketError(ec);
    if (sent != bytes.size()) return ToSocketError(asio::error::message_size);
    return std::nullopt;
  }

  // An ICMP error drawn by the datagram sent (port unreachable ...) comes
  // as the error of the read: on Linux ECONNREFUSED and the like, on
  // Windows WSAECONNRESET (or ERROR_PORT_UNREACHABLE through the completion
  // port, which Asio reports as connection refused).
  TUdpReceipt Receive(TUdpTransport::TDeadline deadline) override {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    udp::endpoint sender;
    asio::error_code result;
    std::size_t length = 0;
    bool done = false;
    FSocket.async_receive_from(asio::buffer(buffer), sender,
                               [&](const asio::error_code& ec, std::size_t n) {
                                 result = ec;
                                 length = n;
                                 done = true;
                               });
    FIo->restart();
    if (deadline) {
      FIo->run_until(*deadline);
    } else {
      FIo->run();
    }
    if (!done) {
      // Out of time: withdraw the read and let its handler run. A datagram
      // that landed in the meantime still counts.
      asio::error_code ignored;
      FSocket.cancel(ignored);
      FIo->restart();
      FIo->run();
    }
    if (result == asio::error::operation_aborted) return TUdpTimedOut{};
    if (result) return ToSocketError(result);
    buffer.resize(length);
    return TUdpDatagram{std::move(buffer), ToEndpoint(sender)};
  }

 private:
  std::shared_ptr<asio::io_context> FIo;  // first: the socket is closed before it goes
  udp::socket FSocket;
};

class TAsioTransport final : public TUdpTransport {
 public:
  std::vector<TUdpEndpoint> Resolve(const std::string& host, std::uint16_t port) override {
    // A numeric address is taken as it is, whatever addresses this machine
    // has: the resolver's AI_ADDRCONFIG rule would refuse "::1" on a machine
    // whose only IPv6 address is its loopback one.
    asio::error_code ec;
    const asio::ip::address numeric = asio::ip::make_address(host, ec);
    if (!ec) return {ToEndpoint(udp::endpoint(numeric, port))};

    udp::resolver resolver(*FIo);
    const auto found =
        resolver.resolve(host, std::to_string(port),
                         udp::resolver::numeric_service | udp::resolver::address_configured, ec);
    if (ec) RaiseSocketError(ec);
    std::vector<TUdpEndpoint> addresses;
    for (const auto& entry : found) {
      const TUdpEndpoint endpoint = ToEndpoint(entry.endpoint());
      if (std::find(addresses.begin(), addresses.end(), endpoint) == addresses.end()) {
        addresses.push_back(endpoint);
      }
    }
    if (addresses.empty()) RaiseSocketError(asio::error::host_not_found);
    return addresses;
  }

  TOpened Open(const TUdpEndpoint& to) override {
    auto connection = std::make_unique<TAsioConnection>(FIo);
    if (const asio::error_code ec = connection->Connect(ToAsio(to))) return ToSocketError(ec);
    return connection;
  }

 private:
  std::shared_ptr<asio::io_context> FIo = std::make_shared<asio::io_context>(1);
};

}  // namespace

std::string ToString(const TUdpEndpoint& endpoint) {
  const udp::endpoint e = ToAsio(endpoint);
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

std::unique_ptr<TUdpTransport> MakeAsioTransport() { return std::make_unique<TAsioTransport>(); }

EIdSocketError MessageTooLongError() {
  const asio::error_code ec = asio::error::message_size;
  return EIdSocketError(ec.message(), ec.value());
}

}  // namespace selvora
