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
// A host name leads to every address in Addresses, each of which can be
// made to fail (Fail). Nothing in it sleeps: a silent server times out at
// once.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sntp/IdSNTP.h"

namespace selvora::testing {

class TFakeUdpNetwork : public std::enable_shared_from_this<TFakeUdpNetwork> {
 public:
  struct TRequest {
    std::string Host;        // the name looked up
    TUdpEndpoint To;         // the address it went to, with its port
    std::uint16_t Port = 0;  // To's port
    std::vector<std::uint8_t> Bytes;
  };
  // The datagrams that answer a request, in the order they arrive; after
  // the last one the wait times out.
  using TResponder = std::function<std::vector<TUdpDatagram>(const TRequest&)>;

  // Where the system reports an address unreachable: at the opening of a
  // socket to it (no route), at the send, or while waiting for the reply
  // (an ICMP port unreachable).
  enum class TStage { Open, Send, Receive };
  struct TFault {
    TUdpEndpoint Address;  // its port is not compared
    TStage Stage;
    TSocketError Error;
  };

  // Where every host name leads, in this order; the port is the one looked
  // up. Replies come from the address asked by default.
  std::vector<TUdpEndpoint> Addresses{TUdpEndpoint::IPv4({192, 0, 2, 1}, 0)};
  std::vector<TRequest> Requests;                   // every request sent, in order
  std::vector<TUdpEndpoint> Opened;                 // every socket opened, to where
  std::vector<TUdpTransport::TDeadline> Deadlines;  // of every wait, in order
  TResponder Responder;                             // empty: no answer (timeout)
  std::vector<TFault> Faults;                       // of single addresses
  std::optional<EIdSocketError> SendFailure;        // every send reports it
  std::optional<EIdSocketError> ReceiveFailure;     // every wait reports it
  // When the system sent each request, as every connection reports it
  // (the datagrams' arrivals are in their Arrived).
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> SentStamp;
  // Runs during every name lookup, with the host and port looked up: it may
  // advance a test's fake clock for a slow lookup, or throw for a name that
  // does not resolve.
  std::function<void(const std::string&, std::uint16_t)> OnLookup;
  // Runs at every wait, with the address waited on: it may advance a test's
  // monotonic clock for a wait that takes long.
  std::function<void(const TUdpEndpoint&)> OnWait;

  // One datagram from the address asked, built from the request's bytes.
  void ReplyWith(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> build) {
    Responder = [build = std::move(build)](const TRequest& request) {
      return std::vector<TUdpDatagram>{{build(request.Bytes), request.To}};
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
  // The next queries see this error at every address while waiting for the
  // reply, and raise it.
  void FailWith(EIdSocketError error) { ReceiveFailure = std::move(error); }
  // The address at this index of Addresses fails at this stage.
  void Fail(std::size_t address, TStage stage, TSocketError error) {
    Faults.push_back({Addresses.at(address), stage, std::move(error)});
  }

  // The first address with a port.
  TUdpEndpoint ServerEndpoint(std::uint16_t port) const { return WithPort(Addresses.at(0), port); }
  static TUdpEndpoint WithPort(TUdpEndpoint endpoint, std::uint16_t port) {
    endpoint.Port = port;
    return endpoint;
  }

  std::unique_ptr<TUdpTransport> MakeTransport() {
    return std::make_unique<TTransport>(shared_from_this());
  }

 private:
  std::optional<TSocketError> FaultAt(const TUdpEndpoint& address, TStage stage) const {
    for (const TFault& fault : Faults) {
      if (fault.Stage == stage && WithPort(fault.Address, address.Port) == address) {
        return fault.Error;
      }
    }
    return std::nullopt;
  }
  static TSocketError ErrorOf(const EIdSocketError& e) { return {e.LastError(), e.what()}; }

  class TFakeConnection final : public TUdpTransport::TConnection {
   public:
    TFakeConnection(std::shared_ptr<TFakeUdpNetwork> network, std::string host, TUdpEndpoint to)
        : FNetwork(std::move(network)), FHost(std::move(host)), FTo(to) {}

    std::optional<TSocketError> Send(std::span<const std::uint8_t> bytes) override {
      if (FNetwork->SendFailure) return ErrorOf(*FNetwork->SendFailure);
      if (auto fault = FNetwork->FaultAt(FTo, TStage::Send)) return fault;
      TRequest request{FHost, FTo, FTo.Port, {bytes.begin(), bytes.end()}};
      FNetwork->Requests.push_back(request);
      if (FNetwork->Responder) {
        for (TUdpDatagram& d : FNetwork->Responder(request)) FPending.push_back(std::move(d));
      }
      return std::nullopt;
    }

    std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> LastSent() const override {
      return FNetwork->SentStamp;
    }

    TUdpReceipt Receive(TUdpTransport::TDeadline deadline) override {
      if (FNetwork->OnWait) FNetwork->OnWait(FTo);
      FNetwork->Deadlines.push_back(deadline);
      if (FNetwork->ReceiveFailure) return ErrorOf(*FNetwork->ReceiveFailure);
      if (auto fault = FNetwork->FaultAt(FTo, TStage::Receive)) return *fault;
      if (FPending.empty()) return TUdpTimedOut{};
      TUdpDatagram next = std::move(FPending.front());
      FPending.pop_front();
      return next;
    }

   private:
    std::shared_ptr<TFakeUdpNetwork> FNetwork;
    std::string FHost;
    TUdpEndpoint FTo;
    std::deque<TUdpDatagram> FPending;
  };

  class TTransport final : public TUdpTransport {
   public:
    explicit TTransport(std::shared_ptr<TFakeUdpNetwork> network) : FNetwork(std::move(network)) {}

    std::vector<TUdpEndpoint> Resolve(const std::string& host, std::uint16_t port) override {
      if (FNetwork->OnLookup) FNetwork->OnLookup(host, port);
      FHost = host;
      std::vector<TUdpEndpoint> found;
      for (const TUdpEndpoint& address : FNetwork->Addresses)
        found.push_back(WithPort(address, port));
      return found;
    }

    TOpened Open(const TUdpEndpoint& to) override {
      FNetwork->Opened.push_back(to);
      if (auto fault = FNetwork->FaultAt(to, TStage::Open)) return *fault;
      return std::make_unique<TFakeConnection>(FNetwork, FHost, to);
    }

   private:
    std::shared_ptr<TFakeUdpNetwork> FNetwork;
    std::string FHost;  // the name last looked up
  };
};

// Field values of a server reply.
struct TNtpReplyFields {
  std::uint8_t Leap = 0;  // 3: server clock not synchronised
  std::uint8_t Mode = 4;  // server
  std::uint8_t Stratum = 1;
  std::optional<TNtpTimestamp> Receive;   // T2; defaults to the transmit time
  std::optional<TNtpTimestamp> Transmit;  // T3
};

inline void PutNtpWord(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A 48-byte server reply (version 3, mode 4 unless told otherwise) to request: it echoes the
// request's transmit timestamp as its originate timestamp.
inline std::vector<std::uint8_t> MakeNtpReply(const std::vector<std::uint8_t>& request,
                                              const TNtpReplyFields& fields) {
  std::vector<std::uint8_t> reply(kNtpPacketSize, 0);
  reply[0] = static_cast<std::uint8_t>(fields.Leap << 6 | 3 << 3 | (fields.Mode & 7));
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
