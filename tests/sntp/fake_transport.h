// An in-memory network for TIdSNTP (or any TIdUDPClient), so tests can make
// a query give chosen results without sockets:
//
//   auto network = std::make_shared<TFakeUdpNetwork>();
//   network->ReplyWith([](const std::vector<std::uint8_t>& request) {
//     return MakeNtpReply(request, serverTime);
//   });
//   TIdSNTP sntp(network->MakeTransport());
//   sntp.Host = "a.example";
//   sntp.DateTime();  // serverTime, to the millisecond
//
// The network outlives the transports it makes and records every request.
// Nothing in it sleeps: a silent server times out at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sntp/IdSNTP.h"

namespace selvora::testing {

class TFakeUdpNetwork : public std::enable_shared_from_this<TFakeUdpNetwork> {
 public:
  struct TRequest {
    std::string Host;
    std::uint16_t Port = 0;
    std::vector<std::uint8_t> Bytes;
  };
  // The datagrams that answer a request, in the order they arrive; after
  // the last one the wait times out.
  using TResponder = std::function<std::vector<TUdpDatagram>(const TRequest&)>;

  // Where every host name leads; replies come from here by default.
  std::array<std::uint8_t, 4> ServerAddress{192, 0, 2, 1};
  std::vector<TRequest> Requests;                   // every request sent, in order
  std::vector<TUdpTransport::TDeadline> Deadlines;  // of every wait, in order
  TResponder Responder;                             // empty: no answer (timeout)
  std::optional<EIdSocketError> SendFailure;        // raised instead of sending
  std::optional<EIdSocketError> ReceiveFailure;     // raised instead of receiving
  // Runs during every name lookup, with the host and port looked up: it may
  // advance a test's fake clock for a slow lookup, or throw for a name that
  // does not resolve.
  std::function<void(const std::string&, std::uint16_t)> OnLookup;

  // One datagram from the server, built from the request's bytes.
  void ReplyWith(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> build) {
    Responder = [this, build = std::move(build)](const TRequest& request) {
      return std::vector<TUdpDatagram>{{build(request.Bytes), ServerEndpoint(request.Port)}};
    };
    SendFailure.reset();
    ReceiveFailure.reset();
  }
  // No answer: the query times out at once.
  void Silence() {
    Responder = nullptr;
    SendFailure.reset();
    ReceiveFailure.reset();
  }
  // The next queries raise this error while waiting for the reply.
  void FailWith(EIdSocketError error) { ReceiveFailure = std::move(error); }

  TUdpEndpoint ServerEndpoint(std::uint16_t port) const { return {ServerAddress, port}; }

  std::unique_ptr<TUdpTransport> MakeTransport() {
    return std::make_unique<TTransport>(shared_from_this());
  }

 private:
  class TTransport final : public TUdpTransport {
   public:
    explicit TTransport(std::shared_ptr<TFakeUdpNetwork> network) : FNetwork(std::move(network)) {}

    TUdpEndpoint Connect(const std::string& host, std::uint16_t port) override {
      if (FNetwork->OnLookup) FNetwork->OnLookup(host, port);
      FHost = host;
      return FNetwork->ServerEndpoint(port);
    }

    void Send(const TUdpEndpoint& to, std::span<const std::uint8_t> bytes) override {
      if (FNetwork->SendFailure) throw *FNetwork->SendFailure;
      TRequest request{FHost, to.Port, {bytes.begin(), bytes.end()}};
      FNetwork->Requests.push_back(request);
      if (FNetwork->Responder) {
        for (TUdpDatagram& d : FNetwork->Responder(request)) FPending.push_back(std::move(d));
      }
    }

    std::optional<TUdpDatagram> Receive(TDeadline deadline) override {
      FNetwork->Deadlines.push_back(deadline);
      if (FNetwork->ReceiveFailure) throw *FNetwork->ReceiveFailure;
      if (FPending.empty()) return std::nullopt;
      TUdpDatagram next = std::move(FPending.front());
      FPending.pop_front();
      return next;
    }

   private:
    std::shared_ptr<TFakeUdpNetwork> FNetwork;
    std::string FHost;  // the name last looked up
    std::deque<TUdpDatagram> FPending;
  };
};

// Field values of a server reply.
struct TNtpReplyFields {
  std::uint8_t Leap = 0;  // 3: server clock not synchronised
  std::uint8_t Stratum = 1;
  std::optional<TNtpTimestamp> Receive;   // T2; defaults to the transmit time
  std::optional<TNtpTimestamp> Transmit;  // T3
};

inline void PutNtpWord(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A 48-byte server reply (version 3, mode 4) to request: it echoes the
// request's transmit timestamp as its originate timestamp.
inline std::vector<std::uint8_t> MakeNtpReply(const std::vector<std::uint8_t>& request,
                                              const TNtpReplyFields& fields) {
  std::vector<std::uint8_t> reply(kNtpPacketSize, 0);
  reply[0] = static_cast<std::uint8_t>(fields.Leap << 6 | 3 << 3 | 4);
  reply[1] = fields.Stratum;
  if (request.size() >= kNtpPacketSize) {
    std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);
  }
  const TNtpTimestamp transmit = fields.Transmit.value_or(TNtpTimestamp{});
  const TNtpTimestamp receive = fields.Receive.value_or(transmit);
  PutNtpWord(reply, 32, receive.Seconds);
  PutNtpWord(reply, 36, receive.Fraction);
  PutNtpWord(reply, 40, transmit.Seconds);
  PutNtpWord(reply, 44, transmit.Fraction);
  return reply;
}

// The NTP timestamp of a local date-time rounded to the millisecond, with
// the fraction at the millisecond's start, so that it decodes back to
// exactly that millisecond.
inline TNtpTimestamp ExactNtpTimestamp(TDateTime local) {
  TNtpTimestamp t = EncodeNtpTimestamp(local);
  constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;
  std::uint64_t ms = (std::uint64_t{t.Fraction} * 1000 + kTwoTo32 / 2) >> 32;
  if (ms == 1000) {
    ms = 0;
    ++t.Seconds;
  }
  t.Fraction = static_cast<std::uint32_t>((ms * kTwoTo32 + 999) / 1000);
  return t;
}

// A good reply (stratum 1) saying the server's local time is serverTime
// both at receipt and at transmission: the query returns serverTime.
inline std::vector<std::uint8_t> MakeNtpReply(const std::vector<std::uint8_t>& request,
                                              TDateTime serverTime) {
  TNtpReplyFields fields;
  fields.Transmit = ExactNtpTimestamp(serverTime);
  return MakeNtpReply(request, fields);
}

}  // namespace selvora::testing
