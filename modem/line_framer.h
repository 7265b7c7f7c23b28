// The modem's bytes cut into what they say, without any I/O: the readers of the port feed it
// what they read, and it gives whole lines (each with its line end and what it is), the send
// prompt, and lines handed out before their end ("unsure"). The table of lines that modems
// send unasked lives here too: such a line is told apart from the answer it lands in.
//
// What comes from a modem (V.250 verbose results, 3GPP TS 27.005/27.007):
//   \r\n+CSQ: 20,99\r\n\r\nOK\r\n        information line, then the final result
//   \r\n+CMGL: 1,0,,24\r\n0891...\r\n    a head, then the PDU line it announces
//   \r\n> (no line end)                  the prompt of a send: the modem waits for the PDU
//   \r\n+CMTI: "SM",3\r\n                an unasked line, between any two lines of an answer
//   \r\n+CMT: ,24\r\n0791...\r\n         a message handed over directly: unasked, with its PDU
// Lines end at CR, LF or CR LF; a CR that ends the bytes fed so far ends its line at once (a
// final result must not wait for its LF), and an LF that comes after it is that line's tail.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// What a line from the modem is. Modems send result codes unasked, between any two lines of
// any answer: they are no part of the answer they land in.
enum class LineKind {
    Answer,      // part of the answer to our command (also echo, blank lines, anything unknown)
    NewMessage,  // "+CMTI:" or "+CDSI:": a message or a status report was stored (in any storage)
    Boot,        // the modem has just started: its settings are the power-on ones
    Status,      // any other unsolicited result: signal, network, calls, time, reports
    Pushed,      // "+CMT:" or "+CDS:": a message or status report handed over directly, not
                 // stored; as a piece, its head together with the PDU line that follows it
};

// Kind of one line (without its line end). command is the command whose answer is being
// read ("AT+CPIN?\r\n"), or empty: a line that begins with the command's own name and a
// colon ("+CPIN: READY" to "AT+CPIN?") answers it and is never unsolicited.
LineKind ClassifyLine(std::string_view line, std::string_view command = {});

// One piece of what the modem sent. text stays valid until the framer is called again.
struct Framed {
    enum class Type {
        Line,    // a whole line with its line end (CR, LF or CR LF)
        Tail,    // "\n": the LF of the line before, which ended on CR when the bytes ran out
        Prompt,  // "> " at the start of a line: the send prompt, which has no line end
        Unsure,  // the start of a line handed out before its end: too long to hold, or the
                 // line fell silent (Flush); what follows of it comes as Rest
        Rest,    // more of a line handed out unsure, with its line end once that came
    };
    Type type = Type::Line;
    // A Line's kind by the table (a Tail's is its line's); Answer for everything else.
    LineKind kind = LineKind::Answer;
    bool pdu = false;  // a Line that is the PDU announced by the head before it: never judged
    std::string_view text;
};

class LineFramer {
public:
    // Lines longer than this (without the line end) are handed out in pieces, unjudged.
    static constexpr int kLongestLine = 1024;
    // A "+CMT:"/"+CDS:" head longer than this is no head: it is taken as a status line.
    static constexpr int kLongestPushHead = 160;

    enum class State {
        LineStart,  // between two lines
        InLine,     // in a line whose end has not come
        AtCr,       // the line ended on CR; whether an LF follows shows with the next byte
        AfterCr,    // the line that ended on CR has been handed out: an LF now is its tail
        InPrompt,   // ">" at the start of a line: a blank after it makes the send prompt
        InPduLine,  // in the PDU line that a "+CMGL:" or "+CMGR:" head announced
        InPushLine, // in the line that a "+CMT:" or "+CDS:" head announced: it goes out with
                    // the head, as one piece, whatever the longest line
        InRest,     // in the rest of a line handed out unsure: handed on as it comes
    };

    // command: whose answer is read (for ClassifyLine), or empty. longestLine: at most
    // kLongestLine; a drain that keeps little holds less.
    explicit LineFramer(std::string_view command = {}, int longestLine = kLongestLine);
    LineFramer(const LineFramer&) = delete;
    LineFramer& operator=(const LineFramer&) = delete;

    // Takes bytes off the front of input until a piece is ready, and gives it. Nothing once
    // input is used up: it is then taken as all the bytes there are for now (a line that
    // ended on CR is handed out without waiting for its LF). A blank line is held until the
    // next one shows whether it belongs to an unasked line (it goes with it) or not (it is
    // handed out first).
    [[nodiscard]] std::optional<Framed> Next(std::string_view& input);
    // The line fell silent: what is held is handed out, the blank line first, then the line
    // not yet ended as Unsure. Nothing when nothing is held.
    [[nodiscard]] std::optional<Framed> Flush();

    State Current() const { return m_state; }
    // Bytes taken in and not handed out, in the order they came: a blank line held back, a
    // line waiting behind it, the head of a pushed message waiting for its PDU line, and the
    // line not yet ended.
    std::string_view Held();
    // Of those, the line not yet ended with the head it belongs to (nothing while in the rest
    // of a line handed out).
    std::string_view Unfinished();
    // Whether a pushed message's head is held: its PDU line has not ended yet.
    bool PushHeld() const { return m_pushCount > 0; }
    // The most that Held() can give.
    static constexpr int kMostHeld = 2 + 2 * (kLongestLine + 2) + 2 + kLongestPushHead + 2 + 4;
    // As new, for the same command.
    void Reset();

private:
    // The line in m_line has ended (its end included): classified, and handed out, held back
    // or joined to the blank line held. next: the state after it (AfterCr when it ended on a
    // CR that the bytes ran out behind).
    std::optional<Framed> EndLine(State next);
    std::optional<Framed> TakeContent(char c);
    // Hands out text of the given type and kind; the blank line held goes first.
    std::optional<Framed> HandOut(Framed::Type type, LineKind kind, std::string_view text, bool pdu = false);
    // The pushed message held goes out: its head (with the blank line before it) and body,
    // the line that followed it (empty when none came).
    Framed HandOutPush(std::string_view body);
    bool Hex(int count) const;

    char m_command[64] = {};
    int m_longest;
    State m_state = State::LineStart;
    State m_lineState = State::LineStart;  // what the line in m_line is: in the line, the prompt,
                                           // the PDU line or the rest (kept while at its CR)
    bool m_pduNext = false;      // a head announced a PDU line, which has not come yet
    LineKind m_lastKind = LineKind::Answer;  // of the line that ended on CR, for its tail
    bool m_lastHeld = false;     // the line that ended on CR is the blank line held
    bool m_lastPushed = false;   // the line that ended on CR went into the pushed message held
    char m_line[kLongestLine + 2];
    int m_lineCount = 0;
    char m_blank[2];             // a blank line held back
    int m_blankCount = 0;
    char m_ready[kLongestLine + 2];  // a line waiting behind the blank line handed out
    int m_readyCount = 0;
    Framed m_readyPiece;
    // The head of a pushed message (with the blank line before it and any after it), held
    // until the line it announces has ended.
    char m_push[2 + kLongestPushHead + 2 + 4];
    int m_pushCount = 0;
    char m_out[sizeof m_push + kLongestLine + 4];
    char m_held[kMostHeld];
};
