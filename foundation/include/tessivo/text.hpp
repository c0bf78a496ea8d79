// Small text helpers: quoting, trimming, case folding.
#pragma once

#include <string>
#include <string_view>

#include "tessivo/export.hpp"

namespace tessivo {

// Quotes `s` as a double-quoted string: `"` and `\` escaped, \a \b \f \n \r \t \v for those
// controls, \xNN for other non-printable bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printable code points. Printable UTF-8 passes through. This is what "%q" prints.
TESSIVO_EXPORT std::string Quote(std::string_view s);

// True when `s` holds a code point that Quote would escape.
TESSIVO_EXPORT bool HasNonPrintable(std::string_view s);

// Removes leading and trailing Unicode white space.
TESSIVO_EXPORT std::string_view TrimSpace(std::string_view s);

// True when the code point is Unicode white space.
TESSIVO_EXPORT bool IsSpace(char32_t c);

// The URL with the password of its user information, if it has one, replaced by "xxxxx", so
// that it can go into a message or a log ("http://u:xxxxx@host/"). The user information runs to
// the last '@' of the authority (which ends at the first '/', '?' or '#' after the "//"), so a
// password holding an '@' is masked whole and an '@' in the path or query masks nothing. In a
// redis URL, which has neither a path nor a query to hold an '@', it runs to the last '@' of the
// text, and a lone user or a text that is no URL is masked whole ("redis://xxxxx@host"). Works on
// the text alone, so a URL that does not parse is masked too. The one redactor of URLs for
// messages and logs.
TESSIVO_EXPORT std::string RedactURL(std::string_view url);

// The blanks of the C locale: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// Removes the leading and trailing bytes found in `chars`.
TESSIVO_EXPORT std::string_view TrimASCII(std::string_view s, std::string_view chars = kASCIISpace);

// ASCII letters lowered, or compared without regard to case; other bytes as they are.
TESSIVO_EXPORT std::string ToLowerASCII(std::string_view s);
TESSIVO_EXPORT bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tessivo
