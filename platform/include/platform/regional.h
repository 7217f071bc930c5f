// The user's regional formats, looked up anew at each use.
#pragma once

#include <memory>
#include <string>

#include "platform/datetime.h"

namespace selvora {

// Short date text of d ("31/12/2024" in pt_BR, "12/31/2024" in en_US).
std::string FormatShortDate(TDateTime d);
// Long time text of d ("23:59:58" in pt_BR, "11:59:58 PM" in en_US).
std::string FormatLongTime(TDateTime d);
// Digit-group separator of numbers ("." in pt_BR); may be empty.
std::string ThousandSeparator();

// The same three formats behind an interface, so that a caller can be given
// fixed ones in tests.
class TRegionalFormats {
 public:
  virtual ~TRegionalFormats() = default;
  virtual std::string ShortDate(TDateTime d) = 0;
  virtual std::string LongTime(TDateTime d) = 0;
  virtual std::string ThousandSeparator() = 0;
};

// The user's formats, through the three functions above.
std::unique_ptr<TRegionalFormats> MakeSystemRegionalFormats();

}  // namespace selvora
