// The line framer with any bytes, cut into any reads. The first byte picks the longest line
// held, the command whose answer is read and whether the line falls silent after each read;
// the bytes up to the first zero are the sizes of the reads; the rest is the stream.
// Invariants: nothing is lost, made up or reordered (the pieces and what is held are the
// stream); without silences, the pieces do not depend on where the reads cut the stream (an LF
// that came after its CR is that line's tail); a line is whole, at most the longest long, and
// of the kind the table gives it (a PDU line after its head excepted); a blank line joined to
// an unasked line is only line ends; a pushed message is its head, then at most one line, as
// long as the longest line the framer knows; a tail is an LF, a prompt "> ".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "modem/line_framer.h"

namespace {

struct Piece {
    Framed::Type type;
    LineKind kind;
    bool pdu;
    std::string text;

    bool operator==(const Piece&) const = default;
};

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Takes the line ends at the front of text; how many.
size_t SkipLineEnds(std::string_view& text)
{
    size_t n = 0;
    while (n < text.size() && IsLineEnd(text[n]))
        ++n;
    text.remove_prefix(n);
    return n;
}

// Takes a line's content off the front of text.
std::string_view TakeContent(std::string_view& text)
{
    const std::string_view content = text.substr(0, text.find_first_of("\r\n"));
    text.remove_prefix(content.size());
    return content;
}

// A pushed message as the framer gives it: a blank line, the head, blank lines, the line the
// head announced; each part whole.
void CheckPushed(std::string_view text, const std::string& command)
{
    FUZZ_CHECK(SkipLineEnds(text) <= 2);
    const std::string_view head = TakeContent(text);
    FUZZ_CHECK(ClassifyLine(head, command) == LineKind::Pushed);
    const size_t first = head.find_first_not_of(" \t");
    const size_t last = head.find_last_not_of(" \t");
    FUZZ_CHECK(first != std::string_view::npos && last - first < static_cast<size_t>(LineFramer::kLongestPushHead));
    FUZZ_CHECK(SkipLineEnds(text) >= 1);
    const std::string_view line = TakeContent(text);
    FUZZ_CHECK(line.size() <= static_cast<size_t>(LineFramer::kLongestLine));
    FUZZ_CHECK(SkipLineEnds(text) <= 2 && text.empty());
}

std::vector<Piece> Frame(LineFramer& framer, std::string_view stream, const std::string& sizes, bool silences)
{
    std::vector<Piece> pieces;
    auto take = [&](const Framed& f) { pieces.push_back({f.type, f.kind, f.pdu, std::string(f.text)}); };
    size_t next = 0;
    while (!stream.empty()) {
        const size_t size = next < sizes.size() ? static_cast<unsigned char>(sizes[next++]) : stream.size();
        std::string_view input = stream.substr(0, size);
        stream.remove_prefix(input.size());
        while (const std::optional<Framed> f = framer.Next(input))
            take(*f);
        FUZZ_CHECK(input.empty());
        while (silences) {
            const std::optional<Framed> f = framer.Flush();
            if (!f)
                break;
            take(*f);
        }
    }
    return pieces;
}

std::vector<Piece> Joined(const std::vector<Piece>& pieces)
{
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
        if (p.type == Framed::Type::Tail && !out.empty())
            out.back().text += p.text;
        else
            out.push_back(p);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    static const int kLongest[] = {LineFramer::kLongestLine, 64, 511, 8};
    static const char* const kCommands[] = {"", "AT+CSQ\r\n", "AT+CMGR=1\r\n", "AT+CPIN?\r\n"};
    const int longest = kLongest[mode & 3];
    const std::string command = kCommands[(mode >> 2) & 3];
    const bool silences = (mode & 16) != 0;
    const std::string sizes = in.Until('\0');
    const std::string stream = in.Bytes(in.Left());

    LineFramer cut(command, longest);
    const std::vector<Piece> pieces = Frame(cut, stream, sizes, silences);
    std::string all;
    for (const Piece& p : pieces)
        all += p.text;
    all += cut.Held();
    FUZZ_CHECK(all == stream);
    const std::string_view held = cut.Held();
    const std::string_view unfinished = cut.Unfinished();
    FUZZ_CHECK(held.size() >= unfinished.size() && held.ends_with(unfinished));

    for (const Piece& p : pieces) {
        switch (p.type) {
        case Framed::Type::Tail:
            FUZZ_CHECK(p.text == "\n");
            break;
        case Framed::Type::Prompt:
            FUZZ_CHECK(p.text == "> " && p.kind == LineKind::Answer);
            break;
        case Framed::Type::Unsure:
        case Framed::Type::Rest:
            FUZZ_CHECK(p.kind == LineKind::Answer && !p.text.empty());
            // The line a pushed head announced is held to the longest line the framer knows.
            FUZZ_CHECK(p.text.size() <= static_cast<size_t>(p.type == Framed::Type::Unsure ? LineFramer::kLongestLine : longest) + 2);
            break;
        case Framed::Type::Line: {
            if (p.kind == LineKind::Pushed) {
                FUZZ_CHECK(!p.pdu && IsLineEnd(p.text.back()));
                CheckPushed(p.text, command);
                break;
            }
            std::string_view text = p.text;
            FUZZ_CHECK(!text.empty() && IsLineEnd(text.back()));
            while (!text.empty() && IsLineEnd(text.back()))
                text.remove_suffix(1);
            FUZZ_CHECK(p.text.size() - text.size() <= 2);
            // A blank line joined in front of an unasked one.
            size_t blank = 0;
            while (p.kind != LineKind::Answer && blank < text.size() && IsLineEnd(text[blank]))
                ++blank;
            FUZZ_CHECK(blank <= 2);
            text.remove_prefix(blank);
            FUZZ_CHECK(text.size() <= static_cast<size_t>(longest));
            FUZZ_CHECK(text.find_first_of("\r\n") == std::string_view::npos);
            if (!p.pdu)
                FUZZ_CHECK(ClassifyLine(text, command) == p.kind);
            else
                FUZZ_CHECK(p.kind == LineKind::Answer && text.size() >= 4);
            break;
        }
        }
    }

    if (!silences) {
        LineFramer whole(command, longest);
        FUZZ_CHECK(Joined(pieces) == Frame(whole, stream, {}, false));
        FUZZ_CHECK(whole.Held() == cut.Held());
    }
    return 0;
}
