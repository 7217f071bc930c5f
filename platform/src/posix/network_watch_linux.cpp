#include "platform/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

namespace selvora {
namespace {

bool IsChange(std::uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return true;
    default:
      return false;
  }
}

// A thread blocked in poll() on the rtnetlink socket and on an eventfd that
// ends it: no wake-up while nothing changes.
class TNetlinkWatch final : public TNetworkWatch {
 public:
  TNetlinkWatch(int socket, int stop, std::function<void()> changed)
      : FSocket(socket), FStop(stop), FChanged(std::move(changed)), FThread([this] { Run(); }) {}

  ~TNetlinkWatch() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(FStop, &one, sizeof one);
    FThread.join();
    close(FSocket);
    close(FStop);
  }

 private:
  void Run() {
    std::array<pollfd, 2> fds{{{FSocket, POLLIN, 0}, {FStop, POLLIN, 0}}};
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Messages, or the error of messages the kernel dropped (POLLERR,
      // which the first read reports as ENOBUFS): once for the batch.
      if (fds[0].revents && Drain()) FChanged();
    }
  }

  // Reads every waiting message; true when one of them is a change.
  bool Drain() {
    bool changed = false;
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    for (;;) {
      const ssize_t n = recv(FSocket, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) changed = true;  // messages lost: assume a change
        return changed;
      }
      auto remaining = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
           h = NLMSG_NEXT(h, remaining)) {
        if (IsChange(h->nlmsg_type)) changed = true;
      }
    }
  }

  int FSocket;
  int FStop;
  std::function<void()> FChanged;
  std::thread FThread;  // last: starts once the rest is ready
};

}  // namespace

std::unique_ptr<TNetworkWatch> MakeNetworkWatch(std::function<void()> changed) {
  const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    if (stop >= 0) close(stop);
    return nullptr;
  }
  return std::make_unique<TNetlinkWatch>(s, stop, std::move(changed));
}

std::chrono::nanoseconds SleptTime() {
  timespec boot{}, monotonic{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  const auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return ns(boot) - ns(monotonic);
}

}  // namespace selvora
