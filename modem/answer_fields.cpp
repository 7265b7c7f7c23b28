/*
 * Takes modem answers apart without copying them: lines are split off the answer, a cursor walks
 * the fields of one line, and a list of supported values is split again at each question. The
 * results are views into the caller's buffer, which must stay unchanged as long as they are used.
 * The typed reads look at the next field first and move the cursor only when the form fits, so a
 * caller can try another form on the same field. The "=?" helpers at the end chain these steps.
 */
#include "modem/answer_fields.h"

#include <algorithm>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool IsQuoted(std::string_view field)
{
    return field.size() >= 2 && field.front() == '"' && field.back() == '"';
}

// 1 to 9 digits, nothing else.
std::optional<int> NumberOf(std::string_view text)
{
    // Nine digits reach at most 999999999, which fits a 32-bit int; a tenth could overflow the sum
    // below.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
}

// Calls take(item) for each item of a list, parted by commas outside quotes, blanks around
// it taken off.
template <typename Take>
void EachItem(std::string_view list, Take&& take)
{
    // A blank list has no items; without this the loop would hand out one empty item.
    if (Trimmed(list).empty())
        return;
    size_t start = 0;
    bool quoted = false;
    // Runs one step past the last character, so that the end closes the final item as a comma
    // would: "0,2" gives "0" at 1 and "2" at 3.
    for (size_t at = 0; at <= list.size(); ++at) {
        if (at < list.size() && list[at] == '"')
            quoted = !quoted;
        if (at < list.size() && (quoted || list[at] != ','))
            continue;
        take(Trimmed(list.substr(start, at - start)));
        start = at + 1;
    }
}

// An item "5" or "0-3" as its lowest and highest value.
std::optional<std::pair<int, int>> RangeOf(std::string_view item)
{
    // A sign is not read: "-1" splits into an empty low part and "1", and so is no range. "3-0" is
    // refused as well, which keeps lowest <= highest for the callers.
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
        const std::optional<int> n = NumberOf(item);
        return n ? std::optional(std::pair(*n, *n)) : std::nullopt;
    }
    const std::optional<int> low = NumberOf(Trimmed(item.substr(0, dash)));
    const std::optional<int> high = NumberOf(Trimmed(item.substr(dash + 1)));
    if (!low || !high || *low > *high)
        return std::nullopt;
    return std::pair(*low, *high);
}

}  // namespace

bool SupportedValues::Has(int value) const
{
    bool has = false;
    EachItem(m_list, [&](std::string_view item) {
        const std::optional<std::pair<int, int>> range = RangeOf(item);
        has = has || (range && range->first <= value && value <= range->second);
    });
    return has;
}

bool SupportedValues::Has(std::string_view text) const
{
    bool has = false;
    EachItem(m_list, [&](std::string_view item) {
        if (IsQuoted(item))
            item = item.substr(1, item.size() - 2);
        has = has || SameIgnoringCase(item, text);
    });
    return has;
}

bool SupportedValues::Empty() const
{
    return Trimmed(m_list).empty();
}

std::vector<std::pair<int, int>> SupportedValues::Ranges() const
{
    std::vector<std::pair<int, int>> ranges;
    EachItem(m_list, [&](std::string_view item) {
        if (const std::optional<std::pair<int, int>> range = RangeOf(item))
            ranges.push_back(*range);
    });
    return ranges;
}

std::vector<std::string_view> SupportedValues::Strings() const
{
    std::vector<std::string_view> strings;
    EachItem(m_list, [&](std::string_view item) {
        if (IsQuoted(item))
            strings.push_back(item.substr(1, item.size() - 2));
    });
    return strings;
}

// A blank text is done from the start, whereas a cursor standing at the end of the text need not
// be: see Peek.
AnswerFields::AnswerFields(std::string_view fields) : m_text(Trimmed(fields)), m_done(m_text.empty()) {}

std::optional<AnswerFields> AnswerFields::Of(std::string_view line, std::string_view name)
{
    line = Trimmed(line);
    // The length check comes before the index, so that line[name.size()] exists. The colon must
    // follow the name directly, which keeps a longer name with the same beginning from matching.
    if (name.empty() || line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':')
        return std::nullopt;
    return AnswerFields(line.substr(name.size() + 1));
}

// Looks for the comma that ends the field at m_at, passing over those inside quotes or
// parentheses: in "(0,2),(0,1)" the first field ends at 5 and next becomes 6. Parentheses inside
// quotes do not count, and a stray closing one leaves depth at 0.
std::string_view AnswerFields::Peek(size_t* next) const
{
    *next = std::string_view::npos;
    if (m_done)
        return {};
    bool quoted = false;
    int depth = 0;
    size_t at = m_at;
    for (; at < m_text.size(); ++at) {
        const char c = m_text[at];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '(')
            ++depth;
        else if (!quoted && c == ')' && depth > 0)
            --depth;
        else if (!quoted && depth == 0 && c == ',')
            break;
    }
    // A comma as the last character gives next == size, not npos, so "1," still has an empty
    // second field to come. Only npos tells MoveTo that the line is used up.
    if (at < m_text.size())
        *next = at + 1;
    return Trimmed(m_text.substr(m_at, at - m_at));
}

