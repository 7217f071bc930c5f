// Fuzz target: the clock helper's report line, as the window reads it.
// Anything read back formats to a line that reads back the same (the time
// to the millisecond, the step to the microsecond or, for the largest, the
// double's own precision), in a zone taken from the first two bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/timezone.h"
#include "sntp/SyncResult.h"
#include "support/dates.h"

using namespace selvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto bias = static_cast<std::int16_t>(data[0] << 8 | data[1]) % (14 * 60);
  SetTimeZoneSource([bias] { return testing::ZoneWithBias(bias); });
  const std::string_view line(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto read = ParseSyncResult(line);
  if (read) {
    const auto again = ParseSyncResult(FormatSyncResult(*read));
    if (!again || again->Kind != read->Kind || again->Text != read->Text ||
        ToMilliseconds(again->Reply) != ToMilliseconds(read->Reply) ||
        std::chrono::abs(again->Step - read->Step).count() >
            1000 + std::chrono::abs(read->Step).count() / 100000000000000) {
      std::fprintf(stderr, "sync_result: %.*s does not read back\n", static_cast<int>(line.size()),
                   line.data());
      std::abort();
    }
  }
  SetTimeZoneSource({});
  return 0;
}
