#include "modem/codepage.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

enum Enc { Gbk, Utf16, Utf8, EncCount };

const char* IconvName(Enc e)
{
    switch (e) {
    case Gbk:
        return "CP936";
    case Utf16:
        // Native order without a byte-order mark, so that char16_t buffers pass as they are.
        return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    default:
        return "UTF-8";
    }
}

iconv_t OpenConverter(Enc from, Enc to)
{
    iconv_t cd = iconv_open(IconvName(to), IconvName(from));
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // glibc knows code page 936 as an alias of its GBK module; try the module's own name.
        cd = iconv_open(to == Gbk ? "GBK" : IconvName(to), from == Gbk ? "GBK" : IconvName(from));
    }
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv cannot convert between GBK and Unicode");
    return cd;
}

// iconv descriptors are not safe to share between threads; each thread opens its own on
// first use and closes them when it ends.
class Converters {
public:
    Converters() = default;
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;
    ~Converters()
    {
        for (auto& row : m_cd)
            for (iconv_t cd : row)
                if (cd)
                    iconv_close(cd);
    }
    iconv_t Get(Enc from, Enc to)
    {
        iconv_t& cd = m_cd[from][to];
        if (!cd)
            cd = OpenConverter(from, to);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return cd;
    }

private:
    iconv_t m_cd[EncCount][EncCount] = {};
};

thread_local Converters t_converters;

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* p, size_t n)
{
    const unsigned char c = p[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// How many input bytes one "?" stands for when iconv stops at p.
size_t BadInputLength(Enc from, const char* p, size_t n)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    switch (from) {
    case Gbk:
        // A lead byte with a trail byte in range is one (unassigned) character.
        if (n >= 2 && u[0] >= 0x81 && u[0] <= 0xFE && u[1] >= 0x40 && u[1] <= 0xFE && u[1] != 0x7F)
            return 2;
        return 1;
    case Utf16: {
        if (n < 2)
            return n;
        char16_t first, second;
        std::memcpy(&first, p, 2);
        if (n >= 4 && first >= 0xD800 && first <= 0xDBFF) {
            std::memcpy(&second, p + 2, 2);
            if (second >= 0xDC00 && second <= 0xDFFF)
                return 4;
        }
        return 2;
    }
    default: {
        const size_t len = Utf8SequenceLength(u, n);
        return len ? len : 1;
    }
    }
}

std::string Convert(Enc from, Enc to, const char* in, size_t inBytes)
{
    iconv_t cd = t_converters.Get(from, to);
    std::string out;
    out.resize(inBytes * 2 + 16);
    size_t used = 0;
    const char16_t question16 = u'?';
    const std::string_view question = to == Utf16
        ? std::string_view(reinterpret_cast<const char*>(&question16), sizeof question16)
        : std::string_view("?", 1);

    char* src = const_cast<char*>(in);
    size_t srcLeft = inBytes;
    while (srcLeft > 0) {
        if (out.size() - used < 16)
            out.resize(out.size() * 2);
        char* dst = out.data() + used;
        size_t dstLeft = out.size() - used;
        const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        used = out.size() - dstLeft;
        if (rc != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ (invalid or without a form in the target) or EINVAL (cut off at the end).
        const size_t skip = BadInputLength(from, src, srcLeft);
        src += skip;
        srcLeft -= skip;
        if (out.size() - used < question.size())
            out.resize(out.size() * 2);
        std::memcpy(out.data() + used, question.data(), question.size());
        used += question.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
}

}  // namespace

std::string Utf16ToGbk(std::u16string_view text)
{
    return Convert(Utf16, Gbk, reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

std::u16string GbkToUtf16(std::string_view text)
{
    const std::string bytes = Convert(Gbk, Utf16, text.data(), text.size());
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
}

std::string GbkToUtf8(std::string_view text)
{
    return Convert(Gbk, Utf8, text.data(), text.size());
}

std::string Utf8ToGbk(std::string_view text)
{
    return Convert(Utf8, Gbk, text.data(), text.size());
}
