#include "modem/pdu_codec.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "modem/answer_fields.h"
#include "modem/codepage.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads octets off the hex text of one PDU. The text ends for good at the first character
// that is not a hex digit, so the "\r\n" closing a listing line (or the zero at the end of a
// string) is never read beyond; a lone last digit is no octet.
class OctetCursor {
public:
    explicit OctetCursor(const char* text) : m_p(text) {}

    // How many of the next count octets are there (complete pairs of hex digits).
    int Available(int count) const
    {
        int n = 0;
        while (n < count && HexValue(m_p[2 * n]) >= 0 && HexValue(m_p[2 * n + 1]) >= 0)
            ++n;
        return n;
    }
    const char* Here() const { return m_p; }
    void Skip(int octets)
    {
        m_p += 2 * octets;
        m_read += octets;
    }
    bool Next(uint8_t& octet)
    {
        if (Available(1) < 1)
            return false;
        octet = static_cast<uint8_t>(HexValue(m_p[0]) << 4 | HexValue(m_p[1]));
        Skip(1);
        return true;
    }
    int Read() const { return m_read; }

private:
    const char* m_p;
    int m_read = 0;
};

// TS 23.038 GSM 7-bit default alphabet; the escape slot 0x1B holds a non-character.
constexpr char16_t kGsmDefault[128] = {
    u'@',    u'\u00A3', u'$',     u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00C7', u'\n',  u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',
    u'\u0394', u'_',    u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', u'\uFFFF', u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',    u'!',     u'"',     u'#',     u'\u00A4', u'%',     u'&',     u'\'',
    u'(',    u')',     u'*',     u'+',     u',',     u'-',     u'.',     u'/',
    u'0',    u'1',     u'2',     u'3',     u'4',     u'5',     u'6',     u'7',
    u'8',    u'9',     u':',     u';',     u'<',     u'=',     u'>',     u'?',
    u'\u00A1', u'A',   u'B',     u'C',     u'D',     u'E',     u'F',     u'G',
    u'H',    u'I',     u'J',     u'K',     u'L',     u'M',     u'N',     u'O',
    u'P',    u'Q',     u'R',     u'S',     u'T',     u'U',     u'V',     u'W',
    u'X',    u'Y',     u'Z',     u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',   u'b',     u'c',     u'd',     u'e',     u'f',     u'g',
    u'h',    u'i',     u'j',     u'k',     u'l',     u'm',     u'n',     u'o',
    u'p',    u'q',     u'r',     u's',     u't',     u'u',     u'v',     u'w',
    u'x',    u'y',     u'z',     u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',
};

constexpr char kEscape = 0x1B;

// TS 23.038 extension table, reached by the escape septet.
struct GsmExtension {
    char septet;
    char16_t ch;
};
constexpr GsmExtension kGsmExtension[] = {
    {0x0A, u'\f'}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
    {0x3C, u'['},  {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, u'\u20AC'},
};

// One septet sequence as UTF-16. An escape before an unknown code shows the default
// character of that code; a doubled or dangling escape shows a space (TS 23.038).
std::u16string GsmToUtf16(const char* septets, int count)
{
    std::u16string out;
    for (int i = 0; i < count; ++i) {
        const char s = static_cast<char>(septets[i] & 0x7F);
        if (s != kEscape) {
            out += kGsmDefault[static_cast<unsigned char>(s)];
            continue;
        }
        if (i + 1 >= count) {
            out += u' ';
            break;
        }
        const char e = static_cast<char>(septets[++i] & 0x7F);
        char16_t ch = e == kEscape ? u' ' : kGsmDefault[static_cast<unsigned char>(e)];
        for (const auto& x : kGsmExtension)
            if (x.septet == e)
                ch = x.ch;
        out += ch;
    }
    return out;
}

// Bytes of the GBK character that starts with lead.
int GbkCharLength(unsigned char lead)
{
    return lead >= 0x81 && lead <= 0xFE ? 2 : 1;
}

