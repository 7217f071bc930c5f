// Util: the version-information table of an executable file, the process-wide
// identity texts and small text helpers. No Qt. Texts are UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace selvora {

// Two rows of twenty texts, row after row: row 0 holds labels ("FileVersion = "),
// row 1 the values belonging to them; [row][index].
using TVersaoInfo = std::array<std::array<std::string, 20>, 2>;

// Empties entries 0 to count - 1 of both rows (count is clamped to 0..20).
void LimpaVersaoInfo(std::int32_t count, TVersaoInfo& info);

// Fills the table from the version resource of the file (a full path):
// index 0 holds "VersionInfoSize = " and the size of the version data, or
// "Versão não encontrada"; indices 1 to 10 the keys CompanyName,
// FileDescription, FileVersion, InternalName, LegalCopyright,
// LegalTradeMarks, OriginalFileName, ProductName, ProductVersion and
// Comments of the string table "041604E4" that the file has. Reports nothing
// else and never fails.
void LeVersaoInfo(const std::string& fileName, TVersaoInfo& info);

// The value stored for the key (upper/lower case of ASCII letters ignored,
// first match wins), or "None".
std::string ObterVersaoInfo(const std::string& key, const TVersaoInfo& info);

// The text with one trailing delimiter added (add) or removed (!add), as far
// as needed; the delimiter counts only when it is the whole last character.
std::string AjustaBarra(const std::string& text, const std::string& delimiter, bool add);

// A number of seconds as hours, minutes and seconds: "00:15:00"; the hours
// have at least two digits and the thousands separator between groups of
// three ("1.000:00:00"). Without a separator, the user's regional one.
std::string FormataTempo(std::uint32_t seconds, std::string_view thousandSeparator);
std::string FormataTempo(std::uint32_t seconds);

// Identity texts, written once at start-up.
extern std::string iAppPath;      // the executable's folder, ending in the platform's separator
extern TVersaoInfo iVersionInfo;  // the executable's version table
extern std::string iAppVersion;   // its FileVersion, or "None"
extern std::string iAppProject;   // "Selvora"
extern std::string iAppTitle;     // "Quorvane - Buscando o futuro"

}  // namespace selvora
