// Real PDUs from phones and modems (tests/fixtures/realworld_pdus.tsv), read as the stored-
// message pass reads a listing entry and judged as the forwarding pass judges its record:
// every received text gives its sender and text, nothing else is ever forwarded as a text.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "modem/codepage.h"
#include "modem/modem.h"
#include "modem/pdu_codec.h"
#include "receiver/forwarding.h"

namespace {

const char kNone[] = "(none)";

struct Capture {
    std::string id, kind, source, line, head, sender, text, scts, concat, textFrom;
};

std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

std::vector<Capture> LoadCaptures()
{
    std::vector<Capture> all;
    std::ifstream in(std::string(KAVO_FIXTURE_DIR) + "/realworld_pdus.tsv");
    std::string row;
    while (std::getline(in, row)) {
        if (row.empty() || row[0] == '#')
            continue;
        std::vector<std::string> cols;
        size_t from = 0;
        for (size_t tab; (tab = row.find('\t', from)) != std::string::npos; from = tab + 1)
            cols.push_back(row.substr(from, tab - from));
        cols.push_back(row.substr(from));
        if (cols.size() != 10) {
            ADD_FAILURE() << "bad row: " << row;
            continue;
        }
        all.push_back({cols[0], cols[1], cols[2], cols[3], cols[4], cols[5], Unescape(cols[6]), cols[7], cols[8],
                       cols[9]});
    }
    return all;
}

// The <length> that the listing's head of a captured message gives, as the client reads it: the
// captured "+CMGR: <stat>,[<alpha>],<length>" head as a "+CMGL:" one; -1 when none was captured.
int HeadLengthOf(const std::string& cmgrHead)
{
    if (cmgrHead.empty())
        return -1;
    std::string fields = cmgrHead.substr(cmgrHead.find(':') + 1);
    fields.erase(0, fields.find_first_not_of(' '));
    return HeadLength("+CMGL: 1," + fields);
}

std::string ConcatOf(const SmsRecord& rec)
{
    return std::to_string(rec.concatRef) + "/" + std::to_string(rec.concatTotal) + "/" +
           std::to_string(rec.concatSeq) + "/" + std::to_string(rec.concatRefBits);
}

// What the client makes of one capture listed in a storage.
struct Reading {
    bool taken = false;
    PduFields fields;
    int32_t length = 0;
    SmsRecord record;
    ForwardDecision decision;
};

Reading Read(const Capture& c)
{
    Reading r;
    CSms sms;
    r.taken = ReadListedPdu(sms, c.line, HeadLengthOf(c.head), r.fields, r.length);
    FillRecord(r.record, r.fields, r.length);
    r.decision = JudgeRecord(r.record);
    return r;
}

// Forwarded as a text: queued (a received message) and passed by the forwarding rules.
bool Forwarded(const Reading& r)
{
    return r.taken && r.fields.type == PduType::Deliver && r.decision.forward;
}

class RealCaptures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_captures = LoadCaptures(); }
    static std::vector<Capture> Of(const std::string& kind)
    {
        std::vector<Capture> some;
        for (const Capture& c : s_captures)
            if (c.kind == kind)
                some.push_back(c);
        return some;
    }
    static std::vector<Capture> s_captures;
};

std::vector<Capture> RealCaptures::s_captures;

}  // namespace

TEST_F(RealCaptures, AllAreThere)
{
    EXPECT_EQ(s_captures.size(), 118u);
    EXPECT_EQ(Of("deliver").size(), 77u);
}