// Copies GBK text into out (room for maxBytes bytes and a zero), cut at a whole character.
int CopyWholeChars(const std::string& gbk, char* out, int maxBytes)
{
    int n = 0;
    const int size = static_cast<int>(gbk.size());
    while (n < size) {
        const int len = std::min(GbkCharLength(static_cast<unsigned char>(gbk[n])), size - n);
        if (n + len > maxBytes)
            break;
        n += len;
    }
    std::memcpy(out, gbk.data(), n);
    out[n] = '\0';
    return n;
}

constexpr int kMaxAddressDigits = 20;  // the number fields hold 20 characters and a zero
static_assert(sizeof PduFields::number == kMaxAddressDigits + 1 && sizeof PduFields::scNumber == kMaxAddressDigits + 1);

// Semi-octet digits of an address, at most kMaxAddressDigits of them, from the octets there
// are: all of its semi-octets but a trailing filler F. An odd count filled with another digit
// (as some networks send "05" for the length 1) keeps that digit too.
void TakeDigits(CSms& sms, OctetCursor& cur, int octets, char* field)
{
    char digits[2 * 255 + 1];
    const int avail = cur.Available(octets);
    const int kept = sms.SwapDigitsIn(cur.Here(), digits, 2 * avail);
    const int n = std::min(kept, kMaxAddressDigits);
    std::memcpy(field, digits, n);
    field[n] = '\0';
    cur.Skip(avail);
}

// TP-UD header: keeps the concatenation of IE 00 (8-bit reference) or IE 08 (16-bit
// reference); every other element is skipped. An element that runs past the header ends it.
void ReadUserDataHeader(const uint8_t* h, int len, PduFields& f)
{
    int i = 0;
    while (i + 2 <= len) {
        const int iei = h[i];
        const int iedl = h[i + 1];
        const uint8_t* d = h + i + 2;
        if (i + 2 + iedl > len)
            break;
        int ref = -1, total = 0, seq = 0, bits = 0;
        if (iei == 0x00 && iedl == 3) {
            ref = d[0];
            total = d[1];
            seq = d[2];
            bits = 8;
        } else if (iei == 0x08 && iedl == 4) {
            ref = d[0] << 8 | d[1];
            total = d[2];
            seq = d[3];
            bits = 16;
        }
        // A zero total or a sequence number outside 1..total marks the element to be ignored.
        if (ref >= 0 && total > 0 && seq >= 1 && seq <= total) {
            f.concatRef = ref;
            f.concatTotal = total;
            f.concatSeq = seq;
            f.concatRefBits = bits;
        }
        i += 2 + iedl;
    }
}

}  // namespace

