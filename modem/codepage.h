// The system's ANSI code page: GBK (code page 936) whatever the machine's locale, over glibc
// iconv. Every function is thread-safe (each thread keeps its own converters) and never fails:
// a character without a form in the target becomes "?", and so does every input sequence that
// is not valid in its source encoding. GBK byte 0x80 is the euro sign, as in code page 936.
#pragma once

#include <string>
#include <string_view>

// UTF-16 code units (UCS2 plus surrogate pairs) to GBK bytes. A character outside GBK (also a
// surrogate pair) becomes one "?", a lone surrogate one "?".
std::string Utf16ToGbk(std::u16string_view text);

// GBK bytes to UTF-16 code units. A lead byte with a trail byte that has no character becomes
// one "?" for both; any other byte that does not start a GBK character becomes one "?".
std::u16string GbkToUtf16(std::string_view text);

// GBK bytes to UTF-8 (for text leaving the core: SQLite, JSON, the daemon's output); the
// result is always valid UTF-8. Invalid GBK as in GbkToUtf16.
std::string GbkToUtf8(std::string_view text);

// UTF-8 to GBK bytes. A character outside GBK becomes one "?", each byte of an invalid UTF-8
// sequence one "?".
std::string Utf8ToGbk(std::string_view text);