TEST_F(RealCaptures, ReceivedTextsGiveTheirSenderAndText)
{
    int right = 0;
    for (const Capture& c : Of("deliver")) {
        SCOPED_TRACE(c.id + " from " + c.source);
        const Reading r = Read(c);
        ASSERT_TRUE(r.taken);
        EXPECT_EQ(r.fields.type, PduType::Deliver);
        EXPECT_EQ(r.record.kind, RecordKind::Received);
        EXPECT_EQ(r.record.userData, UserDataKind::Text);
        bool ok = true;
        if (c.sender != kNone) {
            // The client keeps an international number's digits without the "+".
            const std::string sender = c.sender[0] == '+' ? c.sender.substr(1) : c.sender;
            EXPECT_EQ(GbkToUtf8(r.record.sender), sender);
            ok = ok && GbkToUtf8(r.record.sender) == sender;
        }
        const std::string text(r.record.text, static_cast<size_t>(r.record.textLength));
        if (c.text != kNone) {
            // Characters without a GBK form come as "?", as in the expectation read into GBK.
            const std::string expected = Utf8ToGbk(c.text);
            if (c.textFrom == "cut") {
                EXPECT_EQ(text.substr(0, expected.size()), expected);
                ok = ok && text.starts_with(expected);
            } else {
                EXPECT_EQ(text, expected);
                ok = ok && text == expected;
            }
        }
        if (c.scts != kNone) {
            EXPECT_EQ(std::string(r.record.scTime).substr(2), c.scts.substr(2));  // "20" + YY...
        }
        if (c.concat != kNone) {
            EXPECT_EQ(ConcatOf(r.record), c.concat);
        }
        // Forwarded unless it holds nothing to read (a voicemail indication, an empty text).
        const bool blank = text.find_first_not_of(" \r\n\t") == std::string::npos;
        EXPECT_EQ(Forwarded(r), !blank) << r.decision.cause;
        if (Forwarded(r)) {
            EXPECT_EQ(r.decision.content, text);
        } else {
            EXPECT_EQ(r.decision.cause, "empty");
        }
        right += ok ? 1 : 0;
    }
    std::printf("received texts with the expected sender and text: %d\n", right);
}

TEST_F(RealCaptures, StatusReportsAndSentMessagesAreNeverForwarded)
{
    for (const Capture& c : Of("not-deliver")) {
        SCOPED_TRACE(c.id);
        const Reading r = Read(c);
        EXPECT_FALSE(Forwarded(r));
        if (r.taken) {
            EXPECT_NE(r.fields.type, PduType::Deliver);
        }
        if (r.taken && r.fields.type == PduType::StatusReport) {
            EXPECT_EQ(r.record.kind, RecordKind::StatusReport);
            EXPECT_EQ(r.decision.cause, "status-report");
        }
    }
}

TEST_F(RealCaptures, EightBitDataIsKeptAsOctetsAndNotForwarded)
{
    for (const Capture& c : Of("8bit-data")) {
        SCOPED_TRACE(c.id);
        const Reading r = Read(c);
        ASSERT_TRUE(r.taken);
        EXPECT_EQ(r.fields.type, PduType::Deliver);
        EXPECT_EQ(r.record.userData, UserDataKind::EightBitData);
        const std::string sender = c.sender[0] == '+' ? c.sender.substr(1) : c.sender;
        EXPECT_EQ(std::string(r.record.sender), sender);
        if (c.concat != kNone) {
            EXPECT_EQ(ConcatOf(r.record), c.concat);
        }
        // WAP push, MMS notices, pictures: octets (or none past a header), no text for the
        // service.
        EXPECT_FALSE(Forwarded(r));
        EXPECT_TRUE(r.decision.cause == "binary-data" || r.decision.cause == "empty") << r.decision.cause;
    }
}

TEST_F(RealCaptures, MalformedPdusForwardNoGarbage)
{
    for (const Capture& c : Of("malformed")) {
        SCOPED_TRACE(c.id);
        const Reading r = Read(c);
        if (c.id == "gammu_at_sms_42") {
            // Whole by its own structure and by its head, in spite of its label: a missed-call
            // notice in the default alphabet (coding group 1111 with its reserved bit set).
            ASSERT_TRUE(Forwarded(r));
            EXPECT_EQ(r.decision.content, "1917812300     22:30   RATTHI");
            EXPECT_EQ(r.decision.mobile, "94774705017");
            continue;
        }
        EXPECT_FALSE(Forwarded(r)) << r.decision.content;
    }
}
