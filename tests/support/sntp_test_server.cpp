// The loopback SNTP server as a program of its own, for the scripts that
// need one (the end-to-end suites, the footprint benchmark, the privilege
// test). See Usage() below.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/sntp_server.h"

namespace {

using namespace selvora::testing;

// Inserts kSntpBehaviours at %s. Called for --help on stdout and after an argument error on
// stderr.
void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: sntp_test_server [--address ADDRESS] [--port PORT] [--offset SECONDS]\n"
      "                        [--forged SECONDS] [--delay MS] [--kernel-timestamps]\n"
      "                        [BEHAVIOUR [ARGUMENT...]]\n"
      "\n"
      "Serves SNTP on --address (127.0.0.1; :: for every address of both families) at --port\n"
      "(a free one by default), with a second socket on another port for\n"
      "datagrams \"from another port\". The server's clock runs --offset seconds ahead of this\n"
      "machine's (0); forged datagrams carry a clock --forged seconds ahead (-7200).\n"
      "--delay holds every datagram back MS milliseconds each way; --kernel-timestamps takes\n"
      "the arrival of a request from the kernel.\n"
      "\n"
      "Behaviours:\n"
      "%s"
      "\n"
      "Prints one JSON object a line: first {\"port\": P, \"other_port\": Q}; then for every\n"
      "datagram received {\"request\": I, \"from_port\": P, \"received_at\": S, \"bytes\": HEX}\n"
      "(I counts from 0; S is the server's clock at its arrival, in seconds since 1970), and\n"
      "for every datagram sent {\"sent\": I, \"other_port\": B, \"genuine\": B, \"bytes\": HEX}\n"
      "(I is the request it answers; genuine: the true answer from the port asked).\n"
      "Serves until SIGTERM or SIGINT, or until its standard input ends when that is a pipe.\n",
      kSntpBehaviours);
}

// Serialises lines from main and from the server thread, so JSON objects never interleave.
std::mutex output;

void PrintLine(const std::string& line) {
  std::lock_guard lock(output);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed after every line, so a script reading through a pipe sees it at once instead of when
  // the buffer fills.
  std::fflush(stdout);
}

// Writes two lowercase hex digits per byte, high nibble first.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Seconds since 1970 to the nanosecond, as a JSON number.
std::string Seconds(TServerTime t) {
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  char text[40];
  // Splits the nanosecond count into whole seconds and a nine-digit zero-padded fraction;
  // 1500000000 ns prints 1.500000000.
  std::snprintf(text, sizeof text, "%lld.%09lld", ns / 1000000000, ns % 1000000000);
  return text;
}

std::chrono::nanoseconds SecondsArgument(const char* text) {
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // Rejects an empty or partly numeric argument, NaN, infinity, and magnitudes above 1e10 seconds.
  if (end == text || *end != '\0' || !std::isfinite(seconds) || std::fabs(seconds) > 1e10) {
    throw std::invalid_argument(std::string("not a number of seconds: ") + text);
  }
  // Rounds to the nearest nanosecond; "-0.25" gives -250000000 ns.
  return std::chrono::nanoseconds{std::llround(seconds * 1e9)};
}

}  // namespace

int main(int argc, char** argv) {
  TServerClocks clocks;
  TLoopbackServer::TOptions options;
  std::vector<std::string> words;
  TLoopbackServer::TExchangeHandler behaviour;
  try {
    int i = 1;
    // Options are read while words start with "--". The first other word begins the behaviour and
    // its arguments.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
      const std::string option = argv[i];
      // An option that needs a value but comes last in argv falls to the error branch.
      const bool hasValue = i + 1 < argc;
      if (option == "--help") {
        Usage(stdout);
        return 0;
      } else if (option == "--kernel-timestamps") {
        options.KernelTimestamps = true;
      } else if (option == "--offset" && hasValue) {
        clocks.Offset = SecondsArgument(argv[++i]);
      } else if (option == "--forged" && hasValue) {
        clocks.Forged = SecondsArgument(argv[++i]);
      } else if (option == "--address" && hasValue) {
        options.Address = asio::ip::make_address(argv[++i]);
      } else if (option == "--port" && hasValue) {
        // stoi throws on text that does not start with a number, and the catch below turns that
        // into usage and exit code 2.
        options.Port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
      } else if (option == "--delay" && hasValue) {
        options.OneWayDelay = std::chrono::milliseconds{std::stoi(argv[++i])};
      } else {
        throw std::invalid_argument("unknown option or missing value: " + option);
      }
    }
    words.assign(argv + i, argv + argc);
    // The behaviour is built before any socket is opened, so unknown words exit with code 2
    // without serving.
    behaviour = SntpBehaviour(words, clocks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sntp_test_server: %s\n\n", e.what());
    Usage(stderr);
    return 2;
  }

  // The signals that end the server wait for main(); every thread started
  // from here on keeps them blocked.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  // Must come before the server's constructor starts its thread, so that the thread inherits the
  // blocked mask and a signal can only be taken by sigwait.
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  const auto offset = std::chrono::duration_cast<TLoopbackServer::TClock::duration>(clocks.Offset);
  // Runs on the server thread after each datagram has been sent.
  options.Sent = [](std::size_t index, const TLoopbackServer::TOutgoing& datagram) {
    PrintLine("{\"sent\": " + std::to_string(index) +
              ", \"other_port\": " + (datagram.FromOtherPort ? "true" : "false") +
              ", \"genuine\": " + (datagram.Genuine ? "true" : "false") + ", \"bytes\": \"" +
              Hex(datagram.Bytes) + "\"}");
  };
  TLoopbackServer server(
      [&behaviour, offset](TLoopbackServer::TExchange& exchange) {
        PrintLine("{\"request\": " + std::to_string(exchange.Index()) +
                  ", \"from_port\": " + std::to_string(exchange.FromPort()) +
                  ", \"received_at\": " + Seconds(exchange.Arrival() + offset) + ", \"bytes\": \"" +
                  Hex(exchange.Request()) + "\"}");
        // The request line is printed before the behaviour runs, so it precedes the lines of the
        // datagrams sent in answer.
        behaviour(exchange);
      },
      options);
  // Printed after construction, when both sockets are bound, so a script can read the ports from
  // the first line.
  PrintLine("{\"port\": " + std::to_string(server.Port()) +
            ", \"other_port\": " + std::to_string(server.OtherPort()) + "}");

  // Started through a pipe, the server ends with the program that holds it.
  struct stat input {};
  if (fstat(STDIN_FILENO, &input) == 0 && S_ISFIFO(input.st_mode)) {
    // Detached. It reads until end of input or an error, then sends SIGTERM to this process, where
    // sigwait receives it.
    std::thread([] {
      char buffer[256];
      while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int received = 0;
  // Returning from main destroys server, whose destructor stops and joins its thread.
  sigwait(&endSignals, &received);
  return 0;
}
