// A UDP client over a replaceable transport: Asio by default, an in-memory
// fake in tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace selvora {

// An IPv4 address and port.
struct TUdpEndpoint {
  std::array<std::uint8_t, 4> Address{};
  std::uint16_t Port = 0;

  friend bool operator==(const TUdpEndpoint&, const TUdpEndpoint&) = default;
};

// One received datagram: all its bytes and where it came from.
struct TUdpDatagram {
  std::vector<std::uint8_t> Bytes;
  TUdpEndpoint From;
};

// Sends and receives single datagrams on one socket of its own, which it
// opens (any local address, ephemeral port) at first use and closes when
// destroyed. Failures reported by the system raise EIdSocketError.
class TUdpTransport {
 public:
  using TClock = std::chrono::steady_clock;
  using TDeadline = std::optional<TClock::time_point>;  // empty: no limit

  virtual ~TUdpTransport();

  // Resolves host to its first IPv4 address and opens the socket if it is
  // not open yet; returns that address with port. Sends nothing, and does
  // not connect the socket: replies are read from wherever they come.
  // A name that does not resolve raises.
  virtual TUdpEndpoint Connect(const std::string& host, std::uint16_t port) = 0;

  // Sends bytes as one datagram to the endpoint (one that Connect gave).
  virtual void Send(const TUdpEndpoint& to, std::span<const std::uint8_t> bytes) = 0;

  // Waits for one datagram until the deadline; empty when none came in
  // time. The datagram comes whole, whatever its length.
  virtual std::optional<TUdpDatagram> Receive(TDeadline deadline) = 0;
};

std::unique_ptr<TUdpTransport> MakeAsioTransport();

class EIdSocketError;
// The system's message-too-long error, for a datagram that does not fit the
// buffer it is read into.
EIdSocketError MessageTooLongError();

class TIdUDPClient {
 public:
  // Timeout values: a positive count of milliseconds, or one of these.
  static constexpr std::int32_t IdTimeoutDefault = -1;   // use ReceiveTimeout
  static constexpr std::int32_t IdTimeoutInfinite = -2;  // no limit (0 too)

  explicit TIdUDPClient(std::unique_ptr<TUdpTransport> transport = nullptr);  // nullptr = Asio
  virtual ~TIdUDPClient();
  TIdUDPClient(const TIdUDPClient&) = delete;
  TIdUDPClient& operator=(const TIdUDPClient&) = delete;

  std::string Host;  // a host name or a dotted IPv4 address
  std::uint16_t Port = 0;
  std::int32_t ReceiveTimeout = IdTimeoutInfinite;  // ms; 0, -1 and -2 mean no limit

  // Resolves Host:Port and opens the socket, without sending anything;
  // returns the endpoint to send to. Separate from the send, so that a slow
  // name lookup is over before a caller takes the time it puts in a request.
  TUdpEndpoint Connect();

  // Sends buffer as one datagram to the endpoint Connect gave.
  void SendBuffer(const TUdpEndpoint& to, std::span<const std::uint8_t> buffer);

  // Waits for one datagram until the deadline (see ReceiveDeadline);
  // empty on timeout.
  std::optional<TUdpDatagram> ReceiveBuffer(TUdpTransport::TDeadline deadline);

  // How long a wait of timeout milliseconds lasts: empty for no limit.
  // IdTimeoutDefault stands for ReceiveTimeout. Other negative values raise
  // EIdException.
  std::optional<std::chrono::milliseconds> ReceiveWait(
      std::int32_t timeout = IdTimeoutDefault) const;

 private:
  std::unique_ptr<TUdpTransport> FTransport;
};

}  // namespace selvora
