// The line framer alone: byte streams as modems send them, fed whole and cut at every
// position, with no port and no waits.
#include "modem/line_framer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modem/at_exchange.h"

namespace {

using Type = Framed::Type;
using State = LineFramer::State;

struct Piece {
    Type type;
    LineKind kind;
    std::string text;
    bool pdu = false;

    bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p)
{
    static const char* const kTypes[] = {"Line", "Tail", "Prompt", "Unsure", "Rest"};
    static const char* const kKinds[] = {"Answer", "NewMessage", "Boot", "Status", "Pushed"};
    return os << kTypes[static_cast<int>(p.type)] << '/' << kKinds[static_cast<int>(p.kind)] << (p.pdu ? "/pdu " : " ")
              << ::testing::PrintToString(p.text);
}

// Feeds the chunks one after the other, taking every piece; with flush, the line left at the
// end is flushed as the silence would.
std::vector<Piece> Frame(LineFramer& framer, const std::vector<std::string>& chunks, bool flush = false)
{
    std::vector<Piece> pieces;
    auto take = [&](const Framed& f) { pieces.push_back({f.type, f.kind, std::string(f.text), f.pdu}); };
    for (const std::string& chunk : chunks) {
        std::string_view input(chunk);
        while (const std::optional<Framed> f = framer.Next(input))
            take(*f);
        EXPECT_TRUE(input.empty());
    }
    while (flush) {
        const std::optional<Framed> f = framer.Flush();
        if (!f)
            break;
        take(*f);
    }
    return pieces;
}

// A tail joined to the line it ends: the same pieces as when the LF came with its line.
std::vector<Piece> Joined(const std::vector<Piece>& pieces)
{
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
        if (p.type == Type::Tail && !out.empty())
            out.back().text += p.text;
        else
            out.push_back(p);
    }
    return out;
}

std::string Concat(const std::vector<Piece>& pieces)
{
    std::string all;
    for (const Piece& p : pieces)
        all += p.text;
    return all;
}

Piece Answer(const std::string& text)
{
    return {Type::Line, LineKind::Answer, text};
}

Piece Pushed(const std::string& text)
{
    return {Type::Line, LineKind::Pushed, text};
}

}  // namespace

