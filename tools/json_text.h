// A JSON string literal for UTF-8 text, shared by the tools that print JSON.
#pragma once

#include <cstdio>
#include <string>

// Quotes the text byte by byte, escaping quotes, backslashes and control characters; multi-byte
// UTF-8 sequences pass through unchanged.
inline std::string JsonString(const std::string& utf8)
{
    std::string out = "\"";
    for (const char c : utf8) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test
        // below.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", b);
                out += esc;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}
