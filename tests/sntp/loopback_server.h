// A UDP server on 127.0.0.1 running in a thread of its own, answering each
// datagram with what a handler makes of it.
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
  struct TOutgoing {
    std::vector<std::uint8_t> Bytes;
    bool FromOtherPort = false;  // sent from a second socket of the server
  };
  struct TReceived {
    std::vector<std::uint8_t> Bytes;
    std::uint16_t FromPort = 0;
  };
  // Called on the server's thread with the request and its index (0 for
  // the first); returns the datagrams to send back, in order.
  using THandler =
      std::function<std::vector<TOutgoing>(const std::vector<std::uint8_t>&, std::size_t)>;

  explicit TLoopbackServer(THandler handler)
      : FHandler(std::move(handler)),
        FSocket(FIo, Loopback(0)),
        FOtherSocket(FIo, Loopback(0)),
        FThread([this] { Serve(); }) {}

  ~TLoopbackServer() {
    FStopping = true;
    // Wake the blocking read with an empty datagram.
    asio::ip::udp::socket waker(FIo, Loopback(0));
    waker.send_to(asio::const_buffer(), Loopback(Port()));
    FThread.join();
  }

  std::uint16_t Port() const { return FSocket.local_endpoint().port(); }
  std::uint16_t OtherPort() const { return FOtherSocket.local_endpoint().port(); }

  std::vector<TReceived> Received() const {
    std::lock_guard lock(FMutex);
    return FReceived;
  }

  // What has arrived once count datagrams have (or after a few seconds): a
  // client that stopped waiting may be ahead of the server's thread.
  std::vector<TReceived> WaitForReceived(std::size_t count) const {
    std::unique_lock lock(FMutex);
    FArrived.wait_for(lock, std::chrono::seconds(5), [&] { return FReceived.size() >= count; });
    return FReceived;
  }

 private:
  static asio::ip::udp::endpoint Loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
  }

  void Serve() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      asio::ip::udp::endpoint client;
      asio::error_code ec;
      const std::size_t n = FSocket.receive_from(asio::buffer(buffer), client, 0, ec);
      if (FStopping) return;
      if (ec) continue;
      const std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + n);
      std::size_t index = 0;
      {
        std::lock_guard lock(FMutex);
        index = FReceived.size();
        FReceived.push_back({request, client.port()});
      }
      FArrived.notify_all();
      for (const TOutgoing& out : FHandler(request, index)) {
        auto& from = out.FromOtherPort ? FOtherSocket : FSocket;
        from.send_to(asio::buffer(out.Bytes), client, 0, ec);
      }
    }
  }

  THandler FHandler;
  asio::io_context FIo;
  asio::ip::udp::socket FSocket;
  asio::ip::udp::socket FOtherSocket;
  mutable std::mutex FMutex;
  mutable std::condition_variable FArrived;
  std::vector<TReceived> FReceived;
  std::atomic<bool> FStopping{false};
  std::thread FThread;  // last: starts once everything above is ready
};

}  // namespace selvora::testing
