// GBK bytes of the core <-> QString at the windows' edge. The conversion itself is the
// code page unit of the modem library that every windowed program links.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "modem/codepage.h"

inline QString FromGbk(std::string_view gbk)
{
    const std::u16string text = GbkToUtf16(gbk);
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToGbk(const QString& text)
{
    return Utf16ToGbk(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<size_t>(text.size())));
}
