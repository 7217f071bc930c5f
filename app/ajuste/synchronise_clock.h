// One synchronisation as whatever sets the clock runs it: the exchange with
// servers[index] (a reply awaited 5000 ms) and, on a usable reply, the clock
// moved by the offset it measured. Never raises (see QueryAndSet).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "platform/local_clock.h"
#include "sntp/IdSNTP.h"
#include "sntp/Servidores.h"
#include "sntp/SyncResult.h"

namespace selvora {

inline TSyncResult SynchroniseClock(std::span<const TServidor> servers, std::size_t index,
                                    TLocalClock& clock) {
  // The client reads the clock it is given; it does not own it.
  TIdSNTP sntp(nullptr, std::shared_ptr<TLocalClock>(std::shared_ptr<TLocalClock>(), &clock));
  sntp.ReceiveTimeout = 5000;
  sntp.Host = servers[index].Host;
  sntp.Port = servers[index].Port;
  return QueryAndSet(sntp, clock);
}

}  // namespace selvora
