// The seams of a test build of the clock service: the values SELVORA_SERVERS
// and SELVORA_CLOCK_SINK (REG_SZ, as the environment variables of the
// program's test build) of the service's key Parameters in the registry,
// which only an administrator may write. Only test builds link this.
#pragma once

#include "sntp/TestSeams.h"

namespace selvora::ajuste {

TTestSeams ReadServiceSeams(const wchar_t* service);

}  // namespace selvora::ajuste
