// How close to a server's clock a synchronisation sets this machine's clock.
//
// A server on 127.0.0.1 runs its clock a known amount ahead of this
// machine's and can hold each datagram back to simulate a one-way delay;
// the client's name lookup can be made slow as well.
// Each synchronisation reads the time through TIdSNTP, waits as the status
// pauses of the synchronisation cycle do, and then hands a clock recorder
// the value to set: the local clock at that moment plus the measured offset
// (AdjustmentTime). The clock itself is never set. Printed: the error of
// that value against the server's clock at the instant of setting, beside
// the error the server's transmit time (T3) would have had if handed over
// instead at the same instant.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include "platform/clock.h"
#include "sntp/IdSNTP.h"

namespace selvora {
namespace {

using namespace std::chrono;
using TPrecise = system_clock::time_point;

// 1900-01-01 to 1970-01-01 in seconds, and 1899-12-30 to 1970-01-01 in days.
constexpr std::int64_t kNtpToUnix = 2208988800;
constexpr double kDateTimeUnixDay = 25569.0;

TNtpTimestamp ToNtp(TPrecise t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t seconds = ns / 1000000000 + kNtpToUnix;
  const std::uint64_t rest = static_cast<std::uint64_t>(ns % 1000000000);
  return {static_cast<std::uint32_t>(seconds),
          static_cast<std::uint32_t>((rest << 32) / 1000000000)};
}

// A precise instant as a local date-time, with fractions of a millisecond.
TDateTime ToLocalDateTime(TPrecise t) {
  const double unixDays = duration<double, std::ratio<86400>>(t.time_since_epoch()).count();
  return unixDays + kDateTimeUnixDay + LocalTimeOffset();
}

// Sleeps until t and spins its last two milliseconds, so that the simulated
// delays are not stretched by a late wake-up.
void WaitUntil(TPrecise t) {
  std::this_thread::sleep_until(t - milliseconds{2});
  while (system_clock::now() < t) std::this_thread::yield();
}

void PutWord(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// An SNTP server whose clock is this machine's plus Ahead.
class TOffsetServer {
 public:
  TOffsetServer(nanoseconds ahead, milliseconds oneWayDelay) : FAhead(ahead), FDelay(oneWayDelay) {
#ifdef __linux__
    // Like a real server, take the instant of arrival from the kernel, not
    // from when this thread got to run.
    const int on = 1;
    setsockopt(FSocket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#endif
    FThread = std::thread([this] { Serve(); });
  }
  ~TOffsetServer() {
    FStopping = true;
    asio::ip::udp::socket waker(FIo, {asio::ip::address_v4::loopback(), 0});
    waker.send_to(asio::const_buffer(), Endpoint());
    FThread.join();
  }
  asio::ip::udp::endpoint Endpoint() const { return FSocket.local_endpoint(); }
  system_clock::duration Ahead() const { return duration_cast<system_clock::duration>(FAhead); }

 private:
  // Reads one datagram; arrival is when it came in.
  std::size_t Receive(std::uint8_t (&packet)[48], asio::ip::udp::endpoint& client,
                      TPrecise& arrival) {
#ifdef __linux__
    iovec data{packet, sizeof packet};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = client.data();
    message.msg_namelen = static_cast<socklen_t>(client.capacity());
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(FSocket.native_handle(), &message, 0);
    arrival = system_clock::now();
    if (n < 0) return 0;
    client.resize(message.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        arrival = TPrecise{
            duration_cast<system_clock::duration>(seconds{ts.tv_sec} + nanoseconds{ts.tv_nsec})};
      }
    }
    return static_cast<std::size_t>(n) > sizeof packet ? 0 : static_cast<std::size_t>(n);
#else
    asio::error_code ec;
    const std::size_t n = FSocket.receive_from(asio::buffer(packet), client, 0, ec);
    arrival = system_clock::now();
    return ec ? 0 : n;
#endif
  }

  void Serve() {
    std::uint8_t packet[48];
    for (;;) {
      asio::ip::udp::endpoint client;
      asio::error_code ec;
      TPrecise cameIn;
      const std::size_t n = Receive(packet, client, cameIn);
      if (FStopping) return;
      if (n != 48) continue;
      // The request arrives Delay after it came in; T2 is that instant.
      const TPrecise arrival = cameIn + FDelay;
      WaitUntil(arrival);
      const TNtpTimestamp received = ToNtp(arrival + Ahead());
      std::copy(packet + 40, packet + 48, packet + 24);  // originate = the request's transmit
      packet[0] = 0x1C;                                  // LI 0, version 3, mode 4 (server)
      packet[1] = 2;
      std::fill(packet + 2, packet + 24, 0);
      PutWord(packet + 32, received.Seconds);
      PutWord(packet + 36, received.Fraction);
      const TPrecise sent = system_clock::now();
      const TNtpTimestamp transmit = ToNtp(sent + Ahead());
      PutWord(packet + 40, transmit.Seconds);
      PutWord(packet + 44, transmit.Fraction);
      WaitUntil(sent + FDelay);  // the reply is on its way
      FSocket.send_to(asio::buffer(packet), client, 0, ec);
    }
  }

  nanoseconds FAhead;
  milliseconds FDelay;
  asio::io_context FIo;
  asio::ip::udp::socket FSocket{FIo, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<bool> FStopping{false};
  std::thread FThread;
};

// Stands in for setting the clock: keeps each value and the instant it came.
struct TClockRecorder {
  struct TEntry {
    TDateTime Value;
    TPrecise At;
  };
  std::vector<TEntry> Entries;
  void SetClock(TDateTime value) { Entries.push_back({value, system_clock::now()}); }
};

struct TStats {
  double Median = 0;
  double MaxAbs = 0;
  std::size_t Within2Ms = 0;
};

TStats Summarise(std::vector<double> errors) {
  TStats s;
  if (errors.empty()) return s;
  std::sort(errors.begin(), errors.end());
  const std::size_t n = errors.size();
  s.Median = n % 2 ? errors[n / 2] : (errors[n / 2 - 1] + errors[n / 2]) / 2;
  for (const double e : errors) {
    s.MaxAbs = std::max(s.MaxAbs, std::abs(e));
    if (std::abs(e) <= 2.0) ++s.Within2Ms;
  }
  return s;
}

// The Asio transport with a name lookup that takes Delay longer.
class TSlowLookupTransport final : public TUdpTransport {
 public:
  explicit TSlowLookupTransport(milliseconds delay) : FDelay(delay) {}
  TUdpEndpoint Connect(const std::string& host, std::uint16_t port) override {
    std::this_thread::sleep_for(FDelay);
    return FInner->Connect(host, port);
  }
  void Send(const TUdpEndpoint& to, std::span<const std::uint8_t> bytes) override {
    FInner->Send(to, bytes);
  }
  std::optional<TUdpDatagram> Receive(TDeadline deadline) override {
    return FInner->Receive(deadline);
  }

 private:
  milliseconds FDelay;
  std::unique_ptr<TUdpTransport> FInner = MakeAsioTransport();
};

struct TScenario {
  const char* Name;
  milliseconds OneWayDelay;
  milliseconds LookupDelay;
};

}  // namespace
}  // namespace selvora

int main(int argc, char** argv) {
  using namespace selvora;
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const milliseconds pause{argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000};
  const nanoseconds ahead = seconds{3600} + milliseconds{250};

  std::printf(
      "server clock %+.3f s ahead; %d synchronisations per scenario; %lld ms of pauses "
      "between reply and setting\n",
      duration<double>(ahead).count(), count, static_cast<long long>(pause.count()));
  std::printf(
      "errors in ms against the server's clock at the instant of setting; max is of |error|\n");
  std::printf("%-18s %7s  %-32s %-10s  %s\n", "condition", "synced",
              "value set (now + offset): median / max", "within 2ms",
              "T3 handed over: median / max");

  bool goalMet = true;
  for (const TScenario scenario :
       {TScenario{"none", 0ms, 0ms}, TScenario{"100 ms each way", 100ms, 0ms},
        TScenario{"80 ms name lookup", 0ms, 80ms}}) {
    TOffsetServer server(ahead, scenario.OneWayDelay);
    TClockRecorder recorder;
    std::vector<double> errors, t3Errors;
    for (int i = 0; i < count; ++i) {
      TIdSNTP sntp(std::make_unique<TSlowLookupTransport>(scenario.LookupDelay));
      sntp.Host = "127.0.0.1";
      sntp.Port = server.Endpoint().port();
      sntp.ReceiveTimeout = 5000;
      const TDateTime t3 = sntp.DateTime();
      if (t3 == 0.0) continue;
      std::this_thread::sleep_for(pause);  // the cycle's status pauses
      recorder.SetClock(NowLocal() + sntp.AdjustmentTime());
      const auto& entry = recorder.Entries.back();
      const TDateTime serverNow =
          ToLocalDateTime(entry.At + duration_cast<system_clock::duration>(ahead));
      errors.push_back((entry.Value - serverNow) * kMsPerDay);
      t3Errors.push_back((t3 - serverNow) * kMsPerDay);
    }
    const TStats s = Summarise(errors);
    const TStats t = Summarise(t3Errors);
    std::printf("%-18s %3zu/%-3d  %16.3f / %-15.3f %4zu/%-5zu  %12.3f / %.3f\n", scenario.Name,
                errors.size(), count, s.Median, s.MaxAbs, s.Within2Ms, errors.size(), t.Median,
                t.MaxAbs);
    goalMet = goalMet && !errors.empty() && s.MaxAbs <= 2.0 && errors.size() == std::size_t(count);
  }
  std::printf("goal (every value set within 2 ms of the server's clock): %s\n",
              goalMet ? "met" : "NOT met");
  return 0;
}
