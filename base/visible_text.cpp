/*
 * Turns arbitrary bytes into valid UTF-8 in one pass from left to right. Escape asks SequenceAt
 * about each position, copies a valid sequence and writes a failing byte as an escape. Its
 * controls flag, the one difference between the two public functions, also has control and
 * steering code points escaped.
 */
#include "base/visible_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at text[at] (shortest form, no surrogates, at most
// U+10FFFF) and its code point; 0 when the byte there starts none.
size_t SequenceAt(std::string_view text, size_t at, uint32_t& cp)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(at);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t n;
    uint32_t min;
    if ((b & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    // Must precede the loop, which reads n - 1 bytes past at; a sequence cut off by the end of the
    // text counts as invalid.
    if (text.size() - at < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = cp << 6 | (byte(at + i) & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Code points that are no controls by their byte but move or split what follows.
bool Steers(uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E)
           || (cp >= 0x2066 && cp <= 0x2069);
}

void AddByte(std::string& out, unsigned char b)
{
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02x", b);
    out += esc;
}

std::string Escape(std::string_view text, bool controls)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        uint32_t cp = 0;
        const size_t n = SequenceAt(text, at, cp);
        if (n == 0) {
            AddByte(out, static_cast<unsigned char>(text[at]));
            // Skips just the bad byte, so a valid character right after it survives: E2 41 becomes
            // \xe2 and then A.
            ++at;
            continue;
        }
        if (controls && (cp < 0x20 || cp == 0x7F)) {
            if (cp == '\n')
                out += "\\n";
            else if (cp == '\r')
                out += "\\r";
            else if (cp == '\t')
                out += "\\t";
            else
                AddByte(out, static_cast<unsigned char>(cp));
        } else if (controls && Steers(cp)) {
            // Steers accepts nothing above 0x2069, so four hex digits suffice and the escape takes
            // seven bytes with its terminator.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
            out += esc;
        } else {
            out.append(text.substr(at, n));
        }
        at += n;
    }
    return out;
}

} // namespace

std::string VisibleText(std::string_view text)
{
    return Escape(text, true);
}

std::string ValidUtf8(std::string_view text)
{
    return Escape(text, false);
}
