#include "support/loopback_server.h"

#include <cstring>

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace selvora::testing {

namespace {

asio::ip::udp::endpoint Loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

asio::ip::udp::endpoint Bound(bool anyAddress, std::uint16_t port) {
  return anyAddress ? asio::ip::udp::endpoint{asio::ip::address_v4::any(), port} : Loopback(port);
}

TLoopbackServer::TClock::duration Ticks(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<TLoopbackServer::TClock::duration>(span);
}

// Sleeps until t and spins its last two milliseconds, so that a simulated
// delay is not stretched by a late wake-up.
void WaitUntil(TLoopbackServer::TClock::time_point t) {
  std::this_thread::sleep_until(t - std::chrono::milliseconds{2});
  while (TLoopbackServer::TClock::now() < t) std::this_thread::yield();
}

}  // namespace

void TLoopbackServer::TExchange::Send(TOutgoing datagram) {
  const std::chrono::nanoseconds delay = FServer.FOptions.OneWayDelay;
  if (delay.count() > 0) WaitUntil(TClock::now() + Ticks(delay));
  auto& from = datagram.FromOtherPort ? FServer.FOtherSocket : FServer.FSocket;
  asio::error_code ec;
  from.send_to(asio::buffer(datagram.Bytes), FClient, 0, ec);
  if (FServer.FOptions.Sent) FServer.FOptions.Sent(FIndex, datagram);
}

TLoopbackServer::TLoopbackServer(THandler handler)
    : TLoopbackServer(
          [handler = std::move(handler)](TExchange& exchange) {
            for (TOutgoing& out : handler(exchange.Request(), exchange.Index())) {
              exchange.Send(std::move(out));
            }
          },
          TOptions{}) {}

TLoopbackServer::TLoopbackServer(TExchangeHandler handler, TOptions options)
    : FHandler(std::move(handler)),
      FOptions(std::move(options)),
      FSocket(FIo, Bound(FOptions.AnyAddress, FOptions.Port)),
      FOtherSocket(FIo, Bound(FOptions.AnyAddress, 0)) {
#ifdef __linux__
  if (FOptions.KernelTimestamps) {
    const int on = 1;
    setsockopt(FSocket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
#endif
  FThread = std::thread([this] { Serve(); });
}

TLoopbackServer::~TLoopbackServer() {
  FStopping = true;
  // Wake the blocking read with an empty datagram.
  asio::ip::udp::socket waker(FIo, Loopback(0));
  waker.send_to(asio::const_buffer(), Loopback(Port()));
  FThread.join();
}

std::vector<TLoopbackServer::TReceived> TLoopbackServer::Received() const {
  std::lock_guard lock(FMutex);
  return FReceived;
}

std::vector<TLoopbackServer::TReceived> TLoopbackServer::WaitForReceived(std::size_t count) const {
  std::unique_lock lock(FMutex);
  FArrived.wait_for(lock, std::chrono::seconds(5), [&] { return FReceived.size() >= count; });
  return FReceived;
}

std::size_t TLoopbackServer::Receive(std::vector<std::uint8_t>& buffer,
                                     asio::ip::udp::endpoint& client, TClock::time_point& arrival,
                                     asio::error_code& ec) {
#ifdef __linux__
  if (FOptions.KernelTimestamps) {
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = client.data();
    message.msg_namelen = static_cast<socklen_t>(client.capacity());
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(FSocket.native_handle(), &message, 0);
    arrival = TClock::now();
    if (n < 0) {
      ec = asio::error_code(errno, asio::system_category());
      return 0;
    }
    client.resize(message.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        arrival = TClock::time_point{std::chrono::duration_cast<TClock::duration>(
            std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec})};
      }
    }
    return static_cast<std::size_t>(n);
  }
#endif
  const std::size_t n = FSocket.receive_from(asio::buffer(buffer), client, 0, ec);
  arrival = TClock::now();
  return n;
}

void TLoopbackServer::Serve() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    asio::ip::udp::endpoint client;
    asio::error_code ec;
    TClock::time_point cameIn;
    const std::size_t n = Receive(buffer, client, cameIn, ec);
    if (FStopping) return;
    if (ec) continue;
    std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + n);
    std::size_t index = 0;
    {
      std::lock_guard lock(FMutex);
      index = FReceived.size();
      FReceived.push_back({request, client.port()});
    }
    FArrived.notify_all();
    // The request reaches the server one way's delay after it came in.
    const TClock::time_point arrival = cameIn + Ticks(FOptions.OneWayDelay);
    if (FOptions.OneWayDelay.count() > 0) WaitUntil(arrival);
    TExchange exchange(*this, std::move(request), index, client, arrival);
    FHandler(exchange);
  }
}

std::uint16_t UnusedLoopbackPort() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, Loopback(0));
  return probe.local_endpoint().port();
}

}  // namespace selvora::testing
