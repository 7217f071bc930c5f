// The query against a real NTP server: chronyd on the loopback interface,
// started inside a user namespace with -x, so it never touches the clock.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Asio before any C++ library header: it picks its allocator by what the
// library has declared so far, and must pick as the SNTP library does.
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "sntp/IdSNTP.h"
#include "support/files.h"
#include "support/loopback_server.h"

extern char** environ;

namespace selvora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChronyd = "/usr/sbin/chronyd";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Runs argv to its end with its output discarded; true when it exits with 0.
bool RunsCleanly(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A chronyd serving NTP on 127.0.0.1 at a free port for the fixture's life.
class ChronyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kChronyd, X_OK) != 0) GTEST_SKIP() << kChronyd << " is not installed (chrony)";
    if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << kUnshare << " is not installed";
    if (!RunsCleanly({kUnshare, "--user", "--map-root-user", "true"})) {
      GTEST_SKIP() << "user namespaces are not available, so chronyd cannot run without "
                      "the right to set the clock";
    }
    FFolder.emplace("selvora-chrony-");
    FDir = FFolder->Path();
    FPort = UnusedLoopbackPort();
  }

  void TearDown() override {
    Stop();
    FFolder.reset();
  }

  // Starts chronyd; with localStratum it serves its own clock as stratum 8,
  // without it it has no time to give and says so (LI 3, stratum 0).
  void Start(bool localStratum) {
    const fs::path conf = FDir / "chrony.conf";
    std::ofstream(conf) << "port " << FPort << "\n"
                        << "bindaddress 127.0.0.1\n"
                        << "allow 127.0.0.1\n"
                        << (localStratum ? "local stratum 8\n" : "") << "cmdport 0\n"
                        << "bindcmdaddress /\n"
                        << "pidfile " << (FDir / "chronyd.pid").string() << "\n";
    const std::string log = (FDir / "chronyd.log").string();
    const std::string confPath = conf.string();
    const char* argv[] = {kUnshare, "--user", "--map-root-user", kChronyd, "-x", "-d", "-u",
                          "root",   "-f",     confPath.c_str(),  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed =
        posix_spawn(&FPid, kUnshare, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(failed, 0) << "cannot start chronyd";
    WaitUntilServing();
  }

  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = 0;
  }

  std::string Log() const { return ReadText(FDir / "chronyd.log"); }

  // The Asio transport, keeping a copy of every datagram it receives.
  class TRecordingTransport final : public TUdpTransport {
   public:
    explicit TRecordingTransport(std::vector<TUdpDatagram>& received) : FReceived(received) {}
    std::vector<TUdpEndpoint> Resolve(const std::string& host, std::uint16_t port) override {
      return FInner->Resolve(host, port);
    }
    TOpened Open(const TUdpEndpoint& to) override {
      TOpened opened = FInner->Open(to);
      if (auto* inner = std::get_if<std::unique_ptr<TConnection>>(&opened)) {
        return std::make_unique<TRecordingConnection>(std::move(*inner), FReceived);
      }
      return opened;
    }

   private:
    class TRecordingConnection final : public TConnection {
     public:
      TRecordingConnection(std::unique_ptr<TConnection> inner, std::vector<TUdpDatagram>& received)
          : FInner(std::move(inner)), FReceived(received) {}
      std::optional<TSocketError> Send(std::span<const std::uint8_t> bytes) override {
        return FInner->Send(bytes);
      }
      TUdpReceipt Receive(TDeadline deadline) override {
        TUdpReceipt receipt = FInner->Receive(deadline);
        if (auto* datagram = std::get_if<TUdpDatagram>(&receipt)) FReceived.push_back(*datagram);
        return receipt;
      }

     private:
      std::unique_ptr<TConnection> FInner;
      std::vector<TUdpDatagram>& FReceived;
    };

    std::unique_ptr<TUdpTransport> FInner = MakeAsioTransport();
    std::vector<TUdpDatagram>& FReceived;
  };

  std::unique_ptr<TIdSNTP> Client() {
    auto sntp = std::make_unique<TIdSNTP>(std::make_unique<TRecordingTransport>(FReceived));
    sntp->Host = "127.0.0.1";
    sntp->Port = FPort;
    sntp->ReceiveTimeout = 2000;
    return sntp;
  }

  std::vector<TUdpDatagram> FReceived;  // by the clients' transports

 private:
  // Sends plain client requests until chronyd answers one (or gives up).
  void WaitUntilServing() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    const asio::ip::udp::endpoint server{asio::ip::address_v4::loopback(), FPort};
    std::uint8_t request[48] = {0x1B, 0};
    request[40] = 0xE0;  // any non-zero transmit time
    std::uint8_t reply[64];
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < giveUp) {
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = 0;
        FAIL() << "chronyd ended at start:\n" << Log();
      }
      socket.send_to(asio::buffer(request), server);
      bool answered = false;
      socket.async_receive_from(asio::buffer(reply), FFrom,
                                [&](const asio::error_code& ec, std::size_t) { answered = !ec; });
      io.restart();
      io.run_for(100ms);
      if (answered) return;
      socket.cancel();
      io.restart();
      io.run();
      if (answered) return;
    }
    FAIL() << "chronyd does not answer:\n" << Log();
  }

  std::optional<TTempFolder> FFolder;
  fs::path FDir;
  std::uint16_t FPort = 0;
  pid_t FPid = 0;
  asio::ip::udp::endpoint FFrom;
};

TEST_F(ChronyTest, ServerWithLocalStratumGivesTheCurrentTime) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  auto sntp = Client();
  for (int i = 0; i < 3; ++i) {
    const TDateTime result = sntp->DateTime();
    const TDateTime now = NowLocal();
    ASSERT_NE(result, 0.0) << Log();
    EXPECT_LT(std::abs(ToMilliseconds(result) - ToMilliseconds(now)), 50);
    // Server and client share the clock: the offset is small and so is the
    // round trip on loopback.
    EXPECT_LT(std::abs(sntp->AdjustmentTime() * 86400.0), 0.050);
    EXPECT_LT(std::abs(sntp->RoundTripDelay() * 86400.0), 0.050);
  }
  ASSERT_EQ(FReceived.size(), 3u);
  EXPECT_EQ(FReceived[0].Bytes[1], 8);  // stratum of the local clock
}

TEST_F(ChronyTest, UnsynchronisedServerGivesZero) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  auto sntp = Client();
  EXPECT_EQ(sntp->DateTime(), 0.0);
  sntp->SetCheckStratum(false);
  EXPECT_EQ(sntp->DateTime(), 0.0);  // LI 3 still rejects it
  // Rejected replies, not timeouts.
  ASSERT_EQ(FReceived.size(), 2u);
  for (const TUdpDatagram& reply : FReceived) {
    ASSERT_EQ(reply.Bytes.size(), 48u);
    EXPECT_EQ(reply.Bytes[0] >> 6, 3);
    EXPECT_EQ(reply.Bytes[1], 0);
  }
}

}  // namespace
}  // namespace selvora::testing
