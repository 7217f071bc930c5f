/*
 * Gives the system's regional formats behind TRegionalFormats, each method forwarding to the free
 * function of the same purpose.
 */
#include "platform/regional.h"

namespace selvora {
namespace {

class TSystemRegionalFormats final : public TRegionalFormats {
 public:
  std::string ShortDate(TDateTime d) override { return FormatShortDate(d); }
  std::string LongTime(TDateTime d) override { return FormatLongTime(d); }
  // Qualified, because the member's own name hides the free function.
  std::string ThousandSeparator() override { return selvora::ThousandSeparator(); }
};

}  // namespace

std::unique_ptr<TRegionalFormats> MakeSystemRegionalFormats() {
  return std::make_unique<TSystemRegionalFormats>();
}

}  // namespace selvora
