// The fields of the modem's information lines, read with one typed cursor (3GPP TS 27.007
// 4.1, 5.7; V.250 5.7):
//   +CPMS: 3,30,3,30,3,30                       numbers
//   +CPMS: "SM",3,30,"SM",3,30,"SM",3,30        quoted strings among them
//   +CMGL: 1,0,,24                              an empty field
//   +CPIN: SIM PIN                              a bare word
//   +CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)        the values a "=?" answer supports: numbers and
//   +CPMS: ("ME","MT","SM","SR"),("ME","SM")    ranges, or strings, in parentheses
// Fields are parted by commas outside quotes and parentheses; blanks around a field do not
// count. A quoted string ends at the next quote (27.007 writes a quote inside one as \22).
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The values one field of a "=?" answer supports: "(0-3)", "(0,1)", "(0-2,5)",
// "(\"ME\",\"SM\")", "()"; a field without parentheses ("1", "0-3", "\"SM\"") supports itself.
class SupportedValues {
public:
    SupportedValues() = default;
    // list: the text inside the parentheses.
    explicit SupportedValues(std::string_view list) : m_list(list) {}

    // Whether value is a listed number or lies in a listed range.
    bool Has(int value) const;
    // Whether text is a listed string (quoted or bare; letters' case aside: "sm" is "SM").
    bool Has(std::string_view text) const;
    bool Empty() const;
    // The listed numbers and ranges, each as (lowest, highest); items that are none are left out.
    std::vector<std::pair<int, int>> Ranges() const;
    // The listed strings, without their quotes.
    std::vector<std::string_view> Strings() const;

private:
    std::string_view m_list;
};

class AnswerFields {
public:
    // All of fields as the fields (a value without a name: "460001234567890").
    explicit AnswerFields(std::string_view fields);
    // The fields of line (without its line end) when it begins with name and a colon
    // ("+CPMS", "+CME ERROR"; blanks before the line and after the colon skipped).
    static std::optional<AnswerFields> Of(std::string_view line, std::string_view name);

    // No field left. A line with nothing after its colon has none; "1," has two.
    bool AtEnd() const { return m_done; }
    // Each takes the next field when it is of that form, and moves on; otherwise nothing,
    // and the cursor stays.
    [[nodiscard]] std::optional<int> Number();                // digits only (at most 9)
    [[nodiscard]] std::optional<std::string_view> Quoted();   // "..." (the text without the quotes)
    [[nodiscard]] std::optional<std::string_view> Text();     // quoted (without the quotes) or bare, not empty
    [[nodiscard]] std::optional<SupportedValues> Supported(); // "(...)", or a field that supports itself
    // Moves past count fields of any form; false (and at the end) when fewer were left.
    bool Skip(int count = 1);
    // The rest of the line from the cursor on, blanks around it and the quotes around all of
    // it taken off; the cursor is then at the end.
    std::string_view Rest();

private:
    // The next field as it stands (blanks around it taken off), and where the one after starts.
    std::string_view Peek(size_t* next) const;
    void MoveTo(size_t next);

    std::string_view m_text;
    size_t m_at = 0;
    bool m_done = false;
};

// The lines of an answer (count bytes) one after the other, without their line ends and
// without blank ones.
class AnswerLines {
public:
    AnswerLines(const char* answer, int count)
        : m_rest(answer, answer && count > 0 ? static_cast<size_t>(count) : 0)
    {
    }
    std::optional<std::string_view> Next();

private:
    std::string_view m_rest;
};

// The fields of the first line of the answer that begins with name and a colon.
[[nodiscard]] std::optional<AnswerFields> FieldsIn(const char* answer, int count, std::string_view name);

// What field number field (0 the first) of the "=?" answer's line name supports ("+CNMI",
// field 1: the <mt> values); nothing when the answer has no such line or field. Lists that a
// modem puts in one more pair of parentheses ("+CPMS: ((\"SM\",\"BM\"),(\"SM\"))") count as
// the fields they hold.
[[nodiscard]] std::optional<SupportedValues> SupportedIn(const char* answer, int count, std::string_view name, int field);
// Whether that field supports value: Supports(answer, count, "+CNMI", 1, 2) asks whether
// <mt> may be 2, Supports(answer, count, "+CPMS", 0, "SM") whether the SIM can be read.
[[nodiscard]] bool Supports(const char* answer, int count, std::string_view name, int field, int value);
[[nodiscard]] bool Supports(const char* answer, int count, std::string_view name, int field, std::string_view value);
