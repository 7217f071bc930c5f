// What the operating system tells of the network and of sleep: a watch on
// changes of the network (a link, an address or a route came or went), and
// how long the computer has been asleep since it started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace selvora {

// Watches the network for as long as it lives. Linux: an rtnetlink socket
// (links, IPv4 and IPv6 addresses and routes). Windows: the IP helper's
// notifications of interfaces, unicast addresses and routes.
class TNetworkWatch {
 public:
  virtual ~TNetworkWatch() = default;
};

// Calls changed after each change (once for a batch of messages that
// arrive together), on a thread of the watch's own or of the system's;
// never after the watch is destroyed. Empty when the system gives no watch.
std::unique_ptr<TNetworkWatch> MakeNetworkWatch(std::function<void()> changed);

// How long the computer has slept (suspended or hibernated) since it
// started: grows only across a sleep. Linux: CLOCK_BOOTTIME minus
// CLOCK_MONOTONIC. Windows: the tick count minus the unbiased interrupt
// time.
std::chrono::nanoseconds SleptTime();

}  // namespace selvora
