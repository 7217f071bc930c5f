// UTF-8 and UTF-16 conversions for the Windows side of the platform layer.
#pragma once

#include <string>
#include <string_view>

namespace selvora::windows {

// Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

}  // namespace selvora::windows