// What the framer makes of the streams modems send. Cut anywhere into two reads the stream
// gives the same pieces, once the LF that came late is joined to its line; and no byte is
// lost or made up: the pieces and what is held are the stream.
TEST(LineFramer, StreamsGiveTheSamePiecesWhereverTheyAreCut)
{
    const std::string pdu = "0891683108200105F0040D91683109000000F1000880211341520423044F60597D";
    const struct {
        const char* name;
        std::string bytes;
        const char* command;
        std::vector<Piece> pieces;
        std::string held;  // what is left, not yet a piece
    } rows[] = {
        {"information and ok", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "AT+CSQ\r\n",
         {Answer("\r\n"), Answer("+CSQ: 20,99\r\n"), Answer("\r\n"), Answer("OK\r\n")}, ""},
        {"echo ends on CR alone", "ATE\r\r\nOK\r\n", "ATE\r\n", {Answer("ATE\r"), Answer("\r\n"), Answer("OK\r\n")}, ""},
        {"line feeds only", "\nOK\n", "", {Answer("\n"), Answer("OK\n")}, ""},
        {"the send prompt", "AT+CMGS=23\r\r\n> ", "AT+CMGS=23\r",
         {Answer("AT+CMGS=23\r"), Answer("\r\n"), {Type::Prompt, LineKind::Answer, "> "}}, ""},
        {"a prompt that is none", "\r\n>x\r\n", "", {Answer("\r\n"), Answer(">x\r\n")}, ""},
        {"a '>' not yet told", "\r\n>", "", {}, "\r\n>"},
        {"indication with its blank line", "\r\n+CMTI: \"SM\",4\r\n\r\nOK\r\n", "",
         {{Type::Line, LineKind::NewMessage, "\r\n+CMTI: \"SM\",4\r\n"}, Answer("\r\n"), Answer("OK\r\n")}, ""},
        {"status line inside an answer", "\r\n+CSQ: 9,99\r\n\r\n^RSSI:9\r\n\r\nOK\r\n", "AT+CSQ\r\n",
         {Answer("\r\n"), Answer("+CSQ: 9,99\r\n"), {Type::Line, LineKind::Status, "\r\n^RSSI:9\r\n"}, Answer("\r\n"),
          Answer("OK\r\n")},
         ""},
        {"boot lines", "\r\nRDY\r\n\r\n+CFUN: 1\r\n", "",
         {{Type::Line, LineKind::Boot, "\r\nRDY\r\n"}, {Type::Line, LineKind::Boot, "\r\n+CFUN: 1\r\n"}}, ""},
        {"the command's own line", "\r\n+CPIN: READY\r\n\r\nOK\r\n", "AT+CPIN?\r\n",
         {Answer("\r\n"), Answer("+CPIN: READY\r\n"), Answer("\r\n"), Answer("OK\r\n")}, ""},
        {"a head and its PDU", "\r\n+CMGR: 0,,24\r\n" + pdu + "\r\n\r\nOK\r\n", "AT+CMGR=1\r\n",
         {Answer("\r\n"), Answer("+CMGR: 0,,24\r\n"), {Type::Line, LineKind::Answer, pdu + "\r\n", true}, Answer("\r\n"),
          Answer("OK\r\n")},
         ""},
        {"a status line between head and PDU", "+CMGL: 1,0,,24\r\n^MODE:5\r\n" + pdu + "\r\nOK\r\n", "AT+CMGL=1\r\n",
         {Answer("+CMGL: 1,0,,24\r\n"), {Type::Line, LineKind::Status, "^MODE:5\r\n"},
          {Type::Line, LineKind::Answer, pdu + "\r\n", true}, Answer("OK\r\n")},
         ""},
        {"text after a head is no PDU", "+CMGL: 1,1,,5\r\nOK hello\r\n", "", {Answer("+CMGL: 1,1,,5\r\n"), Answer("OK hello\r\n")},
         ""},
        {"a line not ended", "\r\n+CMTI: \"SM\",2", "", {}, "\r\n+CMTI: \"SM\",2"},
        {"a blank line waits", "OK\r\n\r\n", "", {Answer("OK\r\n")}, "\r\n"},
        {"a pushed message alone", "\r\n+CMT: ,24\r\n" + pdu + "\r\n", "", {Pushed("\r\n+CMT: ,24\r\n" + pdu + "\r\n")}, ""},
        {"a pushed message inside an answer", "\r\n+CSQ: 20,99\r\n\r\n+CMT: \"\",24\r\n" + pdu + "\r\n\r\nOK\r\n",
         "AT+CSQ\r\n",
         {Answer("\r\n"), Answer("+CSQ: 20,99\r\n"), Pushed("\r\n+CMT: \"\",24\r\n" + pdu + "\r\n"), Answer("\r\n"),
          Answer("OK\r\n")},
         ""},
        {"a pushed message between a listed head and its PDU",
         "+CMGL: 1,0,,24\r\n+CMT: \"Mum\",24\r\n" + pdu + "\r\n" + pdu + "\r\nOK\r\n", "AT+CMGL=1\r\n",
         {Answer("+CMGL: 1,0,,24\r\n"), Pushed("+CMT: \"Mum\",24\r\n" + pdu + "\r\n"),
          {Type::Line, LineKind::Answer, pdu + "\r\n", true}, Answer("OK\r\n")},
         ""},
        {"a pushed status report", "\r\n+CDS: 25\r\n" + pdu + "\r\n\r\nOK\r\n", "AT+CMGR=1\r\n",
         {Pushed("\r\n+CDS: 25\r\n" + pdu + "\r\n"), Answer("\r\n"), Answer("OK\r\n")}, ""},
        {"a text-mode status report is its head alone", "\r\n+CDS: 6,7,\"13900000000\",129,\"26/12/15\",\"26/12/15\",0\r\nOK\r\n",
         "", {Pushed("\r\n+CDS: 6,7,\"13900000000\",129,\"26/12/15\",\"26/12/15\",0\r\n"), Answer("OK\r\n")}, ""},
        {"the line after a pushed head is its own, whatever it says",
         "\r\n+CMT: \"+8613900000000\",,\"26/12/15,10:00:00+32\"\r\n> OK\r\n\r\nOK\r\n", "",
         {Pushed("\r\n+CMT: \"+8613900000000\",,\"26/12/15,10:00:00+32\"\r\n> OK\r\n"), Answer("\r\n"), Answer("OK\r\n")}, ""},
        {"a blank line between a pushed head and its PDU goes with them", "+CMT: ,24\r\n\r\n" + pdu + "\r\n", "",
         {Pushed("+CMT: ,24\r\n\r\n" + pdu + "\r\n")}, ""},
        {"a PDU line not ended holds its head", "\r\n+CMT: ,24\r\n" + pdu.substr(0, 30), "", {},
         "\r\n+CMT: ,24\r\n" + pdu.substr(0, 30)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            LineFramer framer(row.command);
            const std::vector<Piece> got = Frame(framer, {row.bytes});
            EXPECT_EQ(got, row.pieces);
            EXPECT_EQ(std::string(framer.Held()), row.held);
        }
        for (size_t cut = 0; cut <= row.bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            LineFramer framer(row.command);
            const std::vector<Piece> got = Frame(framer, {row.bytes.substr(0, cut), row.bytes.substr(cut)});
            EXPECT_EQ(Joined(got), row.pieces);
            EXPECT_EQ(Concat(got) + std::string(framer.Held()), row.bytes);
        }
    }
}

