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
#include <variant>
#include <vector>

namespace selvora {

// An IPv4 or IPv6 address and a port.
struct TUdpEndpoint {
  enum class TFamily : std::uint8_t { IPv4, IPv6 };

  TFamily Family = TFamily::IPv4;
  std::array<std::uint8_t, 16> Address{};  // IPv4: the first four bytes, the rest zero
  std::uint32_t ScopeId = 0;               // IPv6: the zone of a link-local address
  std::uint16_t Port = 0;

  static TUdpEndpoint IPv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
  static TUdpEndpoint IPv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                           std::uint32_t scopeId = 0);

  friend bool operator==(const TUdpEndpoint&, const TUdpEndpoint&) = default;
};

// "192.0.2.1:123", "[2001:db8::1]:123".
std::string ToString(const TUdpEndpoint& endpoint);

// One received datagram: all its bytes and where it came from.
struct TUdpDatagram {
  std::vector<std::uint8_t> Bytes;
  TUdpEndpoint From;
  // When the system took it in, by the real-time clock (CLOCK_REALTIME),
  // where the system says (Linux); empty elsewhere.
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> Arrived = std::nullopt;
};

// An error the system reported on a socket: its own code and its message.
struct TSocketError {
  int Code = 0;
  std::string Message;
};

// A wait for a datagram that ended without one.
struct TUdpTimedOut {};

// What one wait on a connection brought: a datagram, nothing in time, or the
// system's report that the endpoint cannot be reached (an ICMP port, host or
// network unreachable for a datagram sent to it).
using TUdpReceipt = std::variant<TUdpDatagram, TUdpTimedOut, TSocketError>;

// Looks up host names and opens sockets, one for each endpoint spoken to.
class TUdpTransport {
 public:
  using TClock = std::chrono::steady_clock;
  using TDeadline = std::optional<TClock::time_point>;  // empty: no limit

  // A socket of its own (any local address of the endpoint's family, an
  // ephemeral port) connected to one endpoint: the system takes in
  // datagrams from that endpoint alone, and reports on this socket the
  // ICMP errors that datagrams sent to it drew. Closed when destroyed.
  class TConnection {
   public:
    virtual ~TConnection();
    // Sends bytes as one datagram; the system's error when it refused at once.
    virtual std::optional<TSocketError> Send(std::span<const std::uint8_t> bytes) = 0;
    // When the system sent the last datagram, by the real-time clock
    // (CLOCK_REALTIME), where it says by the time Send returns (Linux);
    // empty elsewhere.
    virtual std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> LastSent() const {
      return std::nullopt;
    }
    // Waits for one datagram until the deadline; it comes whole, whatever
    // its length.
    virtual TUdpReceipt Receive(TDeadline deadline) = 0;
  };
  using TOpened = std::variant<std::unique_ptr<TConnection>, TSocketError>;

  virtual ~TUdpTransport();

  // Every address of host (a name, a dotted IPv4 address or an IPv6 one)
  // with port, in the resolver's order; a family's addresses only when this
  // machine has an address of that family (the resolver's AI_ADDRCONFIG
  // rule). Sends nothing to the host. A name that does not resolve raises
  // EIdSocketError.
  virtual std::vector<TUdpEndpoint> Resolve(const std::string& host, std::uint16_t port) = 0;

  // Opens a socket connected to the endpoint, the system's route to it
  // chosen now; the system's error when it refuses at once (no route, no
  // such family). Sends nothing.
  virtual TOpened Open(const TUdpEndpoint& to) = 0;
};

std::unique_ptr<TUdpTransport> MakeAsioTransport();

class EIdSocketError;
// The system's message-too-long error, for a datagram that does not fit the
// buffer it is read into.
EIdSocketError MessageTooLongError();
// The exception that carries a socket error.
EIdSocketError SocketException(const TSocketError& error);

class TIdUDPClient {
 public:
  // Timeout values: a positive count of milliseconds, or one of these.
  static constexpr std::int32_t IdTimeoutDefault = -1;   // use ReceiveTimeout
  static constexpr std::int32_t IdTimeoutInfinite = -2;  // no limit (0 too)

  explicit TIdUDPClient(std::unique_ptr<TUdpTransport> transport = nullptr);  // nullptr = Asio
  virtual ~TIdUDPClient();
  TIdUDPClient(const TIdUDPClient&) = delete;
  TIdUDPClient& operator=(const TIdUDPClient&) = delete;

  std::string Host;  // a host name, a dotted IPv4 address or an IPv6 address
  std::uint16_t Port = 0;
  std::int32_t ReceiveTimeout = IdTimeoutInfinite;  // ms; 0, -1 and -2 mean no limit

  // Every address of Host with Port, in the resolver's order, without
  // sending anything: a slow name lookup is over before a caller takes the
  // time it puts in a request. Raises EIdSocketError when the name does not
  // resolve.
  std::vector<TUdpEndpoint> ResolveHost();

  // A socket connected to one of those addresses (see TUdpTransport::Open).
  TUdpTransport::TOpened Open(const TUdpEndpoint& to);

  // How long a wait of timeout milliseconds lasts: empty for no limit.
  // IdTimeoutDefault stands for ReceiveTimeout. Other negative values raise
  // EIdException.
  std::optional<std::chrono::milliseconds> ReceiveWait(
      std::int32_t timeout = IdTimeoutDefault) const;

 private:
  std::unique_ptr<TUdpTransport> FTransport;
};

}  // namespace selvora
