// A UDP server on 127.0.0.1 (or another address) running in a thread of its own, answering each
// datagram as a handler says: the loopback SNTP server of the tests, the
// benchmarks and (through sntp_test_server) the end-to-end suites.
//
// Two kinds of handler: a simple one returns the datagrams to send back at
// once; an exchange handler sends them itself, with pauses between them,
// and sees when the request arrived. The server can take the instant of
// arrival from the kernel and can hold every datagram back for a simulated
// one-way delay.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace selvora::testing {

class TLoopbackServer {
 public:
  using TClock = std::chrono::system_clock;

  struct TOutgoing {
    std::vector<std::uint8_t> Bytes;
    bool FromOtherPort = false;  // sent from a second socket of the server
    bool Genuine = false;        // the server's true answer (for reports only)
    // Called just before the datagram is sent, with the instant it leaves
    // the server: now, less the one-way delay it was held back for. A reply
    // writes its transmit time there, so that a late wake-up of the server
    // after the delay makes the way back no longer than the way in.
    std::function<void(std::vector<std::uint8_t>&, TClock::time_point)> Leaving = nullptr;
  };
  struct TReceived {
    std::vector<std::uint8_t> Bytes;
    std::uint16_t FromPort = 0;
  };

  // One request and the server's answers to it, on the server's thread.
  class TExchange {
   public:
    const std::vector<std::uint8_t>& Request() const { return FRequest; }
    std::size_t Index() const { return FIndex; }  // 0 for the first request
    std::uint16_t FromPort() const { return FFromPort; }
    // When the request reached the server: after the one-way delay.
    TClock::time_point Arrival() const { return FArrival; }

    // Sends a datagram to the client; it leaves after the one-way delay.
    void Send(TOutgoing datagram);
    // Waits before the next datagram.
    void Pause(std::chrono::milliseconds pause) const { std::this_thread::sleep_for(pause); }

   private:
    friend class TLoopbackServer;
    TExchange(TLoopbackServer& server, std::vector<std::uint8_t> request, std::size_t index,
              const asio::ip::udp::endpoint& client, TClock::time_point arrival)
        : FServer(server),
          FRequest(std::move(request)),
          FIndex(index),
          FFromPort(client.port()),
          FClient(client),
          FArrival(arrival) {}

    TLoopbackServer& FServer;
    std::vector<std::uint8_t> FRequest;
    std::size_t FIndex;
    std::uint16_t FFromPort;
    asio::ip::udp::endpoint FClient;
    TClock::time_point FArrival;
  };

  struct TOptions {
    // Take the instant of arrival from the kernel (where it gives one), not
    // from when the server's thread got to run, as a real server does.
    bool KernelTimestamps = false;
    // The address to serve on: 127.0.0.1 by default; "::" serves every
    // address of both families (in a network namespace of one's own).
    asio::ip::address Address = asio::ip::address_v4::loopback();
    // The UDP port to serve on; 0 for a free one.
    std::uint16_t Port = 0;
    // Every datagram is held back this long on its way in and on its way out.
    std::chrono::nanoseconds OneWayDelay{0};
    // Called on the server's thread once a datagram has left, with the
    // index of the request it answers.
    std::function<void(std::size_t, const TOutgoing&)> Sent;
  };

  // Called on the server's thread with the request and its index (0 for
  // the first); returns the datagrams to send back, in order.
  using THandler =
      std::function<std::vector<TOutgoing>(const std::vector<std::uint8_t>&, std::size_t)>;
  using TExchangeHandler = std::function<void(TExchange&)>;

  explicit TLoopbackServer(THandler handler);
  TLoopbackServer(TExchangeHandler handler, TOptions options);
  ~TLoopbackServer();

  std::uint16_t Port() const { return FSocket.local_endpoint().port(); }
  std::uint16_t OtherPort() const { return FOtherSocket.local_endpoint().port(); }

  std::vector<TReceived> Received() const;

  // What has arrived once count datagrams have (or after a few seconds): a
  // client that stopped waiting may be ahead of the server's thread.
  std::vector<TReceived> WaitForReceived(std::size_t count) const;

 private:
  std::size_t Receive(std::vector<std::uint8_t>& buffer, asio::ip::udp::endpoint& client,
                      TClock::time_point& arrival, asio::error_code& ec);
  void Serve();

  TExchangeHandler FHandler;
  TOptions FOptions;
  asio::io_context FIo;
  asio::ip::udp::socket FSocket;
  asio::ip::udp::socket FOtherSocket;
  mutable std::mutex FMutex;
  mutable std::condition_variable FArrived;
  std::vector<TReceived> FReceived;
  std::atomic<bool> FStopping{false};
  std::thread FThread;  // last: starts once everything above is ready
};

// A UDP port on 127.0.0.1 that nothing listens on (just now).
std::uint16_t UnusedLoopbackPort();

}  // namespace selvora::testing
