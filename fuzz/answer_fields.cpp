// The field cursor with any answer line. The first byte picks the field asked of "=?" and a
// number to look for; the rest is an answer. Invariants: a take gives nothing and stays, or
// moves on; every field taken lies inside the line; a line has as many fields as commas
// outside quotes and parentheses, plus one (none when empty); a number taken is the field's
// digits; a supported list has a value exactly when one of its ranges holds it, and has each
// string it lists; the parsers of answer lines stay inside the answer.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "modem/answer_fields.h"
#include "modem/modem.h"
#include "modem/pdu_codec.h"
#include "modem/signal_quality.h"
#include "modem/sim_identity.h"

namespace {

bool Inside(std::string_view part, std::string_view whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Commas outside quotes and parentheses, as the cursor parts fields.
int FieldsOf(std::string_view text)
{
    size_t from = 0, to = text.size();
    while (from < to && (text[from] == ' ' || text[from] == '\t' || text[from] == '\r' || text[from] == '\n'))
        ++from;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t' || text[to - 1] == '\r' || text[to - 1] == '\n'))
        --to;
    if (from == to)
        return 0;
    int fields = 1, depth = 0;
    bool quoted = false;
    for (size_t at = from; at < to; ++at) {
        const char c = text[at];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '(')
            ++depth;
        else if (!quoted && c == ')' && depth > 0)
            --depth;
        else if (!quoted && depth == 0 && c == ',')
            ++fields;
    }
    return fields;
}

void CheckList(const SupportedValues& values, int probe)
{
    bool inRange = false;
    for (const auto& [low, high] : values.Ranges()) {
        FUZZ_CHECK(low <= high);
        inRange = inRange || (low <= probe && probe <= high);
        FUZZ_CHECK(values.Has(low) && values.Has(high));
    }
    FUZZ_CHECK(values.Has(probe) == inRange);
    for (std::string_view s : values.Strings())
        FUZZ_CHECK(values.Has(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const int field = mode & 7;
    const int probe = mode >> 3;
    const std::string answer = in.Bytes(in.Left());
    const int count = static_cast<int>(answer.size());

    AnswerLines lines(answer.data(), count);
    while (const std::optional<std::string_view> line = lines.Next()) {
        FUZZ_CHECK(Inside(*line, answer) && !line->empty());
        FUZZ_CHECK(line->find_first_of("\r\n") == std::string_view::npos);

        const size_t colon = line->find(':');
        const std::string_view after = colon == std::string_view::npos ? *line : line->substr(colon + 1);
        AnswerFields walk(after);
        int taken = 0;
        while (!walk.AtEnd()) {
            FUZZ_CHECK(taken <= static_cast<int>(after.size()));
            AnswerFields copy = walk;
            if (const std::optional<int> n = copy.Number()) {
                AnswerFields same = walk;
                const std::optional<std::string_view> text = same.Text();
                FUZZ_CHECK(text && !text->empty() && text->size() <= 9);
                long value = 0;
                for (char c : *text) {
                    FUZZ_CHECK(c >= '0' && c <= '9');
                    value = value * 10 + (c - '0');
                }
                FUZZ_CHECK(value == *n);
            }
            AnswerFields quoted = walk;
            if (const std::optional<std::string_view> q = quoted.Quoted())
                FUZZ_CHECK(Inside(*q, *line));
            AnswerFields listed = walk;
            if (const std::optional<SupportedValues> values = listed.Supported())
                CheckList(*values, probe);
            FUZZ_CHECK(walk.Skip());
            ++taken;
        }
        FUZZ_CHECK(taken == FieldsOf(after));
        FUZZ_CHECK(!walk.Skip() && !walk.Number() && !walk.Text() && !walk.Quoted() && !walk.Supported());
        FUZZ_CHECK(HeadLength(*line) >= -1);
    }

    if (const std::optional<SupportedValues> values = SupportedIn(answer.data(), count, "+CNMI", field))
        CheckList(*values, probe);
    FUZZ_CHECK(Supports(answer.data(), count, "+CPMS", field, "SM") == Supports(answer.data(), count, "+CPMS", field, "sm"));

    // The answer parsers: inside their bounds, of the form they promise.
    const int rssi = SignalQualityIn(answer.data(), count);
    FUZZ_CHECK(rssi == -1 || (rssi >= 0 && rssi <= 31) || rssi == 99);
    const std::string imsi = ImsiIn(answer.data(), count);
    FUZZ_CHECK(imsi.empty() || (imsi.size() >= 6 && imsi.size() <= 15));
    FUZZ_CHECK(InfoTextIn(answer.data(), count).size() <= 64);
    FUZZ_CHECK(OperatorIn(answer.data(), count).size() <= 64);
    const std::string iccid = IccidIn(answer.data(), count);
    FUZZ_CHECK(iccid.empty() || iccid.size() <= 22);
    (void)ReadAnswerShows(answer.data(), count, "0891683108200105F0");
    (void)StorageSelected(answer.data(), count, "SM");
    return 0;
}
