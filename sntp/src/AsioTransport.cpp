// The transport over standalone Asio UDP sockets, one for each endpoint.
#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <cstring>

#include "sntp/IdException.h"
#include "sntp/IdUDPClient.h"

#ifdef __linux__
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#endif

namespace selvora {
namespace {

using asio::ip::udp;
using TRealTime = std::chrono::sys_time<std::chrono::nanoseconds>;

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
#ifdef __linux__
    if (!ec) {
      // The kernel stamps each datagram as it leaves (reported on the
      // socket's error queue, without its bytes) and as it arrives (beside
      // it), on the real-time clock. Without them (an older kernel), T1
      // and T4 are this process's own readings.
      const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                        SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
      setsockopt(FSocket.native_handle(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
    }
#endif
    return ec;
  }

  std::optional<TSocketError> Send(std::span<const std::uint8_t> bytes) override {
    asio::error_code ec;
    const std::size_t sent = FSocket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
    if (ec) return ToSocketError(ec);
    if (sent != bytes.size()) return ToSocketError(asio::error::message_size);
#ifdef __linux__
    FLastSent = DepartureOfLast();
#endif
    return std::nullopt;
  }

  std::optional<TRealTime> LastSent() const override { return FLastSent; }

  // An ICMP error drawn by the datagram sent (port unreachable ...) comes
  // as the error of the read: on Linux ECONNREFUSED and the like, on
  // Windows WSAECONNRESET (or ERROR_PORT_UNREACHABLE through the completion
  // port, which Asio reports as connection refused).
  TUdpReceipt Receive(TUdpTransport::TDeadline deadline) override {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
#ifdef __linux__
    // Read by hand (recvmsg), which gives the kernel's stamp of the arrival
    // beside the datagram; Asio only waits until there is something to read.
    bool outOfTime = false;
    for (;;) {
      udp::endpoint sender;
      iovec data{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[256];
      msghdr message{};
      message.msg_name = sender.data();
      message.msg_namelen = static_cast<socklen_t>(sender.capacity());
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t length = recvmsg(FSocket.native_handle(), &message, MSG_DONTWAIT);
      if (length >= 0) {
        sender.resize(message.msg_namelen);
        buffer.resize(static_cast<std::size_t>(length));
        TUdpDatagram datagram{std::move(buffer), ToEndpoint(sender)};
        datagram.Arrived = SoftwareStamp(message);
        return datagram;
      }
      const int error = errno;
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        return ToSocketError(asio::error_code(error, asio::system_category()));
      }
      // A datagram that landed while the wait was withdrawn still counts.
      if (outOfTime) return TUdpTimedOut{};
      // What woke the wait may have been a stamp of a send that came late.
      DepartureOfLast();
      asio::error_code waited;
      bool done = false;
      RunOnce(deadline, done, [&] {
        FSocket.async_wait(udp::socket::wait_read, [&](const asio::error_code& ec) {
          waited = ec;
          done = true;
        });
      });
      if (waited == asio::error::operation_aborted) {
        outOfTime = true;
      } else if (waited) {
        return ToSocketError(waited);
      }
    }
#else
    udp::endpoint sender;
    asio::error_code result;
    std::size_t length = 0;
    bool done = false;
    RunOnce(deadline, done, [&] {
      FSocket.async_receive_from(asio::buffer(buffer), sender,
                                 [&](const asio::error_code& ec, std::size_t n) {
                                   result = ec;
                                   length = n;
                                   done = true;
                                 });
    });
    if (result == asio::error::operation_aborted) return TUdpTimedOut{};
    if (result) return ToSocketError(result);
    buffer.resize(length);
    return TUdpDatagram{std::move(buffer), ToEndpoint(sender)};
#endif
  }

 private:
  // Starts an operation whose handler sets done, and runs it until it is
  // done or the deadline has passed; then withdraws it and lets its handler
  // run (with operation_aborted, unless it finished in the meantime).
  template <typename TStart>
  void RunOnce(TUdpTransport::TDeadline deadline, const bool& done, TStart start) {
    start();
    FIo->restart();
    if (deadline) {
      FIo->run_until(*deadline);
    } else {
      FIo->run();
    }
    if (!done) {
      asio::error_code ignored;
      FSocket.cancel(ignored);
      FIo->restart();
      FIo->run();
    }
  }

#ifdef __linux__
  // The kernel's software stamp in a message's control data, on the
  // real-time clock; empty when there is none.
  static std::optional<TRealTime> SoftwareStamp(msghdr& message) {
    std::optional<TRealTime> found;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
        scm_timestamping stamps{};
        std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
        const timespec& software = stamps.ts[0];
        if (software.tv_sec != 0 || software.tv_nsec != 0) {
          const std::chrono::nanoseconds since(software.tv_nsec);
          found = TRealTime{std::chrono::seconds{software.tv_sec} + since};
        }
      }
    }
    return found;
  }

  // Empties the error queue, where the kernel puts the stamps of the
  // datagrams sent; the last one there, if any (a device may send later
  // than the send call returns, and then there is none yet).
  std::optional<TRealTime> DepartureOfLast() {
    std::optional<TRealTime> found;
    for (;;) {
      alignas(cmsghdr) char control[256];
      msghdr message{};
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (recvmsg(FSocket.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
      if (const auto stamp = SoftwareStamp(message)) found = stamp;
    }
    return found;
  }

#endif

  // When the system sent the last datagram, where it says.
  std::optional<TRealTime> FLastSent;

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
