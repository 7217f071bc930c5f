/*
 * Runs a UDP server on a thread of its own. The constructor binds a main socket and a second
 * socket on a free port, then starts Serve. Serve loops on Receive, records each datagram under
 * FMutex for Received and WaitForReceived, waits out the one-way delay and hands a TExchange to
 * the handler. TExchange::Send waits the delay again, lets Leaving rewrite the bytes, sends from
 * either socket and reports to Sent. The destructor sets FStopping before waking the blocked read,
 * and joins the thread before the members it uses are destroyed.
 */
#include "support/loopback_server.h"

#include <cstring>

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace selvora::testing {

namespace {

// Used with port 0, where the system picks a free port when the socket is bound.
asio::ip::udp::endpoint Loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

// A socket bound to address:port; an IPv6 one serves IPv4 too.
asio::ip::udp::socket Bound(asio::io_context& io, const asio::ip::address& address,
                            std::uint16_t port) {
  const asio::ip::udp::endpoint at(address, port);
  asio::ip::udp::socket socket(io, at.protocol());
  // Set before bind, because the socket's family behaviour must be fixed before it takes its
  // address.
  if (address.is_v6()) socket.set_option(asio::ip::v6_only(false));
  socket.bind(at);
  return socket;
}

// duration_cast truncates, so a span shorter than one tick of the clock becomes zero.
TLoopbackServer::TClock::duration Ticks(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<TLoopbackServer::TClock::duration>(span);
}

// Sleeps until t and spins its last two milliseconds, so that a simulated
// delay is not stretched by a late wake-up.
void WaitUntil(TLoopbackServer::TClock::time_point t) {
  // If t is less than 2 ms away, sleep_until returns at once and the whole wait is spent yielding.
  std::this_thread::sleep_until(t - std::chrono::milliseconds{2});
  while (TLoopbackServer::TClock::now() < t) std::this_thread::yield();
}

}  // namespace

void TLoopbackServer::TExchange::Send(TOutgoing datagram) {
  const std::chrono::nanoseconds delay = FServer.FOptions.OneWayDelay;
  // Waits from now rather than from the request's arrival, so every datagram of an exchange is
  // held back separately, on top of any Pause.
  if (delay.count() > 0) WaitUntil(TClock::now() + Ticks(delay));
  auto& from = datagram.FromOtherPort ? FServer.FOtherSocket : FServer.FSocket;
  // Leaving runs before send_to, so its rewrite of Bytes is what goes out. It is given the send
  // instant less the delay: a 10 ms delay that woke 1 ms late reports 1 ms after the wait began.
  if (datagram.Leaving) datagram.Leaving(datagram.Bytes, TClock::now() - Ticks(delay));
  asio::error_code ec;
  // A send error is only stored in ec, and Sent is still called afterwards.
  from.send_to(asio::buffer(datagram.Bytes), FClient, 0, ec);
  if (FServer.FOptions.Sent) FServer.FOptions.Sent(FIndex, datagram);
}

// Adapts a simple handler with default options: each returned datagram goes through Send in order,
// so the one-way delay applies to each in turn.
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
      FSocket(Bound(FIo, FOptions.Address, FOptions.Port)),
      FOtherSocket(Bound(FIo, FOptions.Address, 0)) {
#ifdef __linux__
  // The kernel then attaches each datagram's receive time, which Receive reads from the control
  // data. Only the main socket gets this option.
  if (FOptions.KernelTimestamps) {
    const int on = 1;
    setsockopt(FSocket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
#endif
  FThread = std::thread([this] { Serve(); });
}

TLoopbackServer::~TLoopbackServer() {
  // Set before waking the thread, so that Serve sees it once its read returns and leaves without
  // calling the handler.
  FStopping = true;
  // Wake the blocking read with an empty datagram to the server's address
  // (the loopback one of its family when it serves every address), or
  // where that address is gone, by shutting the socket for reading.
  asio::error_code ec;
  const asio::ip::udp::endpoint local = FSocket.local_endpoint(ec);
  asio::ip::address to = local.address();
  if (to.is_unspecified()) {
    to = to.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                    : asio::ip::address(asio::ip::address_v4::loopback());
  }
  asio::ip::udp::socket waker(FIo);
  // Each step runs only if the previous ones succeeded. A failure in local_endpoint, open or
  // send_to therefore falls back to the shutdown.
  if (!ec) waker.open(local.protocol(), ec);
  if (!ec) waker.send_to(asio::const_buffer(), asio::ip::udp::endpoint(to, local.port()), 0, ec);
  if (ec) FSocket.shutdown(asio::socket_base::shutdown_receive, ec);
  // Joined before the members are destroyed, since Serve uses the sockets, the mutex and the
  // handler.
  FThread.join();
}

std::vector<TLoopbackServer::TReceived> TLoopbackServer::Received() const {
  std::lock_guard lock(FMutex);
  return FReceived;
}

std::vector<TLoopbackServer::TReceived> TLoopbackServer::WaitForReceived(std::size_t count) const {
  std::unique_lock lock(FMutex);
  // Returns after five seconds even if fewer datagrams have arrived, so callers must check the
  // size of the result.
  FArrived.wait_for(lock, std::chrono::seconds(5), [&] { return FReceived.size() >= count; });
  return FReceived;
}

std::size_t TLoopbackServer::Receive(std::vector<std::uint8_t>& buffer,
                                     asio::ip::udp::endpoint& client, TClock::time_point& arrival,
                                     asio::error_code& ec) {
#ifdef __linux__
  // recvmsg is called directly because asio's receive_from does not hand back control messages.
  if (FOptions.KernelTimestamps) {
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = client.data();
    // The sender address is written into the endpoint's own storage. resize then sets its length
    // from what the kernel wrote.
    message.msg_namelen = static_cast<socklen_t>(client.capacity());
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(FSocket.native_handle(), &message, 0);
    // The local clock is read first as a fallback, and is replaced below only if the kernel
    // attached a timestamp.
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
        // The timespec counts from 1970, which is system_clock's epoch, so it converts directly.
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
  // 65536 bytes hold any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    asio::ip::udp::endpoint client;
    asio::error_code ec;
    TClock::time_point cameIn;
    const std::size_t n = Receive(buffer, client, cameIn, ec);
    // Checked before ec, so that the wake-up datagram or the shutdown error ends the loop instead
    // of being handled.
    if (FStopping) return;
    if (ec) continue;
    std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + n);
    std::size_t index = 0;
    {
      std::lock_guard lock(FMutex);
      // The index is the datagram's position in FReceived: it counts from 0 in arrival order and
      // matches Received().
      index = FReceived.size();
      FReceived.push_back({request, client.port()});
    }
    // Notified after the lock is released, so waiters in WaitForReceived can take the lock at
    // once.
    FArrived.notify_all();
    // The request reaches the server one way's delay after it came in.
    const TClock::time_point arrival = cameIn + Ticks(FOptions.OneWayDelay);
    // Waits until cameIn plus the delay, not now plus the delay, so the time already spent since
    // the datagram came in is discounted.
    if (FOptions.OneWayDelay.count() > 0) WaitUntil(arrival);
    TExchange exchange(*this, std::move(request), index, client, arrival);
    FHandler(exchange);
  }
}

// The probe socket closes on return, which frees the port again, though anything else may then
// take it.
std::uint16_t UnusedLoopbackPort() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, Loopback(0));
  return probe.local_endpoint().port();
}

}  // namespace selvora::testing
