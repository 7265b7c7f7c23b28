#include "receiver/message_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

namespace {

// Each field with its length ahead of it, so that no two lists of fields hash alike.
void AddField(std::string& message, std::string_view field)
{
    const auto n = static_cast<uint32_t>(field.size());
    for (int shift = 0; shift < 32; shift += 8)
        message += static_cast<char>((n >> shift) & 0xFF);
    message.append(field);
}

// The first 16 bytes of the SHA-256 of message, as lower-case hex.
std::string HalfDigest(const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr) || length < 16)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < 16; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

std::string_view Bytes(const char* field, size_t capacity)
{
    return std::string_view(field, strnlen(field, capacity));
}

// The record's TP-SCTS digits: all 14 when they were kept, else the 12 without the zone that
// every record has ("20" and those 12).
std::string_view SctsOf(const SmsRecord& rec)
{
    const std::string_view whole = Bytes(rec.scts, sizeof rec.scts);
    if (!whole.empty())
        return whole;
    const std::string_view dated = Bytes(rec.scTime, sizeof rec.scTime);
    return dated.size() > 2 ? dated.substr(2) : std::string_view();
}

// The value of one digit in base (10 or 16), -1 for any other character.
int DigitValue(char c, int base)
{
    int value = -1;
    const auto [end, error] = std::from_chars(&c, &c + 1, value, base);
    return error == std::errc() && end == &c + 1 ? value : -1;
}

} // namespace

std::string MessageId(const std::vector<SmsRecord*>& records)
{
    std::string message = "kavo-sms-id/1";
    AddField(message, records.empty() ? std::string_view() : Bytes(records.front()->imsi, sizeof records.front()->imsi));
    for (const SmsRecord* rec : records) {
        AddField(message, Bytes(rec->sender, sizeof rec->sender));
        AddField(message, SctsOf(*rec));
        for (int32_t number : {rec->concatRef, rec->concatRefBits, rec->concatTotal, rec->concatSeq})
            AddField(message, std::to_string(number));
        const int32_t length = std::clamp<int32_t>(rec->textLength, 0, static_cast<int32_t>(sizeof rec->text) - 3);
        AddField(message, std::string_view(rec->text, static_cast<size_t>(length)));
    }
    return HalfDigest(message);
}

std::string PieceId(const std::string& messageId, size_t piece)
{
    std::string message = "kavo-sms-piece/1";
    AddField(message, messageId);
    AddField(message, std::to_string(piece + 1));
    return HalfDigest(message);
}

std::string SentIso8601(std::string_view scts)
{
    if (scts.size() < 12)
        return {};
    int v[6];
    for (int i = 0; i < 6; ++i) {
        const int tens = DigitValue(scts[2 * i], 10);
        const int units = DigitValue(scts[2 * i + 1], 10);
        if (tens < 0 || units < 0)
            return {};
        v[i] = tens * 10 + units;
    }
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59)
        return {};
    char text[80];  // room for any int, as the compiler cannot see the ranges checked above
    std::snprintf(text, sizeof text, "20%02d-%02d-%02dT%02d:%02d:%02d", v[0], v[1], v[2], v[3], v[4], v[5]);
    std::string sent = text;

    // TS 23.040 9.2.3.11: quarter hours in two BCD digits; bit 3 of the tens digit is the sign.
    if (scts.size() < 14)
        return sent;
    const int tens = DigitValue(scts[12], 16);
    const int units = DigitValue(scts[13], 10);
    if (tens < 0 || units < 0)
        return sent;
    const bool west = (tens & 0x8) != 0;
    const int quarters = (tens & 0x7) * 10 + units;
    if (quarters > 14 * 4)
        return sent;  // no zone on earth is that far off
    std::snprintf(text, sizeof text, "%c%02d:%02d", west && quarters ? '-' : '+', quarters / 4, quarters % 4 * 15);
    return sent + text;
}

SmsExtraFields ExtraFieldsFor(const SmsDelivery& delivery, size_t piece, const std::string& modemName)
{
    SmsExtraFields extra;
    const std::string id = MessageId(delivery.records);
    extra.id = delivery.texts.size() > 1 ? PieceId(id, piece) : id;
    if (!delivery.records.empty()) {
        const SmsRecord& first = *delivery.records.front();
        extra.sent = SentIso8601(SctsOf(first));
        extra.modem = modemName.empty() ? std::string(Bytes(first.imsi, sizeof first.imsi)) : modemName;
    }
    return extra;
}
