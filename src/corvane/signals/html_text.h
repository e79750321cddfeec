#pragma once
// HTML character references in outside text (feed titles and descriptions).
#include <string>
#include <string_view>

namespace corvane::signals {

// Replaces every named and numeric character reference by its characters, as
// browsers read them in text: the HTML standard's names, with or without the final
// ";" where the standard allows it, the longest known name that starts a reference
// without ";", and the Windows-1252 reading of references to 0x80..0x9F. Unknown
// names stay as written; references to surrogates or beyond U+10FFFF give U+FFFD,
// references to control characters and non-characters give nothing.
std::string unescape_html(std::string_view text);

}  // namespace corvane::signals