int CSms::HexToOctets(const char* text, uint8_t* octets, int charCount)
{
    int n = 0;
    for (; n < charCount / 2; ++n) {
        const int hi = HexValue(text[2 * n]);
        const int lo = hi < 0 ? -1 : HexValue(text[2 * n + 1]);
        if (lo < 0)
            break;
        octets[n] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return n;
}

int CSms::SwapDigitsIn(const char* text, char* digits, int charCount)
{
    int n = 0;
    for (int i = 0; i + 1 < charCount; i += 2) {
        digits[n++] = text[i + 1];
        digits[n++] = text[i];
    }
    if (n > 0 && (digits[n - 1] == 'F' || digits[n - 1] == 'f'))
        --n;  // filler of an odd digit count
    digits[n] = '\0';
    return n;
}

int CSms::UnpackSeptets(const uint8_t* octets, char* text, int octetCount)
{
    const int count = octetCount * 8 / 7;
    for (int i = 0; i < count; ++i) {
        const int bit = i * 7;
        const int byte = bit / 8;
        const int shift = bit % 8;
        int v = octets[byte] >> shift;
        if (shift > 1)
            v |= octets[byte + 1] << (8 - shift);
        text[i] = static_cast<char>(v & 0x7F);
    }
    text[count] = '\0';
    return count;
}

int CSms::Ucs2ToAnsi(const uint8_t* octets, char* text, int octetCount)
{
    constexpr int kMaxBytes = 160;
    std::u16string units(octetCount / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(octets[2 * i] << 8 | octets[2 * i + 1]);
    const std::string gbk = Utf16ToGbk(units);
    if (gbk.size() > kMaxBytes) {
        text[0] = '\0';
        return 0;
    }
    std::memcpy(text, gbk.data(), gbk.size());
    text[gbk.size()] = '\0';
    return static_cast<int>(gbk.size());
}

int CSms::CopyOctets(const uint8_t* octets, char* text, int count)
{
    std::memcpy(text, octets, count);
    text[count] = '\0';
    return count;
}

int CSms::OctetsToHex(const uint8_t* octets, char* text, int count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        text[2 * i] = kDigits[octets[i] >> 4];
        text[2 * i + 1] = kDigits[octets[i] & 0x0F];
    }
    text[2 * count] = '\0';
    return 2 * count;
}

int CSms::SwapDigitsOut(const char* digits, char* text, int count)
{
    int n = 0;
    for (int i = 0; i < count; i += 2) {
        text[n++] = i + 1 < count ? digits[i + 1] : 'F';
        text[n++] = digits[i];
    }
    text[n] = '\0';
    return n;
}

int CSms::PackSeptets(const char* text, uint8_t* octets, int count)
{
    const int octetCount = (count * 7 + 7) / 8;
    std::memset(octets, 0, octetCount);
    for (int i = 0; i < count; ++i) {
        const int s = text[i] & 0x7F;
        const int bit = i * 7;
        const int byte = bit / 8;
        const int shift = bit % 8;
        octets[byte] = static_cast<uint8_t>(octets[byte] | (s << shift));
        if (shift > 1)
            octets[byte + 1] = static_cast<uint8_t>(s >> (8 - shift));
    }
    return octetCount;
}

int CSms::AnsiToUcs2(const char* text, uint8_t* octets, int maxOctets)
{
    const std::u16string units = GbkToUtf16(text);
    if (static_cast<int>(units.size()) * 2 > maxOctets)
        return -1;
    for (size_t i = 0; i < units.size(); ++i) {
        octets[2 * i] = static_cast<uint8_t>(units[i] >> 8);
        octets[2 * i + 1] = static_cast<uint8_t>(units[i] & 0xFF);
    }
    return static_cast<int>(units.size()) * 2;
}

int CSms::GsmToAnsi(const char* septets, int count, char* text, int maxBytes)
{
    return CopyWholeChars(Utf16ToGbk(GsmToUtf16(septets, count)), text, maxBytes);
}

int CSms::AnsiToGsm(const char* text, char* septets, int maxSeptets)
{
    std::string out;
    for (const char16_t ch : GbkToUtf16(text)) {
        const char16_t* def = std::find(std::begin(kGsmDefault), std::end(kGsmDefault), ch);
        if (def != std::end(kGsmDefault)) {
            out += static_cast<char>(def - kGsmDefault);
            continue;
        }
        const auto ext = std::find_if(std::begin(kGsmExtension), std::end(kGsmExtension),
                                      [ch](const GsmExtension& x) { return x.ch == ch; });
        if (ext != std::end(kGsmExtension)) {
            out += kEscape;
            out += ext->septet;
        } else {
            out += '?';
        }
    }
    if (static_cast<int>(out.size()) > maxSeptets)
        return -1;
    std::memcpy(septets, out.data(), out.size());
    return static_cast<int>(out.size());
}

int32_t CSms::DecodePdu(const char* pdu, PduFields& fields)
{
    return DecodePdu(pdu, fields, nullptr);
}

namespace {

// How the user data is written, by TP-DCS (TS 23.038 4).
enum class Alphabet { Gsm7, Octets, Ucs2 };

Alphabet AlphabetOf(uint8_t dcs)
{
    if (UserDataOf(dcs) != UserDataKind::Text)
        return Alphabet::Octets;
    switch (dcs >> 4) {
    case 0x0: case 0x1: case 0x2: case 0x3:  // general data coding
    case 0x4: case 0x5: case 0x6: case 0x7:  // the same, marked for automatic deletion
        return ((dcs >> 2) & 0x03) == 0x02 ? Alphabet::Ucs2 : Alphabet::Gsm7;  // 11 reserved: 7-bit
    case 0xE:  // message waiting indication, store message, UCS2
        return Alphabet::Ucs2;
    default:  // message waiting 1100/1101, data coding 1111, reserved 1000..1011: 7-bit
        return Alphabet::Gsm7;
    }
}

// The walk over the fields of one transfer unit; each step returns false at the first field
// that is not there, leaving what was read in the fields.
class PduReader {
public:
    PduReader(CSms& sms, const char* pdu, PduFields& f) : m_sms(sms), m_cur(pdu), m_f(f) {}

    void Walk()
    {
        uint8_t fo;
        if (!ServiceCentre() || !m_cur.Next(fo))
            return;
        const int mti = fo & 0x03;
        m_f.type = mti == 1 ? PduType::Submit : mti == 2 ? PduType::StatusReport : PduType::Deliver;
        const bool udhi = (fo & 0x40) != 0;
        switch (m_f.type) {
        case PduType::Deliver:
            // TP-OA, TP-PID, TP-DCS, TP-SCTS, TP-UDL, TP-UD
            if (Address() && Next(m_f.pid) && Next(m_f.dcs) && TimeStamp(m_f.timeStamp))
                UserData(udhi);
            break;
        case PduType::Submit: {
            // TP-MR, TP-DA, TP-PID, TP-DCS, TP-VP (by TP-VPF: none, relative, enhanced or
            // absolute), TP-UDL, TP-UD
            uint8_t mr;
            const int vpf = (fo >> 3) & 0x03;
            const int vpOctets = vpf == 0 ? 0 : vpf == 2 ? 1 : 7;
            if (Next(mr) && Address() && Next(m_f.pid) && Next(m_f.dcs) && Skip(vpOctets))
                UserData(udhi);
            break;
        }
        case PduType::StatusReport:
            StatusReport(udhi);
            break;
        }
    }

    int32_t result = 0;
    bool headerComplete = false;
    bool dataComplete = false;
    int OctetsRead() const { return m_cur.Read(); }

private:
    bool Next(uint8_t& octet) { return m_cur.Next(octet); }
    bool Skip(int octets)
    {
        const int avail = m_cur.Available(octets);
        m_cur.Skip(avail);
        return avail == octets;
    }

    // SMSC address: length in octets (type octet included); 0 means no type octet.
    bool ServiceCentre()
    {
        uint8_t len, type;
        if (!m_cur.Next(len))
            return false;
        if (len == 0)
            return true;
        if (!m_cur.Next(type))
            return false;
        TakeDigits(m_sms, m_cur, len - 1, m_f.scNumber);
        return m_cur.Read() >= 1 + len;
    }

    // TP-OA, TP-DA or TP-RA: length in semi-octets, then the type of address.
    bool Address()
    {
        uint8_t digits, type;
        if (!m_cur.Next(digits) || !m_cur.Next(type))
            return false;
        const int octets = (digits + 1) / 2;
        if ((type & 0x70) == 0x50) {
            // Alphanumeric: GSM 7-bit text packed into the semi-octets.
            uint8_t packed[128];
            char septets[160];
            const int avail = m_cur.Available(octets);
            m_sms.HexToOctets(m_cur.Here(), packed, 2 * avail);
            const int n = std::min(m_sms.UnpackSeptets(packed, septets, avail), digits * 4 / 7);
            m_sms.GsmToAnsi(septets, n, m_f.number, kMaxAddressDigits);
            m_cur.Skip(avail);
            return avail == octets;
        }
        const int before = m_cur.Read();
        TakeDigits(m_sms, m_cur, octets, m_f.number);
        return m_cur.Read() - before == octets;
    }

    // TP-SCTS (or TP-DT): seven octets of swapped digits, the time zone left as it is.
    bool TimeStamp(char* field)
    {
        const int octets = m_cur.Available(7);
        m_sms.SwapDigitsIn(m_cur.Here(), field, 2 * octets);
        m_cur.Skip(octets);
        return octets == 7;
    }

    // TP-MR, TP-RA, TP-SCTS, TP-DT, TP-ST, then what TP-PI announces: TP-PID, TP-DCS, TP-UDL
    // with TP-UD. No TP-PI, or one of FF (the storage's padding), ends the report.
    void StatusReport(bool udhi)
    {
        uint8_t mr;
        char dischargeTime[16];
        if (!Next(mr) || !Address() || !TimeStamp(m_f.timeStamp) || !TimeStamp(dischargeTime) || !Next(m_f.status))
            return;
        headerComplete = true;
        uint8_t pi;
        if (!Next(pi) || pi == 0xFF) {
            dataComplete = true;
            return;
        }
        // Further TP-PI octets follow while the extension bit is set.
        for (uint8_t more = pi; more & 0x80;)
            if (!Next(more))
                return;
        if ((pi & 0x01) && !Next(m_f.pid))
            return;
        if ((pi & 0x02) && !Next(m_f.dcs))
            return;
        if (!(pi & 0x04)) {
            dataComplete = true;
            return;
        }
        UserData(udhi);
    }

    // TP-UDL (septets for the default alphabet, octets otherwise), then TP-UD, as much of it
    // as there is.
    void UserData(bool udhi)
    {
        uint8_t udl;
        if (!m_cur.Next(udl))
            return;
        headerComplete = true;
        m_f.userData = UserDataOf(m_f.dcs);
        const Alphabet alphabet = AlphabetOf(m_f.dcs);

        uint8_t ud[256];
        const int wanted = alphabet == Alphabet::Gsm7 ? (udl * 7 + 7) / 8 : udl;
        const int have = m_cur.Available(wanted);
        m_sms.HexToOctets(m_cur.Here(), ud, 2 * have);
        m_cur.Skip(have);
        dataComplete = have == wanted;

        // TP-UDH: its length octet, then information elements; not text.
        int headerOctets = 0;
        if (udhi && have > 0) {
            headerOctets = std::min(1 + ud[0], have);
            ReadUserDataHeader(ud + 1, headerOctets - 1, m_f);
        }

        if (alphabet == Alphabet::Gsm7) {
            // The text starts at the septet boundary after the header (fill bits skipped).
            char septets[300];
            const int count = std::min<int>(m_sms.UnpackSeptets(ud, septets, have), udl);
            const int skip = std::min((headerOctets * 8 + 6) / 7, count);
            result = m_sms.GsmToAnsi(septets + skip, count - skip, m_f.text, sizeof m_f.text - 1);
        } else if (alphabet == Alphabet::Ucs2) {
            result = m_sms.Ucs2ToAnsi(ud + headerOctets, m_f.text, have - headerOctets);
        } else {
            result = m_sms.CopyOctets(ud + headerOctets, m_f.text, have - headerOctets);
        }
    }

    CSms& m_sms;
    OctetCursor m_cur;
    PduFields& m_f;
};

}  // namespace

UserDataKind UserDataOf(uint8_t dcs)
{
    const int group = dcs >> 4;
    if (group <= 0x7) {
        if (dcs & 0x20)
            return UserDataKind::Compressed;
        return ((dcs >> 2) & 0x03) == 0x01 ? UserDataKind::EightBitData : UserDataKind::Text;
    }
    if (group == 0xF && (dcs & 0x04))
        return UserDataKind::EightBitData;
    return UserDataKind::Text;
}

int32_t CSms::DecodePdu(const char* pdu, PduFields& f, PduWalk* walk)
{
    // Everything but the storage index, which the listing sets before the decode.
    const int32_t index = f.index;
    f = PduFields{};
    f.index = index;

    PduReader reader(*this, pdu, f);
    reader.Walk();
    f.textLength = reader.result;
    if (walk) {
        walk->headerComplete = reader.headerComplete;
        walk->dataComplete = reader.headerComplete && reader.dataComplete;
        walk->octetsRead = reader.OctetsRead();
        walk->hexChars = 2 * reader.OctetsRead();
    }
    return reader.result;
}

int HeadLength(std::string_view head)
{
    // The fields after the name; <length> is the last of two or more.
    const size_t colon = head.find(':');
    AnswerFields fields(colon == std::string_view::npos ? head : head.substr(colon + 1));
    int seen = 0;
    std::optional<int> last;
    while (!fields.AtEnd()) {
        last = fields.Number();
        if (!last)
            fields.Skip();
        ++seen;
    }
    return seen >= 2 && last ? *last : -1;
}

bool ReadListedPdu(CSms& sms, std::string_view line, int headLength, PduFields& fields, int32_t& length)
{
    size_t hex = 0;
    while (hex < line.size() && HexValue(line[hex]) >= 0)
        ++hex;
    // What follows the digits (a stray quote some phones leave) must hold no more of them.
    if (hex < 4 || hex % 2 != 0 || hex > 2 * 512
        || std::any_of(line.begin() + static_cast<long>(hex), line.end(), [](char c) { return HexValue(c) >= 0; }))
        return false;
    char pdu[2 * 512 + 1];
    std::memcpy(pdu, line.data(), hex);
    pdu[hex] = '\0';
    PduWalk walk;
    length = sms.DecodePdu(pdu, fields, &walk);
    if (!walk.headerComplete)
        return false;
    // <length> counts the octets after the service-centre address.
    uint8_t scLength = 0;
    sms.HexToOctets(pdu, &scLength, 2);
    if (headLength >= 0 && static_cast<int>(hex) / 2 - (scLength + 1) == headLength)
        return true;
    const std::string_view rest = line.substr(static_cast<size_t>(walk.hexChars), hex - static_cast<size_t>(walk.hexChars));
    return walk.dataComplete && std::all_of(rest.begin(), rest.end(), [](char c) { return c == 'F' || c == 'f'; });
}

int CSms::EncodePdu(const PduFields& fields, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return 0;
    out[0] = '\0';

    // Destination: 1 to 20 decimal digits, sent as typed (type 81, no "+").
    const int digits = static_cast<int>(strnlen(fields.number, sizeof fields.number));
    if (digits == 0 || digits >= static_cast<int>(sizeof fields.number))
        return 0;
    for (int i = 0; i < digits; ++i)
        if (fields.number[i] < '0' || fields.number[i] > '9')
            return 0;
    if (strnlen(fields.text, sizeof fields.text) == sizeof fields.text)
        return 0;

    // TP-UD of one message: 160 septets, 70 UCS2 characters or 140 octets.
    uint8_t ud[140];
    int udl, udOctets;
    if (fields.dcs == 0) {
        char septets[160];
        udl = AnsiToGsm(fields.text, septets, 160);
        if (udl < 0)
            return 0;
        udOctets = PackSeptets(septets, ud, udl);
    } else if (fields.dcs == 8) {
        udOctets = udl = AnsiToUcs2(fields.text, ud, 140);
        if (udl < 0)
            return 0;
    } else {
        udOctets = udl = static_cast<int>(strlen(fields.text));
        if (udl > 140)
            return 0;
        std::memcpy(ud, fields.text, udl);
    }

    const int total = 2 * (5 + (digits + 1) / 2 + 4 + udOctets);
    if (static_cast<size_t>(total) + 1 > outSize)
        return 0;

    // 00: no SMSC address; 11: SMS-SUBMIT, TP-VPF relative; TP-MR 00; TP-DA length and type.
    const uint8_t head[] = {0x00, 0x11, 0x00, static_cast<uint8_t>(digits), 0x81};
    // TP-PID, TP-DCS, TP-VP A7 (24 hours), TP-UDL.
    const uint8_t middle[] = {fields.pid, fields.dcs, 0xA7, static_cast<uint8_t>(udl)};
    int n = OctetsToHex(head, out, sizeof head);
    n += SwapDigitsOut(fields.number, out + n, digits);
    n += OctetsToHex(middle, out + n, sizeof middle);
    n += OctetsToHex(ud, out + n, udOctets);
    return n;
}
