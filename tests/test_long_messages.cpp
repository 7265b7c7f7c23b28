// Long messages held until their group is whole: joining, keys, duplicates, invalid headers,
// the time-out of an incomplete group and the cut of a long text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "modem/codepage.h"
#include "receiver/long_messages.h"

namespace {

constexpr std::time_t kNow = 1765700000;  // some moment in December 2025

std::string Stamp(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

// Records made by a test and freed with it, whatever the unit under test did with them.
class Records {
public:
    SmsRecord* Part(const std::string& sender, const std::string& text, int ref, int bits, int total, int seq,
                    std::time_t arrival = kNow)
    {
        auto rec = std::make_unique<SmsRecord>();
        std::snprintf(rec->sender, sizeof rec->sender, "%s", sender.c_str());
        const std::string gbk = Utf8ToGbk(text);
        std::memcpy(rec->text, gbk.data(), gbk.size());
        rec->textLength = static_cast<int32_t>(gbk.size());
        std::snprintf(rec->receiptTime, sizeof rec->receiptTime, "%s", Stamp(arrival).c_str());
        rec->concatRef = ref;
        rec->concatRefBits = bits;
        rec->concatTotal = total;
        rec->concatSeq = seq;
        m_all.push_back(std::move(rec));
        return m_all.back().get();
    }
    SmsRecord* Lone(const std::string& sender, const std::string& text) { return Part(sender, text, 0, 0, 0, 0); }

private:
    std::vector<std::unique_ptr<SmsRecord>> m_all;
};

// Everything ready at now, as "sender:text|text" (UTF-8), with "!" for the unjudged and
// "(n)" for the number of records it releases.
std::vector<std::string> Drain(CLongMessages& lm, std::time_t now = kNow)
{
    std::vector<std::string> out;
    while (auto d = lm.Next(now, true)) {
        std::string line = d->sender + ":";
        for (size_t i = 0; i < d->texts.size(); ++i)
            line += (i ? "|" : "") + GbkToUtf8(d->texts[i]);
        if (!d->checkText)
            line += "!";
        if (d->incomplete)
            line += "*";
        line += "(" + std::to_string(d->records.size()) + ")";
        out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(LongMessages, GroupsAreJoinedInOrderWhateverOrderThePartsCome)
{
    struct Case {
        const char* name;
        std::vector<int> order;
    };
    for (const Case& c : {Case{"in order", {1, 2, 3}}, Case{"reversed", {3, 2, 1}}, Case{"middle last", {1, 3, 2}}}) {
        SCOPED_TRACE(c.name);
        Records r;
        CLongMessages lm;
        const char* texts[] = {"", "长短信第一段，", " second part starts with a blank, ", "第三段。"};
        for (size_t i = 0; i < c.order.size(); ++i) {
            lm.Add(r.Part("8613912345678", texts[c.order[i]], 7, 8, 3, c.order[i]), kNow);
            if (i + 1 < c.order.size()) {
                EXPECT_TRUE(Drain(lm).empty());
            }
        }
        EXPECT_EQ(Drain(lm), std::vector<std::string>{
                                 "8613912345678:长短信第一段， second part starts with a blank, 第三段。(3)"});
        EXPECT_EQ(lm.HeldParts(), 0u);
    }
}

TEST(LongMessages, GroupsAreKeptApartBySenderReferenceWidthAndTotal)
{
    Records r;
    CLongMessages lm;
    lm.Add(r.Part("111", "a1 ", 5, 8, 2, 1), kNow);
    lm.Add(r.Part("111", "b1 ", 6, 8, 2, 1), kNow);    // another reference, same sender
    lm.Add(r.Part("222", "c1 ", 5, 8, 2, 1), kNow);    // same reference, another sender
    lm.Add(r.Part("111", "d1 ", 5, 16, 2, 1), kNow);   // same number, 16-bit reference
    lm.Add(r.Part("111", "e1 ", 5, 8, 3, 1), kNow);    // same reference, other total
    lm.Add(r.Lone("333", "lone message"), kNow);       // a message of its own goes at once
    EXPECT_EQ(Drain(lm), std::vector<std::string>{"333:lone message(1)"});
    lm.Add(r.Part("111", "b2", 6, 8, 2, 2), kNow);
    lm.Add(r.Part("222", "c2", 5, 8, 2, 2), kNow);
    lm.Add(r.Part("111", "d2", 5, 16, 2, 2), kNow);
    lm.Add(r.Part("111", "a2", 5, 8, 2, 2), kNow);
    EXPECT_EQ(Drain(lm), (std::vector<std::string>{"111:b1 b2(2)", "222:c1 c2(2)", "111:d1 d2(2)", "111:a1 a2(2)"}));
    EXPECT_EQ(lm.HeldParts(), 1u);  // e1 still waits
}

TEST(LongMessages, APartThatComesTwiceCountsOnce)
{
    Records r;
    CLongMessages lm;
    lm.Add(r.Part("111", "one ", 9, 8, 2, 1), kNow);
    lm.Add(r.Part("111", "one ", 9, 8, 2, 1), kNow);
    // The copy is only released, with nothing to send.
    EXPECT_EQ(Drain(lm), std::vector<std::string>{"111:(1)"});
    lm.Add(r.Part("111", "two", 9, 8, 2, 2), kNow);
    EXPECT_EQ(Drain(lm), std::vector<std::string>{"111:one two(2)"});
}

// One sender's two texts under the same reference (phones reuse theirs), their parts
// interleaved: a part is a copy only when its text and time stamp are those of the part held;
// otherwise it begins the other text. Of the texts that lack a part, the one sent closest in
// time takes it, and none sent more than ten minutes apart. Both reach the service whole.
TEST(LongMessages, APartOfAnotherTextUnderTheSameReferenceIsNoCopy)
{
    for (const std::string order : {"A1 B1 A2 B2", "A1 B1 B2 A2", "B1 A1 A1 A2 B2", "A1 B2 A2 B1"}) {
        SCOPED_TRACE(order);
        Records r;
        CLongMessages lm;
        std::vector<std::string> ready;
        for (size_t at = 0; at < order.size(); at += 3) {
            const bool a = order[at] == 'A';
            const int seq = order[at + 1] - '0';
            SmsRecord* part = r.Part("111", std::string(a ? "A" : "B") + (seq == 1 ? " one," : " two."), 9, 8, 2, seq);
            std::snprintf(part->scTime, sizeof part->scTime, "%s", a ? "20251214142530" : "20251214144000");
            lm.Add(part, kNow);
            for (const std::string& line : Drain(lm))
                ready.push_back(line);
        }
        std::sort(ready.begin(), ready.end());
        std::vector<std::string> expected = {"111:A one,A two.(2)", "111:B one,B two.(2)"};
        if (order.find("A1 A1") != std::string::npos)
            expected.insert(expected.begin(), "111:(1)");  // the copy, released alone
        EXPECT_EQ(ready, expected);
        EXPECT_EQ(lm.HeldParts(), 0u);
    }
}

TEST(LongMessages, InvalidHeadersMakeMessagesOfTheirOwn)
{
    Records r;
    CLongMessages lm;
    lm.Add(r.Part("111", "total zero", 1, 8, 0, 1), kNow);
    lm.Add(r.Part("111", "sequence zero", 1, 8, 2, 0), kNow);
    lm.Add(r.Part("111", "beyond total", 1, 8, 2, 3), kNow);
    lm.Add(r.Part("111", "no width", 1, 0, 2, 1), kNow);
    lm.Add(r.Part("111", "total past 255", 1, 16, 256, 1), kNow);
    EXPECT_EQ(Drain(lm), (std::vector<std::string>{"111:total zero(1)", "111:sequence zero(1)", "111:beyond total(1)",
                                                   "111:no width(1)", "111:total past 255(1)"}));
}

// A group still incomplete ten minutes after its first part: the parts go on one by one in
// order, the lowest judged, the status told once; a late part follows as it comes.
TEST(LongMessages, AnIncompleteGroupGoesOnPartByPartAfterTenMinutes)
{
    Records r;
    CLongMessages lm;
    lm.Add(r.Part("111", "third", 4, 8, 3, 3, kNow), kNow);
    lm.Add(r.Part("111", "first", 4, 8, 3, 1, kNow + 30), kNow + 30);
    EXPECT_EQ(lm.NextOverdue(), kNow + 600);
    EXPECT_TRUE(Drain(lm, kNow + 599).empty());
    EXPECT_EQ(Drain(lm, kNow + 600), (std::vector<std::string>{"111:first*(1)", "111:third!(1)"}));
    EXPECT_FALSE(lm.NextOverdue());
    lm.Add(r.Part("111", " late second", 4, 8, 3, 2, kNow + 900), kNow + 900);
    EXPECT_EQ(Drain(lm, kNow + 900), std::vector<std::string>{"111: late second!(1)"});
}

TEST(LongMessages, HeldPartsKeepTheirArrivalAcrossARestart)
{
    Records r;
    CLongMessages lm;
    // Read off the SIM eleven minutes ago, restored from the journal now.
    lm.Add(r.Part("111", "old part", 2, 16, 2, 1, kNow - 660), kNow);
    EXPECT_EQ(Drain(lm, kNow), std::vector<std::string>{"111:old part*(1)"});
}

// A part restored from the journal twenty minutes after it was read is not judged overdue
// before the SIM has been read: its partner, read in that first pass, joins it.
TEST(LongMessages, ARestoredPartWaitsForTheSimsFirstPass)
{
    Records r;
    CLongMessages lm;
    lm.Add(r.Part("111", "kept over the restart, ", 3, 8, 2, 1, kNow - 1200), kNow);
    EXPECT_FALSE(lm.Next(kNow, false));
    EXPECT_FALSE(lm.Next(kNow + 5, false));
    lm.Add(r.Part("111", "read in the first pass", 3, 8, 2, 2, kNow + 6), kNow + 6);
    EXPECT_EQ(Drain(lm, kNow + 6), std::vector<std::string>{"111:kept over the restart, read in the first pass(2)"});
}

namespace {

std::string Sent(SmsRecord* rec, std::time_t when)
{
    std::snprintf(rec->scTime, sizeof rec->scTime, "%s", Stamp(when).c_str());
    return rec->scTime;
}

struct ReusedKeyCase {
    const char* name;
    std::time_t arrival;   // of the new group's parts; the old group's part came at kNow - 600
    std::time_t sentGap;   // TP-SCTS of the new parts after the old ones; 0: no stamps at all
    bool joined;           // the new parts make a message of their own
};

} // namespace

// A group forwarded incomplete is remembered by its key so that its late parts follow on
// their own; the memory ends an hour after its last part, or where the time stamps show
// another message reusing the key: then the new group is joined as any other.
TEST(LongMessages, AnOverdueKeyIsRememberedOnlyForItsOwnParts)
{
    const ReusedKeyCase cases[] = {
        {"late part, no stamps", kNow + 1800, 0, false},
        {"late part, stamps close", kNow + 1800, 20, false},
        {"just within the hour", kNow + 2999, 0, false},
        {"an hour after the last part", kNow + 3000, 0, true},
        {"stamps half an hour apart", kNow + 900, 1800, true},
        {"stamps before the old ones", kNow + 900, -1800, true},
    };
    for (const ReusedKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Records r;
        CLongMessages lm;
        SmsRecord* old = r.Part("111", "old one ", 200, 8, 2, 1, kNow - 600);
        if (c.sentGap != 0)
            Sent(old, kNow - 610);
        lm.Add(old, kNow - 600);
        EXPECT_EQ(Drain(lm, kNow), std::vector<std::string>{"111:old one *(1)"});

        SmsRecord* second = r.Part("111", "new two", 200, 8, 2, 2, c.arrival);
        SmsRecord* first = r.Part("111", "new one ", 200, 8, 2, 1, c.arrival + 1);
        if (c.sentGap != 0) {
            Sent(second, kNow - 610 + c.sentGap);
            Sent(first, kNow - 610 + c.sentGap);
        }
        lm.Add(second, c.arrival);
        lm.Add(first, c.arrival + 1);
        const std::vector<std::string> joined = {"111:new one new two(2)"};
        const std::vector<std::string> apart = {"111:new two!(1)", "111:new one !(1)"};
        EXPECT_EQ(Drain(lm, c.arrival + 1), c.joined ? joined : apart);
    }
}

TEST(LongMessages, ALongJoinedTextIsCutBetweenCharacters)
{
    // 2,047 ASCII bytes, then one two-byte character: it must not be split at 2,048.
    const std::string ascii(2047, 'a');
    const std::string han = Utf8ToGbk("汉");
    std::vector<std::string> pieces = CutBetweenCharacters(ascii + han);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], ascii);
    EXPECT_EQ(pieces[1], han);

    pieces = CutBetweenCharacters(std::string(2046, 'a') + han);  // exactly 2,048: one piece
    ASSERT_EQ(pieces.size(), 1u);

    std::string chinese;
    for (int i = 0; i < 1500; ++i)
        chinese += han;  // 3,000 bytes
    pieces = CutBetweenCharacters(chinese);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 2048u);
    EXPECT_EQ(pieces[1].size(), 952u);
    EXPECT_EQ(pieces[0] + pieces[1], chinese);

    // Joined through the group: ten UCS-2 parts of 67 characters.
    Records r;
    CLongMessages lm;
    std::string part67;
    for (int i = 0; i < 67; ++i)
        part67 += "字";
    for (int seq = 1; seq <= 10; ++seq)
        lm.Add(r.Part("111", part67, 300, 16, 10, seq), kNow);
    auto d = lm.Next(kNow, true);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->texts.size(), 1u);  // 1,340 bytes
    EXPECT_EQ(d->texts[0].size(), 1340u);
    EXPECT_EQ(d->records.size(), 10u);
}

TEST(LongMessages, ReceiptTimeReadsTheRecordsClock)
{
    Records r;
    SmsRecord* rec = r.Lone("1", "x");
    EXPECT_EQ(ReceiptTime(*rec), kNow);
    std::snprintf(rec->receiptTime, sizeof rec->receiptTime, "%s", "2025-12-14");
    EXPECT_EQ(ReceiptTime(*rec), 0);
}
