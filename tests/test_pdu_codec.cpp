// PDU codec against hand-built SMS-DELIVER PDUs (TS 23.040 field by field, septets packed by
// hand per TS 23.038) and published examples, plus encoder output, refusals and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modem/pdu_codec.h"

namespace {

std::string Hex(const char* bytes, int n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// SMSC absent, TP-OA 13800138000 international; TP-SCTS 31 Dec 2008 14:25:30, zone +8 h.
const std::string kScts = "80211341520323";
const std::string kOa91 = "0B913108108300F0";

// Listed as "+CMGL: 1,1,,161" (TP-SRI set, 159 septets).
const std::string kSixteenDigitSenderPdu =
    "07917248010080F020109172480010359099990000312070101344809FCEF21D14769341E8B2BC0CA2BF41737A381F0211DFEE131D"
    "A4AECFE92079798C0ECBCF65D0B40A0D0E9141E9B1080ABBC9A073990ECABFEB7290BC3C4687E5E73219144ECBE9E976796594168B"
    "A06199CD1E82E86FD0B0CC660F41EDB47B0E3281A6CDE97C659497CB2072981E06D1DFA0FABC0C0ABBF3F474BBEC02514D4350180E"
    "67E75DA06199CD060D01";
const std::string kSixteenDigitSenderTextHex = 
    "4E657720616E64206865726520746F20737461792120446F6E2774206A757374207265636861726765205355504143484152"
    "474520616E642067657420796F7572207265636861726765642061697274696D652B465245452043656C6C4320746F204365"
    "6C6C43206D696E73202620534D53732B46726565206461746120746F2075736520616E7974696D652E20542643206170706C"
    "792E2043656C6C2043";

struct DecodeCase {
    const char* name;
    std::string pdu;
    const char* scNumber;
    const char* number;
    int pid;
    int dcs;
    const char* timeStamp;
    std::string textHex;  // the GBK bytes the decoder writes
    int length;
    int concatRef, concatTotal, concatSeq;
    UserDataKind userData = UserDataKind::Text;
    PduType type = PduType::Deliver;
    int status = 0;
};

std::vector<DecodeCase> DecodeCases()
{
    const std::string hello7 = "05E8329BFD06";  // TP-UDL 5, "hello"
    return {
        // Published example: SMSC +27381000015, TP-OA 27838890001 (type C8), "hellohello".
        {"classic_hellohello",
         "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", "27381000015",
         "27838890001", 0, 0, "99032915165908", "68656C6C6F68656C6C6F", 10, 0, 0, 0},
        // UCS2 "你好" from +8613800138000 via SMSC +8613800280500.
        {"ucs2_chinese_international", "0891683108200805F0040D91683108108300F00008" + kScts + "044F60597D",
         "8613800280500", "8613800138000", 0, 8, "08123114253032", "C4E3BAC3", 4, 0, 0, 0},
        // No SMSC (length 0, no type octet), national sender with odd digit count and filler F.
        {"sc_empty_national_odd_digits", "00040BA13108108300F00000" + kScts + hello7, "", "13800138000", 0, 0,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"unknown_type_eight_septets_in_seven_octets", "00040B813108108300F00000" + kScts + "0831D98C56B3DD70", "",
         "13800138000", 0, 0, "08123114253032", "3132333435363738", 8, 0, 0, 0},
        // "@$_{€}": septets 00 02 11, escapes 1B28 1B65 1B29; "@" no longer ends the text.
        {"gsm_at_dollar_underscore_extension", "0004" + kOa91 + "0000" + kScts + "0900416483DA943729", "",
         "13800138000", 0, 0, "08123114253032", "40245F7B807D", 6, 0, 0, 0},
        // "Δ£ab": Delta has a GBK form (A6A4), the pound sign has none.
        {"gsm_greek_and_unmapped", "0004" + kOa91 + "0000" + kScts + "049040580C", "", "13800138000", 0, 0,
         "08123114253032", "A6A43F6162", 5, 0, 0, 0},
        // Alphanumeric senders: 13 useful semi-octets = 7 septets; 14 = 8 septets.
        {"alphanumeric_sender", "00040DD049B7F93D6D4E010000" + kScts + hello7, "", "InfoSMS", 0, 0,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"alphanumeric_sender_translated", "00040ED0CBB0FD1D9936A70000" + kScts + hello7, "", "Kavo_SMS", 0, 0,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        // 35 semi-octets = 20 septets "A".."T": all kept, the fields after it stay in place.
        {"alphanumeric_sender_of_20", "000423D041E19058341E9149E592D9743EA151E9940A0000" + kScts + hello7, "",
         "ABCDEFGHIJKLMNOPQRST", 0, 0, "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        // Addresses of up to 20 digits are whole; more than that (a length out of range) is
        // cut to 20 and the fields after it stay in place.
        {"twenty_digit_sender_whole", "0004149121436587092143658709" "0000" + kScts + hello7, "",
         "12345678901234567890", 0, 0, "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"twenty_two_digit_sender_cut", "000416912143658709214365870921" "0000" + kScts + hello7, "",
         "12345678901234567890", 0, 0, "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"sc_of_22_digits_cut", "0C912143658709214365870921" "04" + kOa91 + "0000" + kScts + hello7,
         "12345678901234567890", "13800138000", 0, 0, "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        // A South African network's stored message (listed by a modem): a sender of 16 digits.
        {"listing_sender_of_16_digits", kSixteenDigitSenderPdu, "27841000080", "2784000153099999", 0, 0,
         "13020701314408", kSixteenDigitSenderTextHex, 159, 0, 0, 0},
        // Coding groups (TS 23.038 4): the alphabet counts, message class, automatic deletion
        // and message waiting do not change the text. 8-bit data and compressed text are
        // copied octet for octet.
        {"dcs_04_eight_bit_copied", "0004" + kOa91 + "0004" + kScts + "040102FF00", "", "13800138000", 0, 4,
         "08123114253032", "0102FF00", 4, 0, 0, 0, UserDataKind::EightBitData},
        {"dcs_18_ucs2_class0_flash", "0004" + kOa91 + "3F18" + kScts + "044F60597D", "", "13800138000", 0x3F, 0x18,
         "08123114253032", "C4E3BAC3", 4, 0, 0, 0},
        {"dcs_19_ucs2_class1", "0004" + kOa91 + "0019" + kScts + "044F60597D", "", "13800138000", 0, 0x19,
         "08123114253032", "C4E3BAC3", 4, 0, 0, 0},
        {"dcs_03_gsm7_class3", "0004" + kOa91 + "0003" + kScts + hello7, "", "13800138000", 0, 3,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"dcs_0C_reserved_alphabet_as_gsm7", "0004" + kOa91 + "000C" + kScts + hello7, "", "13800138000", 0, 0x0C,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"dcs_24_compressed_copied", "0004" + kOa91 + "0024" + kScts + "031F8B08", "", "13800138000", 0, 0x24,
         "08123114253032", "1F8B08", 3, 0, 0, 0, UserDataKind::Compressed},
        {"dcs_44_auto_delete_eight_bit", "0004" + kOa91 + "0044" + kScts + "024142", "", "13800138000", 0, 0x44,
         "08123114253032", "4142", 2, 0, 0, 0, UserDataKind::EightBitData},
        {"dcs_48_auto_delete_ucs2", "0004" + kOa91 + "0048" + kScts + "024F60", "", "13800138000", 0, 0x48,
         "08123114253032", "C4E3", 2, 0, 0, 0},
        {"dcs_84_reserved_group_as_gsm7", "0004" + kOa91 + "0084" + kScts + hello7, "", "13800138000", 0, 0x84,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"dcs_C8_waiting_discard_gsm7", "0004" + kOa91 + "00C8" + kScts + hello7, "", "13800138000", 0, 0xC8,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"dcs_D1_waiting_store_gsm7", "0004" + kOa91 + "00D1" + kScts + hello7, "", "13800138000", 0, 0xD1,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"dcs_E0_waiting_store_ucs2", "0004" + kOa91 + "00E0" + kScts + "044F60597D", "", "13800138000", 0, 0xE0,
         "08123114253032", "C4E3BAC3", 4, 0, 0, 0},
        {"dcs_F0_gsm7_flash", "0004" + kOa91 + "00F0" + kScts + hello7, "", "13800138000", 0, 0xF0,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"dcs_F1_gsm7_class1", "0004" + kOa91 + "00F1" + kScts + hello7, "", "13800138000", 0, 0xF1,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        {"dcs_F5_eight_bit_class1", "0004" + kOa91 + "00F5" + kScts + "03010203", "", "13800138000", 0, 0xF5,
         "08123114253032", "010203", 3, 0, 0, 0, UserDataKind::EightBitData},
        // Message types by TP-MTI: the stored SMS-SUBMIT of the port test (TP-VP relative), an
        // SMS-SUBMIT without TP-VP, and an SMS-STATUS-REPORT (recipient, TP-SCTS, TP-DT, TP-ST).
        {"submit_relative_validity", "0011000B813108108300F00008A71A7AEF53E36D4B8BD53010004200720065006E00760069006B3011",
         "", "13800138000", 0, 8, "", "B6CBBFDAB2E2CAD4A1BE4272656E76696BA1BF", 19, 0, 0, 0, UserDataKind::Text,
         PduType::Submit},
        {"submit_no_validity", "000100048121430000" "05E8329BFD06", "", "1234", 0, 0, "", "68656C6C6F", 5, 0, 0, 0,
         UserDataKind::Text, PduType::Submit},
        {"status_report", "07914306073011F006270B913426565711F7012081111345400120811174054043", "34607003110",
         "43626575117", 0, 0, "10021811315404", "", 0, 0, 0, 0, UserDataKind::Text, PduType::StatusReport, 0x43},
        {"status_report_with_user_data", "0006" "01" "0B913426565711F7" "01208111134540" "01208111740540" "00" "06" "00"
         "03" "C8321B", "", "43626575117", 0, 0, "10021811315404", "48656C", 3, 0, 0, 0, UserDataKind::Text,
         PduType::StatusReport, 0},
        // The reserved TP-MTI 11 is read as an SMS-DELIVER.
        {"reserved_type_as_deliver", "0007" + kOa91 + "0000" + kScts + hello7, "", "13800138000", 0, 0,
         "08123114253032", "68656C6C6F", 5, 0, 0, 0},
        // Concatenated 7-bit, IE 00 ref A7: 6 header octets + 1 fill bit = 7 septets of TP-UDL.
        {"concat7_part1", "0044" + kOa91 + "0000" + kScts + "0D050003A70201906536FB0D02", "", "13800138000", 0,
         0, "08123114253032", "48656C6C6F20", 6, 0xA7, 2, 1},
        {"concat7_part2", "0044" + kOa91 + "0000" + kScts + "0C050003A70202EE6F399B0C", "", "13800138000", 0, 0,
         "08123114253032", "776F726C64", 5, 0xA7, 2, 2},
        // Concatenated UCS2, IE 08 ref 1234: "你好" + "世界".
        {"concat16_part1", "0044" + kOa91 + "0008" + kScts + "0B060804123402014F60597D", "", "13800138000", 0, 8,
         "08123114253032", "C4E3BAC3", 4, 0x1234, 2, 1},
        {"concat16_part2", "0044" + kOa91 + "0008" + kScts + "0B060804123402024E16754C", "", "13800138000", 0, 8,
         "08123114253032", "CAC0BDE7", 4, 0x1234, 2, 2},
        // Another IE (0A, text formatting) before IE 00 is skipped.
        {"header_other_ie_skipped", "0044" + kOa91 + "0008" + kScts + "0D" "0A" "0A03000400" "0003050302" "4F60",
         "", "13800138000", 0, 8, "08123114253032", "C4E3", 2, 5, 3, 2},
        {"header_zero_total_ignored", "0044" + kOa91 + "0008" + kScts + "08050003070000" "4F60", "",
         "13800138000", 0, 8, "08123114253032", "C4E3", 2, 0, 0, 0},
        // 80 characters = 160 GBK bytes still fit; 81 = 162 do not.
        {"ucs2_160_bytes_fit", "0004" + kOa91 + "0008" + kScts + "A0" + Repeat("4F60", 80), "", "13800138000", 0, 8,
         "08123114253032", Repeat("C4E3", 80), 160, 0, 0, 0},
        {"ucs2_over_160_bytes_empty", "0004" + kOa91 + "0008" + kScts + "A2" + Repeat("4F60", 81), "",
         "13800138000", 0, 8, "08123114253032", "", 0, 0, 0, 0},
        // A surrogate pair (one emoji) and U+00C7 have no GBK form.
        {"ucs2_without_gbk_form", "0004" + kOa91 + "0008" + kScts + "084F60D83DDE0000C7", "", "13800138000", 0, 8,
         "08123114253032", "C4E33F3F", 4, 0, 0, 0},

        // Malformed input: the fields hold what was there.
        {"empty", "", "", "", 0, 0, "", "", 0, 0, 0, 0},
        {"not_hex", "ZZ", "", "", 0, 0, "", "", 0, 0, 0, 0},
        {"odd_inside_smsc", "07917283010", "273810", "", 0, 0, "", "", 0, 0, 0, 0},
        {"ends_after_smsc", "07917283010010F5", "27381000015", "", 0, 0, "", "", 0, 0, 0, 0},
        {"non_hex_inside_scts", "07917283010010F5040BC87238880900F100009930925161958G0AE8329BFD4697D9EC37",
         "27381000015", "27838890001", 0, 0, "990329151659", "", 0, 0, 0, 0},
        {"odd_length_user_data", "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC3",
         "27381000015", "27838890001", 0, 0, "99032915165908", "68656C6C6F68656C6C", 9, 0, 0, 0},
        {"udl_larger_than_data", "07917283010010F5040BC87238880900F1000099309251619580FFE8329BFD4697D9EC37",
         "27381000015", "27838890001", 0, 0, "99032915165908", "68656C6C6F68656C6C6F", 10, 0, 0, 0},
        {"header_longer_than_user_data", "0044" + kOa91 + "0008" + kScts + "040A000301", "", "13800138000", 0, 8,
         "08123114253032", "", 0, 0, 0, 0},
        {"lower_case_hex", "07917283010010f5040bc87238880900f10000993092516195800ae8329bfd4697d9ec37",
         "27381000015", "27838890001", 0, 0, "99032915165908", "68656C6C6F68656C6C6F", 10, 0, 0, 0},
    };
}

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Fields)
{
    const DecodeCase& c = GetParam();
    CSms sms;
    PduFields f;
    f.index = 130;  // set by the listing before the decode; must survive it
    const int32_t n = sms.DecodePdu(c.pdu.c_str(), f);
    EXPECT_EQ(n, c.length);
    EXPECT_STREQ(f.scNumber, c.scNumber);
    EXPECT_STREQ(f.number, c.number);
    EXPECT_EQ(f.pid, c.pid);
    EXPECT_EQ(f.dcs, c.dcs);
    EXPECT_STREQ(f.timeStamp, c.timeStamp);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, static_cast<int>(sizeof f.text));
    EXPECT_EQ(Hex(f.text, n), c.textHex);
    EXPECT_EQ(f.text[n], '\0');
    EXPECT_EQ(f.textLength, n);
    EXPECT_EQ(f.index, 130);
    EXPECT_EQ(f.concatRef, c.concatRef);
    EXPECT_EQ(f.concatTotal, c.concatTotal);
    EXPECT_EQ(f.concatSeq, c.concatSeq);
    EXPECT_EQ(f.userData, c.userData);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Pdus, DecodeTable, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(DecodePdu, StopsAtTheEndOfAListingLine)
{
    // The PDU line inside a listing buffer that has no terminating zero: exactly sized, so the
    // address sanitizer catches any read beyond the "\r\n" line end of the last entry.
    const std::string line = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    for (const std::string& tail : {std::string("\r\n"), std::string("\r\n0791FFFF\r\n")}) {
        std::vector<char> listing(line.begin(), line.end());
        listing.insert(listing.end(), tail.begin(), tail.end());
        CSms sms;
        PduFields f;
        PduWalk walk;
        EXPECT_EQ(sms.DecodePdu(listing.data(), f, &walk), 10);
        EXPECT_STREQ(f.text, "hellohello");
        EXPECT_TRUE(walk.headerComplete);
        EXPECT_TRUE(walk.dataComplete);
        EXPECT_EQ(walk.hexChars, static_cast<int>(line.size()));
    }
    // Cut inside the user data, with nothing after it in memory.
    const std::string cut = line.substr(0, line.size() - 5);
    std::vector<char> buffer(cut.begin(), cut.end());
    buffer.push_back('\n');
    CSms sms;
    PduFields f;
    PduWalk walk;
    EXPECT_EQ(sms.DecodePdu(buffer.data(), f, &walk), 6);  // six whole octets left: six septets
    EXPECT_STREQ(f.text, "helloh");
    EXPECT_TRUE(walk.headerComplete);
    EXPECT_FALSE(walk.dataComplete);
}

TEST(DecodePdu, WalkTellsWhereThePduEnded)
{
    CSms sms;
    PduFields f;
    PduWalk walk;
    sms.DecodePdu(("0004" + kOa91 + "0000" + kScts).c_str(), f, &walk);  // no TP-UDL
    EXPECT_FALSE(walk.headerComplete);
    sms.DecodePdu(("0004" + kOa91 + "0000" + kScts + "00").c_str(), f, &walk);
    EXPECT_TRUE(walk.headerComplete);
    EXPECT_TRUE(walk.dataComplete);
    EXPECT_EQ(walk.octetsRead, 1 + 1 + 8 + 2 + 7 + 1);
}

// A listing entry is taken by its head's length or by its PDU's own structure: real phones
// give lengths that are not their PDU's.
TEST(ReadListedPdu, HeadOrStructureVouchesForTheMessage)
{
    const std::string hello = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";  // 28
    const std::string cut = hello.substr(0, hello.size() - 4);                                             // 26
    struct Case {
        const char* name;
        std::string line;
        int headLength;
        bool taken;
    };
    const Case cases[] = {
        {"head agrees", hello, 28, true},
        {"head disagrees, PDU whole", hello, 23, true},
        {"no head length, PDU whole", hello, -1, true},
        {"head disagrees, user data cut short", cut, 28, false},
        {"no head length, user data cut short", cut, -1, false},
        {"head vouches for a cut PDU", cut, 26, true},
        {"storage padding after the PDU", hello + "FFFFFF", 29, true},
        {"other octets after the PDU", hello + "00FF", 28, false},
        {"head vouches for octets after the PDU", hello + "00FF", 30, true},
        {"stray quote after the digits", hello + "\"", 28, true},
        {"blank after the digits", hello + " ", 23, true},
        {"hex after other characters", hello.substr(0, 20) + "=96p33" + hello.substr(26), 28, false},
        {"odd count of digits", hello + "F", 28, false},
        {"ends before TP-UDL, head agrees", hello.substr(0, 50), 17, false},
        {"no PDU at all", "ERROR", -1, false},
    };
    CSms sms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PduFields f;
        int32_t length = -1;
        EXPECT_EQ(ReadListedPdu(sms, c.line, c.headLength, f, length), c.taken);
        if (c.taken) {
            EXPECT_STREQ(f.number, "27838890001");
            EXPECT_EQ(length, f.textLength);
            EXPECT_EQ(std::string(f.text).substr(0, 8), "hellohel");
        }
    }
}

// The conversions on their own, at the boundaries the walk relies on.
TEST(Conversions, SemiOctetsAndSeptets)
{
    CSms sms;
    char digits[32];
    EXPECT_EQ(sms.SwapDigitsIn("3108108300F0", digits, 12), 11);
    EXPECT_STREQ(digits, "13800138000");
    EXPECT_EQ(sms.SwapDigitsIn("80211341520323", digits, 14), 14);
    EXPECT_STREQ(digits, "08123114253032");

    char text[32];
    EXPECT_EQ(sms.SwapDigitsOut("13800138000", text, 11), 12);
    EXPECT_STREQ(text, "3108108300F0");

    uint8_t octets[16];
    EXPECT_EQ(sms.HexToOctets("E8329BFD06", octets, 10), 5);
    EXPECT_EQ(sms.HexToOctets("E8329BFD0", octets, 9), 4);
    EXPECT_EQ(sms.UnpackSeptets(octets, text, 5), 5);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(sms.PackSeptets("12345678", octets, 8), 7);
    EXPECT_EQ(sms.OctetsToHex(octets, text, 7), 14);
    EXPECT_STREQ(text, "31D98C56B3DD70");  // every seventh octet holds two septets
    EXPECT_EQ(sms.UnpackSeptets(octets, text, 7), 8);
    EXPECT_STREQ(text, "12345678");
}

// --- Encoder ---------------------------------------------------------------------------

PduFields Submit(const char* number, uint8_t dcs, const std::string& text)
{
    PduFields f;
    std::strncpy(f.number, number, sizeof f.number - 1);
    f.dcs = dcs;
    std::memcpy(f.text, text.data(), std::min(text.size(), sizeof f.text - 1));
    return f;
}

std::string Encode(const PduFields& f, int* count = nullptr)
{
    CSms sms;
    char out[512];
    std::memset(out, 'x', sizeof out);
    const int n = sms.EncodePdu(f, out, sizeof out);
    if (count)
        *count = n;
    EXPECT_EQ(n, static_cast<int>(strnlen(out, sizeof out)));
    return out;
}

// "端口测试【Brenvik】" in GBK.
const std::string kPortTestText = "\xB6\xCB\xBF\xDA\xB2\xE2\xCA\xD4\xA1\xBE" "Brenvik" "\xA1\xBF";

TEST(EncodePdu, PortTestMessage)
{
    int n = 0;
    const std::string pdu = Encode(Submit("13800138000", 8, kPortTestText), &n);
    EXPECT_EQ(pdu,
              "0011000B813108108300F00008A71A"
              "7AEF53E36D4B8BD53010004200720065006E00760069006B3011");
    // The AT+CMGS length: the octets after the empty SMSC address.
    EXPECT_EQ(n / 2 - 1, 4 + 6 + 4 + 26);
}

TEST(EncodePdu, SevenBit)
{
    // Published SMS-SUBMIT "hellohello" to 46708251358 (there with type 91 and TP-VP AA).
    EXPECT_EQ(Encode(Submit("46708251358", 0, "hellohello")), "0011000B816407281553F80000A70AE8329BFD4697D9EC37");
    // Eight characters: TP-UDL 08, seven octets.
    EXPECT_EQ(Encode(Submit("13800138000", 0, "12345678")), "0011000B813108108300F00000A70831D98C56B3DD70");
    // GBK text is written in the GSM alphabet: "@" is septet 00, "{€}" escapes.
    EXPECT_EQ(Encode(Submit("13800138000", 0, "@$_{\x80}")), "0011000B813108108300F00000A70900416483DA943729");
    // A character the alphabet lacks goes as "?".
    EXPECT_EQ(Encode(Submit("10086", 0, "\xC4\xE3")), "00110005810180F60000A7013F");
}

TEST(EncodePdu, EightBitAndEvenDigits)
{
    PduFields f = Submit("861380013800", 4, "\x01\x7F\xFF");
    f.pid = 0x3F;
    EXPECT_EQ(Encode(f), "0011000C816831081083003F04A703017FFF");
}

struct RefusalCase {
    const char* name;
    const char* number;
    int dcs;
    std::string text;
    bool accepted;
};

TEST(EncodePdu, OneMessageAtMost)
{
    const std::string ni = "\xC4\xE3";  // 你
    const RefusalCase cases[] = {
        {"70 UCS2 characters", "10086", 8, Repeat(ni, 70), true},
        {"71 UCS2 characters", "10086", 8, Repeat(ni, 71), false},
        {"160 septets", "10086", 0, Repeat("a", 160), true},
        {"161 septets", "10086", 0, Repeat("a", 161), false},
        {"80 escaped euro signs", "10086", 0, Repeat("\x80", 80), true},
        {"81 escaped euro signs", "10086", 0, Repeat("\x80", 81), false},
        {"140 octets", "10086", 4, Repeat("b", 140), true},
        {"141 octets", "10086", 4, Repeat("b", 141), false},
        {"15 digits", "123456789012345", 8, "a", true},
        {"20 digits", "12345678901234567890", 8, "a", true},
        {"empty number", "", 8, "a", false},
        {"plus sign", "+8613800138000", 8, "a", false},
        {"blank in number", "138 0013 8000", 8, "a", false},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        int n = -1;
        const std::string pdu = Encode(Submit(c.number, static_cast<uint8_t>(c.dcs), c.text), &n);
        EXPECT_EQ(n > 0, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(pdu, "");
        }
    }
}

TEST(EncodePdu, NumberWithoutTerminatorRefused)
{
    PduFields f = Submit("1", 8, "a");
    std::memset(f.number, '1', sizeof f.number);
    EXPECT_EQ(Encode(f), "");
}

TEST(EncodePdu, BufferTooSmall)
{
    CSms sms;
    const PduFields f = Submit("13800138000", 8, kPortTestText);
    char out[82];
    out[0] = 'x';
    EXPECT_EQ(sms.EncodePdu(f, out, sizeof out), 0);  // 82 characters need 83 bytes
    EXPECT_EQ(out[0], '\0');
    char exact[83];
    EXPECT_EQ(sms.EncodePdu(f, exact, sizeof exact), 82);
}

// SMS-SUBMIT as written by the encoder -> the SMS-DELIVER a recipient would list: first
// octet 04, TP-MR dropped, TP-VP replaced by a time stamp.
std::string SubmitToDeliver(const std::string& submit)
{
    const int digits = std::stoi(submit.substr(6, 2), nullptr, 16);
    const size_t addressEnd = 8 + 2 + ((digits + 1) / 2) * 2;
    const std::string address = submit.substr(6, addressEnd - 6);
    const std::string pidDcs = submit.substr(addressEnd, 4);
    const std::string userData = submit.substr(addressEnd + 6);  // from TP-UDL on
    return "00" "04" + address + pidDcs + kScts + userData;
}

TEST(EncodePdu, RoundTrips)
{
    struct Trip {
        const char* number;
        uint8_t dcs;
        std::string text;
    };
    std::string gsm;  // every default-alphabet character with a GBK form, and the extension table
    gsm = "@$_\n\r !\"#%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    gsm += "\xA6\xA4\xA1\xE8\xA1\xEC\xA8\xA8\xA8\xA4";  // Δ ¤ § è à
    gsm += "{}[]~\\^|\f\x80";
    const Trip trips[] = {
        {"13800138000", 8, kPortTestText},
        {"8613800138000", 8, "\xC4\xE3\xBA\xC3, world \x80"},
        {"10086", 0, gsm},
        {"123456789012345", 0, "12345678"},
        {"1", 0, ""},
        {"95588", 4, "\x01\x02 binary \x7F\xFE"},
        {"138", 8, Repeat("\xD6\xD0", 70)},
    };
    CSms sms;
    for (const Trip& t : trips) {
        SCOPED_TRACE(t.number);
        const std::string submit = Encode(Submit(t.number, t.dcs, t.text));
        ASSERT_FALSE(submit.empty());
        PduFields f;
        const int32_t n = sms.DecodePdu(SubmitToDeliver(submit).c_str(), f);
        EXPECT_STREQ(f.number, t.number);
        EXPECT_EQ(f.dcs, t.dcs);
        EXPECT_STREQ(f.timeStamp, "08123114253032");
        EXPECT_EQ(std::string(f.text, n), t.text);
    }
}

}  // namespace
