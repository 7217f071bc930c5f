// The transport over a standalone Asio UDP socket.
#include <asio.hpp>

#include "sntp/IdException.h"
#include "sntp/IdUDPClient.h"

namespace selvora {
namespace {

using asio::ip::udp;

[[noreturn]] void RaiseSocketError(const asio::error_code& ec) {
  throw EIdSocketError(ec.message(), ec.value());
}

TUdpEndpoint ToEndpoint(const udp::endpoint& endpoint) {
  TUdpEndpoint result;
  if (endpoint.address().is_v4()) result.Address = endpoint.address().to_v4().to_bytes();
  result.Port = endpoint.port();
  return result;
}

// Large enough for any UDP payload, so a datagram is never cut short and
// its true length is always known.
constexpr std::size_t kMaxDatagram = 65536;

class TAsioTransport final : public TUdpTransport {
 public:
  TUdpEndpoint Connect(const std::string& host, std::uint16_t port) override {
    asio::error_code ec;
    udp::resolver resolver(FIo);
    const auto found =
        resolver.resolve(udp::v4(), host, std::to_string(port), udp::resolver::numeric_service, ec);
    if (ec) RaiseSocketError(ec);
    if (found.empty()) RaiseSocketError(asio::error::host_not_found);
    const udp::endpoint target = found.begin()->endpoint();
    Socket();
    return ToEndpoint(target);
  }

  void Send(const TUdpEndpoint& to, std::span<const std::uint8_t> bytes) override {
    const udp::endpoint target(asio::ip::address_v4(to.Address), to.Port);
    asio::error_code ec;
    const std::size_t sent =
        Socket().send_to(asio::buffer(bytes.data(), bytes.size()), target, 0, ec);
    if (ec) RaiseSocketError(ec);
    if (sent != bytes.size()) RaiseSocketError(asio::error::message_size);
  }

  std::optional<TUdpDatagram> Receive(TDeadline deadline) override {
    // Windows reports an ICMP "port unreachable" for an earlier datagram as
    // an error of the next read (WSAECONNRESET, or ERROR_PORT_UNREACHABLE
    // through the completion port). That is no reply: wait on.
    for (;;) {
      asio::error_code ec;
      auto datagram = ReceiveOnce(deadline, ec);
      if (ec != asio::error::connection_reset && ec != asio::error::connection_refused) {
        if (ec) RaiseSocketError(ec);
        return datagram;
      }
      if (deadline && TClock::now() >= *deadline) return std::nullopt;
    }
  }

 private:
  std::optional<TUdpDatagram> ReceiveOnce(TDeadline deadline, asio::error_code& error) {
    udp::socket& socket = Socket();
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    udp::endpoint sender;
    asio::error_code result;
    std::size_t length = 0;
    bool done = false;
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [&](const asio::error_code& ec, std::size_t n) {
                                result = ec;
                                length = n;
                                done = true;
                              });
    FIo.restart();
    if (deadline) {
      FIo.run_until(*deadline);
    } else {
      FIo.run();
    }
    if (!done) {
      // Out of time: withdraw the read and let its handler run. A datagram
      // that landed in the meantime still counts.
      asio::error_code ignored;
      socket.cancel(ignored);
      FIo.restart();
      FIo.run();
    }
    if (result == asio::error::operation_aborted) return std::nullopt;
    if (result) {
      error = result;
      return std::nullopt;
    }
    buffer.resize(length);
    return TUdpDatagram{std::move(buffer), ToEndpoint(sender)};
  }

  udp::socket& Socket() {
    if (!FSocket) {
      asio::error_code ec;
      udp::socket socket(FIo);
      socket.open(udp::v4(), ec);
      if (ec) RaiseSocketError(ec);
      socket.bind(udp::endpoint(udp::v4(), 0), ec);
      if (ec) RaiseSocketError(ec);
      FSocket.emplace(std::move(socket));
    }
    return *FSocket;
  }

  asio::io_context FIo{1};
  std::optional<udp::socket> FSocket;
};

}  // namespace

std::unique_ptr<TUdpTransport> MakeAsioTransport() { return std::make_unique<TAsioTransport>(); }

EIdSocketError MessageTooLongError() {
  const asio::error_code ec = asio::error::message_size;
  return EIdSocketError(ec.message(), ec.value());
}

}  // namespace selvora
