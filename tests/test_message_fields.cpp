// What a forward tells the service of its message with the extra fields on: the id, the
// time the service centre took it, the modem.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "receiver/message_fields.h"

namespace {

SmsRecord Record(const char* sender, const std::string& text, const char* scts = "26121420000032",
                 const char* imsi = "460001234567890")
{
    SmsRecord rec;
    std::snprintf(rec.sender, sizeof rec.sender, "%s", sender);
    std::memcpy(rec.text, text.data(), text.size());
    rec.textLength = static_cast<int32_t>(text.size());
    std::snprintf(rec.scts, sizeof rec.scts, "%s", scts);
    std::snprintf(rec.scTime, sizeof rec.scTime, "20%.12s", scts);
    std::snprintf(rec.imsi, sizeof rec.imsi, "%s", imsi);
    return rec;
}

SmsRecord Part(const std::string& text, int ref, int total, int seq)
{
    SmsRecord rec = Record("8613912345678", text);
    rec.concatRef = ref;
    rec.concatRefBits = 8;
    rec.concatTotal = total;
    rec.concatSeq = seq;
    return rec;
}

std::string IdOf(SmsRecord rec)
{
    return MessageId({&rec});
}

} // namespace

TEST(MessageFields, SentIsTheServiceCentreTimeWithItsZone)
{
    const struct {
        const char* scts;
        const char* sent;
    } cases[] = {
        {"26121420000032", "2026-12-14T20:00:00+08:00"},  // 32 quarter hours east
        {"08123114253000", "2008-12-31T14:25:30+00:00"},
        {"26121420000023", "2026-12-14T20:00:00+05:45"},
        {"260701093015A0", "2026-07-01T09:30:15-05:00"},  // sign bit in the tens digit: west
        {"26070109301594", "2026-07-01T09:30:15-03:30"},
        {"260701093015a0", "2026-07-01T09:30:15-05:00"},  // lower-case hex from a modem
        {"26070109301580", "2026-07-01T09:30:15+00:00"},  // minus zero is zero
        {"260701093015", "2026-07-01T09:30:15"},          // no zone known (an older record)
        {"2607010930152", "2026-07-01T09:30:15"},
        {"260701093015F0", "2026-07-01T09:30:15"},        // no BCD zone
        {"26130109301500", ""},                           // month 13
        {"26070109306000", ""},                           // second 60
        {"2607010930", ""},
        {"26O70109301500", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scts);
        EXPECT_EQ(SentIso8601(c.scts), c.sent);
    }
}

TEST(MessageFields, TheIdStandsForOneMessageAndNoOther)
{
    const SmsRecord base = Record("8613912345678", "same text");
    const std::string id = IdOf(base);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

    // The same message read again (another slot, another receipt time) keeps its id.
    SmsRecord again = base;
    again.simIndex = 7;
    std::snprintf(again.receiptTime, sizeof again.receiptTime, "20261215080000");
    again.journalId = 42;
    EXPECT_EQ(IdOf(again), id);

    // Whatever else identifies it makes another id, also for the same text.
    std::set<std::string> ids = {id};
    std::vector<SmsRecord> others = {
        Record("8613912345679", "same text"),
        Record("8613912345678", "same text", "26121420000132"),
        Record("8613912345678", "same text", "26121420000033"),
        Record("8613912345678", "same text", "26121420000032", "460001234567891"),
        Record("8613912345678", "same texT"),
        Part("same text", 1, 2, 1),
        Part("same text", 2, 2, 1),
        Part("same text", 1, 2, 2),
        Part("same text", 1, 3, 1),
    };
    SmsRecord wide = Part("same text", 1, 2, 1);
    wide.concatRefBits = 16;
    others.push_back(wide);
    for (const SmsRecord& other : others)
        EXPECT_TRUE(ids.insert(IdOf(other)).second) << other.sender << " " << other.scts;
}

TEST(MessageFields, ALongMessageHasOneIdAndEachPieceItsOwn)
{
    SmsRecord first = Part("first half, ", 9, 2, 1);
    SmsRecord second = Part("second half", 9, 2, 2);
    std::snprintf(second.scts, sizeof second.scts, "26121420000432");
    SmsDelivery joined;
    joined.records = {&first, &second};
    joined.sender = "8613912345678";
    joined.texts = {"first half, second half"};

    const SmsExtraFields extra = ExtraFieldsFor(joined, 0, "");
    EXPECT_EQ(extra.id, MessageId({&first, &second}));
    EXPECT_NE(extra.id, IdOf(first));
    EXPECT_EQ(extra.sent, "2026-12-14T20:00:00+08:00");  // the first part's
    EXPECT_EQ(extra.modem, "460001234567890");            // the SIM's IMSI by default
    EXPECT_EQ(ExtraFieldsFor(joined, 0, "modem-2").modem, "modem-2");

    // A text too long for one request goes in pieces: each piece a request with its own id,
    // the same at every try.
    joined.texts = {"piece one", "piece two", "piece three"};
    std::set<std::string> pieces;
    for (size_t piece = 0; piece < joined.texts.size(); ++piece) {
        const std::string id = ExtraFieldsFor(joined, piece, "").id;
        EXPECT_EQ(id, PieceId(extra.id, piece));
        EXPECT_EQ(id, ExtraFieldsFor(joined, piece, "").id);
        EXPECT_EQ(id.size(), 32u);
        pieces.insert(id);
    }
    pieces.insert(extra.id);
    EXPECT_EQ(pieces.size(), 4u);

    // A record journalled before the whole time stamp was kept: its time without a zone.
    SmsRecord old = Record("10086", "old one");
    std::memset(old.scts, 0, sizeof old.scts);
    std::memset(old.imsi, 0, sizeof old.imsi);
    SmsDelivery single;
    single.records = {&old};
    single.texts = {"old one"};
    const SmsExtraFields oldExtra = ExtraFieldsFor(single, 0, "");
    EXPECT_EQ(oldExtra.sent, "2026-12-14T20:00:00");
    EXPECT_EQ(oldExtra.modem, "");
    EXPECT_EQ(oldExtra.id, IdOf(old));
}