// Where an answer ends: at its first final result or prompt, for the whole bytes and for
// every start of them. A start that stops before the result line is complete holds none;
// one that stops between its CR and LF ends it at the CR.
TEST(LineFramer, FinalResultEndsAfterItsLine)
{
    const struct {
        const char* name;
        std::string bytes;
        int end;
    } rows[] = {
        {"ok", "\r\nOK\r\n", 6},
        {"ok at the start", "OK\r\n", 4},
        {"line not ended", "\r\nOK", -1},
        {"carriage return only", "\r\nOK\r", 5},
        {"carriage returns only", "\rOK\r", 4},
        {"line feeds only", "\nOK\n", 4},
        {"error", "\r\nERROR\r\n", 9},
        {"cms error", "\r\n+CMS ERROR: 321\r\n", 19},
        {"cme error", "\r\n+CME ERROR: 10\r\n", 18},
        {"prompt", "\r\n> ", 4},
        {"echo, then prompt", "AT+CMGS=23\r\r\n> ", 15},
        {"echo, then ok", "ATE\r\r\nOK\r\n", 10},
        {"information, then ok", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 21},
        {"ok inside a pdu line", "\r\n+CMGL: 1,0,,24\r\n0891683108OK0105F0\r\n", -1},
        {"ok at the start of a text", "\r\n+CMGL: 1,1,,5\r\nOK hello\r\n", -1},
        {"ok at the end of a text", "\r\nNOT OK\r\n", -1},
        {"okay", "\r\nOKAY\r\n", -1},
        {"error inside a text", "\r\nNO ERROR\r\n", -1},
        {"indication", "\r\n+CMTI: \"SM\",3\r\n", -1},
        {"ok, then an indication", "\r\nOK\r\n\r\n+CMTI: \"SM\",4\r\n", 6},
        {"indication, then ok", "\r\n+CMTI: \"SM\",4\r\n\r\nOK\r\n", 23},
        {"ok as a pushed message's line", "\r\n+CMT: \"10086\",,\"26/12/15\"\r\nOK\r\n\r\nERROR\r\n", 42},
        {"prompt inside a line", "x> \r\n", -1},
        {"nothing", "", -1},
    };
    auto endOf = [](const std::string& bytes) {
        LineFramer framer;
        int at = 0;
        for (const Piece& p : Frame(framer, {bytes})) {
            at += static_cast<int>(p.text.size());
            if (p.type == Type::Prompt || (p.type == Type::Line && p.kind == LineKind::Answer && IsFinalResult(p.text)))
                return at;
        }
        return -1;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int size = static_cast<int>(row.bytes.size());
        EXPECT_EQ(endOf(row.bytes), row.end);
        // The line feed of CR LF may still be on its way.
        const int complete = row.end >= 2 && row.bytes.compare(row.end - 2, 2, "\r\n") == 0 ? row.end - 1 : row.end;
        for (int cut = 0; cut <= size; ++cut) {
            const int got = endOf(row.bytes.substr(0, static_cast<size_t>(cut)));
            if (row.end < 0 || cut < complete)
                EXPECT_EQ(got, -1) << "cut at " << cut;
            else
                EXPECT_EQ(got, std::min(cut, row.end)) << "cut at " << cut;
        }
    }
}

