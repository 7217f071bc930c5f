#include "platform/network_watch.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// In this order: Winsock 2 before anything that brings in the old winsock.h.
#include <winsock2.h>
//
#include <ws2ipdef.h>
//
#include <iphlpapi.h>
#include <netioapi.h>
#include <realtimeapiset.h>
#include <windows.h>

#include <utility>

namespace selvora {
namespace {

// The IP helper calls back on threads of its own; CancelMibChangeNotify2
// waits for a callback that is running, so none comes after destruction.
class TIpHelperWatch final : public TNetworkWatch {
 public:
  explicit TIpHelperWatch(std::function<void()> changed) : FChanged(std::move(changed)) {}

  ~TIpHelperWatch() override {
    for (HANDLE h : {FInterfaces, FAddresses, FRoutes}) {
      if (h) CancelMibChangeNotify2(h);
    }
  }

  bool Start() {
    return NotifyIpInterfaceChange(AF_UNSPEC, &Interface, this, FALSE, &FInterfaces) == NO_ERROR &&
           NotifyUnicastIpAddressChange(AF_UNSPEC, &Address, this, FALSE, &FAddresses) ==
               NO_ERROR &&
           NotifyRouteChange2(AF_UNSPEC, &Route, this, FALSE, &FRoutes) == NO_ERROR;
  }

 private:
  static void WINAPI Interface(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
    static_cast<TIpHelperWatch*>(context)->FChanged();
  }
  static void WINAPI Address(void* context, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE) {
    static_cast<TIpHelperWatch*>(context)->FChanged();
  }
  static void WINAPI Route(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    static_cast<TIpHelperWatch*>(context)->FChanged();
  }

  std::function<void()> FChanged;
  HANDLE FInterfaces = nullptr;
  HANDLE FAddresses = nullptr;
  HANDLE FRoutes = nullptr;
};

}  // namespace

std::unique_ptr<TNetworkWatch> MakeNetworkWatch(std::function<void()> changed) {
  auto watch = std::make_unique<TIpHelperWatch>(std::move(changed));
  if (!watch->Start()) return nullptr;
  return watch;
}

std::chrono::nanoseconds SleptTime() {
  // Both count from start-up in 100 ns units (the tick count in ms); only
  // the tick count goes on while the computer sleeps.
  ULONGLONG unbiased = 0;
  QueryUnbiasedInterruptTime(&unbiased);
  const auto awake = std::chrono::nanoseconds(static_cast<long long>(unbiased) * 100);
  const auto since_start = std::chrono::milliseconds(GetTickCount64());
  return since_start > awake
             ? std::chrono::duration_cast<std::chrono::nanoseconds>(since_start - awake)
             : std::chrono::nanoseconds{0};
}

}  // namespace selvora