void AnswerFields::MoveTo(size_t next)
{
    if (next == std::string_view::npos) {
        m_at = m_text.size();
        m_done = true;
    } else {
        m_at = next;
    }
}

std::optional<int> AnswerFields::Number()
{
    size_t next;
    // next is set only when Peek ran; at the end value is empty, so it is not used.
    const std::optional<int> value = m_done ? std::nullopt : NumberOf(Peek(&next));
    if (value)
        MoveTo(next);
    return value;
}

std::optional<std::string_view> AnswerFields::Quoted()
{
    size_t next;
    const std::string_view field = Peek(&next);
    if (m_done || !IsQuoted(field))
        return std::nullopt;
    MoveTo(next);
    return field.substr(1, field.size() - 2);
}

std::optional<std::string_view> AnswerFields::Text()
{
    size_t next;
    std::string_view field = Peek(&next);
    // The test comes before the quotes are taken off: a bare empty field is refused and needs Skip
    // to get past, but "" in quotes is taken and gives an empty text.
    if (m_done || field.empty())
        return std::nullopt;
    MoveTo(next);
    return IsQuoted(field) ? field.substr(1, field.size() - 2) : field;
}

std::optional<SupportedValues> AnswerFields::Supported()
{
    size_t next;
    const std::string_view field = Peek(&next);
    if (m_done || field.empty())
        return std::nullopt;
    MoveTo(next);
    if (field.size() >= 2 && field.front() == '(' && field.back() == ')')
        return SupportedValues(field.substr(1, field.size() - 2));
    return SupportedValues(field);
}

bool AnswerFields::Skip(int count)
{
    // Skip(0) succeeds even at the end. Skipping the last field succeeds too and leaves the cursor
    // at the end; only one more step fails.
    for (; count > 0; --count) {
        if (m_done)
            return false;
        size_t next;
        Peek(&next);
        MoveTo(next);
    }
    return true;
}

std::string_view AnswerFields::Rest()
{
    std::string_view rest = m_done ? std::string_view() : Trimmed(m_text.substr(m_at));
    m_at = m_text.size();
    m_done = true;
    if (IsQuoted(rest))
        rest = rest.substr(1, rest.size() - 2);
    return rest;
}

std::optional<std::string_view> AnswerLines::Next()
{
    while (!m_rest.empty()) {
        // Either character ends a line, so CR LF gives an additional empty line, which is passed
        // over. The last line may lack its end: npos is cut down to the remaining size.
        const size_t end = std::min(m_rest.find_first_of("\r\n"), m_rest.size());
        const std::string_view line = m_rest.substr(0, end);
        m_rest.remove_prefix(std::min(end + 1, m_rest.size()));
        if (!line.empty())
            return line;
    }
    return std::nullopt;
}

std::optional<AnswerFields> FieldsIn(const char* answer, int count, std::string_view name)
{
    AnswerLines lines(answer, count);
    while (const std::optional<std::string_view> line = lines.Next())
        if (std::optional<AnswerFields> fields = AnswerFields::Of(*line, name))
            return fields;
    return std::nullopt;
}

std::optional<SupportedValues> SupportedIn(const char* answer, int count, std::string_view name, int field)
{
    std::optional<AnswerFields> fields = FieldsIn(answer, count, name);
    if (!fields)
        return std::nullopt;
    // Tries on copies, so that the cursor in fields still stands at the first field afterwards. A
    // doubly wrapped answer such as (("SM","BM"),("SM")) reads as one single field, because its
    // commas all lie inside the outer pair; taking that pair off leaves two fields. A plain single
    // list such as (0-3) does not begin with "((" and stays as it is.
    AnswerFields one = *fields;
    if (one.Supported() && one.AtEnd()) {
        AnswerFields all = *fields;
        const std::string_view rest = all.Rest();
        if (rest.size() >= 4 && rest.starts_with("((") && rest.ends_with("))"))
            fields = AnswerFields(rest.substr(1, rest.size() - 2));
    }
    // With two fields, field 2 passes Skip but finds the cursor at the end, so Supported gives
    // nothing; field 3 already fails here.
    if (!fields->Skip(field))
        return std::nullopt;
    return fields->Supported();
}

bool Supports(const char* answer, int count, std::string_view name, int field, int value)
{
    const std::optional<SupportedValues> values = SupportedIn(answer, count, name, field);
    return values && values->Has(value);
}

bool Supports(const char* answer, int count, std::string_view name, int field, std::string_view value)
{
    const std::optional<SupportedValues> values = SupportedIn(answer, count, name, field);
    return values && values->Has(value);
}