// The state after each of the bytes fed one at a time.
TEST(LineFramer, StatesByteByByte)
{
    const struct {
        std::string bytes;
        const char* command;
        std::vector<State> states;
    } rows[] = {
        {"OK\r\n", "", {State::InLine, State::InLine, State::AfterCr, State::LineStart}},
        {"\r\n> ", "AT+CMGS=9\r", {State::AfterCr, State::LineStart, State::InPrompt, State::LineStart}},
        {">x", "", {State::InPrompt, State::InLine}},
        {"+CMGL: 1,0,,9\r\n0891",
         "AT+CMGL=1\r\n",
         {State::InLine, State::InLine, State::InLine, State::InLine, State::InLine, State::InLine, State::InLine,
          State::InLine, State::InLine, State::InLine, State::InLine, State::InLine, State::InLine, State::AfterCr,
          State::LineStart, State::InLine, State::InLine, State::InLine, State::InPduLine}},
        {"\r\n+CMT: ,9\r\n>0", "",
         {State::AfterCr, State::LineStart, State::InLine, State::InLine, State::InLine, State::InLine, State::InLine,
          State::InLine, State::InLine, State::InLine, State::AfterCr, State::LineStart, State::InPushLine,
          State::InPushLine}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        LineFramer framer(row.command);
        ASSERT_EQ(row.bytes.size(), row.states.size());
        for (size_t i = 0; i < row.bytes.size(); ++i) {
            Frame(framer, {row.bytes.substr(i, 1)});
            EXPECT_EQ(framer.Current(), row.states[i]) << "after byte " << i;
        }
    }
}

// A line too long to hold goes out as it stands, in pieces, and its rest is never judged:
// an indication's text inside it is no indication. A line that fell silent goes out unsure
// on a flush, and what follows continues it.
TEST(LineFramer, LongAndSilentLinesGoOutUnsure)
{
    const std::string longLine = "+CMTI: \"SM\",1" + std::string(80, 'x') + "\r\n";
    LineFramer framer({}, 64);
    const std::vector<Piece> got = Frame(framer, {longLine, "RING\r\n"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Piece {Type::Unsure, LineKind::Answer, longLine.substr(0, 64)}));
    EXPECT_EQ(got[1], (Piece {Type::Rest, LineKind::Answer, longLine.substr(64)}));
    EXPECT_EQ(got[2], (Piece {Type::Line, LineKind::Status, "RING\r\n"}));
    EXPECT_EQ(framer.Current(), State::LineStart);

    // A line of exactly the longest length is whole.
    const std::string whole = std::string(64, 'y') + "\r\n";
    EXPECT_EQ(Frame(framer, {whole}), std::vector<Piece> {Answer(whole)});

    // Silence: the blank line first, then the line as it stands; its end comes as its rest.
    LineFramer silent;
    EXPECT_EQ(Frame(silent, {"\r\n+CMGS: 1"}, true),
              (std::vector<Piece> {Answer("\r\n"), {Type::Unsure, LineKind::Answer, "+CMGS: 1"}}));
    EXPECT_EQ(silent.Current(), State::InRest);
    EXPECT_EQ(std::string(silent.Unfinished()), "");
    EXPECT_EQ(Frame(silent, {"2\r\n\r\nOK\r\n"}),
              (std::vector<Piece> {{Type::Rest, LineKind::Answer, "2\r\n"}, Answer("\r\n"), Answer("OK\r\n")}));
}

// Unasked lines anywhere in an answer, cut anywhere: the answer pieces are the quiet answer
// byte for byte, and each unasked line is told once, with what it announces.
TEST(LineFramer, UnaskedLinesAreToldApartAnywhere)
{
    const std::string quiet = "\r\n+CMGR: 0,,24\r\n0891683108200105F0\r\n\r\nOK\r\n";
    const std::string flooded =
        "\r\n^RSSI:9\r\n\r\n+CMGR: 0,,24\r\n\r\nSMS DONE\r\n0891683108200105F0\r\n\r\n+CMTI: \"SM\",7\r\n\r\nOK\r\n";
    for (size_t cut = 0; cut <= flooded.size(); ++cut) {
        SCOPED_TRACE(cut);
        LineFramer framer("AT+CMGR=1\r\n");
        std::string answer;
        int status = 0, boot = 0, indications = 0;
        for (const Piece& p : Frame(framer, {flooded.substr(0, cut), flooded.substr(cut)})) {
            if (p.kind == LineKind::Answer) {
                answer += p.text;
                continue;
            }
            if (p.type != Type::Line)
                continue;
            status += p.kind == LineKind::Status;
            boot += p.kind == LineKind::Boot;
            indications += p.kind == LineKind::NewMessage;
        }
        EXPECT_EQ(answer, quiet);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(boot, 1);
        EXPECT_EQ(indications, 1);
    }
}

// A pushed message's PDU line is held whole whatever the longest line of the framer, as a
// message exists nowhere else; what is held of it counts as unfinished, so that it goes back
// whole to the next reader. A PDU line longer than any, or one that falls silent, lets the
// head go alone and the line unjudged.
TEST(LineFramer, PushedMessageIsHeldWholeOrItsHeadGoesAlone)
{
    const std::string pdu = "0891683108200105F0040D91683109000000F1000880211341520423044F60597D"
                            "4E16754C4E16754C4E16754C4E16754C4E16754C4E16754C";
    ASSERT_GT(pdu.size(), 64u);
    LineFramer small({}, 64);
    EXPECT_EQ(Frame(small, {"\r\n+CMT: ,40\r\n" + pdu.substr(0, 70)}), std::vector<Piece> {});
    EXPECT_EQ(std::string(small.Unfinished()), "\r\n+CMT: ,40\r\n" + pdu.substr(0, 70));
    EXPECT_TRUE(small.PushHeld());
    EXPECT_EQ(Frame(small, {pdu.substr(70) + "\r\n"}), std::vector<Piece> {Pushed("\r\n+CMT: ,40\r\n" + pdu + "\r\n")});
    EXPECT_FALSE(small.PushHeld());

    const std::string tooLong(LineFramer::kLongestLine + 10, 'A');
    LineFramer framer;
    EXPECT_EQ(Frame(framer, {"+CMT: ,24\r\n" + tooLong + "\r\n"}),
              (std::vector<Piece> {Pushed("+CMT: ,24\r\n"),
                                   {Type::Unsure, LineKind::Answer, tooLong.substr(0, LineFramer::kLongestLine)},
                                   {Type::Rest, LineKind::Answer, tooLong.substr(LineFramer::kLongestLine) + "\r\n"}}));

    LineFramer silent;
    EXPECT_EQ(Frame(silent, {"\r\n+CMT: ,24\r\n0891"}, true),
              (std::vector<Piece> {Pushed("\r\n+CMT: ,24\r\n"), {Type::Unsure, LineKind::Answer, "0891"}}));

    // A head too long to be one is an unasked line all the same; its next line is an answer's.
    const std::string longHead = "+CMT: \"" + std::string(LineFramer::kLongestPushHead, 'x') + "\",24";
    LineFramer heads;
    EXPECT_EQ(Frame(heads, {longHead + "\r\nOK\r\n"}),
              (std::vector<Piece> {{Type::Line, LineKind::Status, longHead + "\r\n"}, Answer("OK\r\n")}));
}
