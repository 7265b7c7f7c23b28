// The typed cursor over answer fields, with answers captured from real phones and modems: the
// "+CMGR" reads of gammu's test dumps, and "=?" answers as modems of several makers give them.
#include "modem/answer_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "modem/final_result.h"
#include "modem/modem.h"
#include "modem/pdu_codec.h"

namespace {

// One step of the cursor and what it gives: a number, a text, "-" for nothing.
struct Step {
    // End consumes nothing, it only asks whether the cursor has reached the end; the others call
    // the cursor's method of the same name.
    enum Op { Number, Quoted, Text, Skip, Rest, End } op;
    // Numbers are compared as decimal text, so one string type serves each kind of step. Skip
    // gives "skipped" or "-", End gives "end" or "more".
    std::string want;
};

// The cursor comes by reference because each step carries on from where the one before left it.
std::string Take(AnswerFields& fields, Step::Op op)
{
    // A field that is present but empty shows as "", so it stays distinct from "-", which means
    // that nothing was taken.
    auto shown = [](const auto& value) { return value ? std::string(*value) : std::string("-"); };
    switch (op) {
    case Step::Number: {
        const std::optional<int> n = fields.Number();
        return n ? std::to_string(*n) : "-";
    }
    case Step::Quoted:
        return shown(fields.Quoted());
    case Step::Text:
        return shown(fields.Text());
    case Step::Skip:
        return fields.Skip() ? "skipped" : "-";
    case Step::Rest:
        // Rest has no "-" case: with nothing left it gives an empty string, as the "+CSQ:" row
        // expects.
        return std::string(fields.Rest());
    case Step::End:
        // Leaves the switch for the return below, which also gives the function a value on the
        // path after the switch.
        break;
    }
    return fields.AtEnd() ? "end" : "more";
}

}  // namespace

// Fields of each form, blanks around them, commas inside quotes and parentheses; a field of
// the wrong form is not taken and the cursor stays.
TEST(AnswerFields, TakesEachFormAndStaysOnTheWrongOne)
{
    using S = Step;
    // The steps of a row run in order on one cursor. With "1,": Number takes 1, End says more
    // because an empty field follows the comma, Number refuses that field, Skip passes it, and
    // only then is the end reached.
    const struct {
        const char* line;
        // An empty name means that the line is fields from its first character, with no head to
        // match.
        const char* name;
        // After a "-" the next step tries the same field again: in "+CSQ: 1234567890,1" Number
        // refuses the ten digits, though the value would fit a 32-bit int, and Text then gives
        // them. The empty field in "+CMGL: 1,0,,24" likewise gives Text nothing and must be
        // skipped before 24 can be read.
        std::vector<Step> steps;
    } rows[] = {
        {"+CSQ: 20,99", "+CSQ", {{S::Number, "20"}, {S::End, "more"}, {S::Number, "99"}, {S::End, "end"}, {S::Number, "-"}}},
        {"+CSQ:31,7", "+CSQ", {{S::Number, "31"}, {S::Number, "7"}}},
        {"  +CPMS:  \"SM\" , 3 ,30", "+CPMS", {{S::Number, "-"}, {S::Quoted, "SM"}, {S::Quoted, "-"}, {S::Number, "3"}, {S::Number, "30"}, {S::End, "end"}}},
        {"+CMGL: 1,0,,24", "+CMGL", {{S::Number, "1"}, {S::Number, "0"}, {S::Text, "-"}, {S::Skip, "skipped"}, {S::Number, "24"}}},
        {"+CMGL: 2,1,\"Bob, Jr (home)\",30", "+CMGL", {{S::Skip, "skipped"}, {S::Skip, "skipped"}, {S::Text, "Bob, Jr (home)"}, {S::Number, "30"}}},
        {"+CPIN: SIM PIN", "+CPIN", {{S::Text, "SIM PIN"}, {S::End, "end"}}},
        {"+CME ERROR: incorrect password", "+CME ERROR", {{S::Number, "-"}, {S::Text, "incorrect password"}}},
        {"+CNMI: (0-3),(0,2),1", "+CNMI", {{S::Number, "-"}, {S::Skip, "skipped"}, {S::Text, "(0,2)"}, {S::Number, "1"}}},
        {"+COPS: 0,0,\"CHINA MOBILE\",7", "+COPS", {{S::Skip, "skipped"}, {S::Skip, "skipped"}, {S::Rest, "\"CHINA MOBILE\",7"}, {S::End, "end"}}},
        {"+CGMM: \"E3372\"", "+CGMM", {{S::Rest, "E3372"}}},
        {"1,", "", {{S::Number, "1"}, {S::End, "more"}, {S::Number, "-"}, {S::Skip, "skipped"}, {S::End, "end"}, {S::Skip, "-"}}},
        {"+CSQ:", "+CSQ", {{S::End, "end"}, {S::Number, "-"}, {S::Skip, "-"}, {S::Rest, ""}}},
        {"+CSQ: 1234567890,1", "+CSQ", {{S::Number, "-"}, {S::Text, "1234567890"}}},
        {"+CSQ: 2x,1", "+CSQ", {{S::Number, "-"}}},
        {"+CIMI: \"unclosed,1", "+CIMI", {{S::Quoted, "-"}, {S::Text, "\"unclosed,1"}, {S::End, "end"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const std::string_view name = row.name;
        // Of gives nothing when the line is not an answer of that name. The direct cursor is
        // wrapped in an optional so that both arms have one type.
        std::optional<AnswerFields> fields = name.empty() ? std::optional(AnswerFields(row.line))
                                                          : AnswerFields::Of(row.line, name);
        // Must be an ASSERT: the loop below dereferences fields, which is undefined for an empty
        // optional. It ends the whole test, so later rows do not run.
        ASSERT_TRUE(fields);
        // A wrong step does not stop the row, but the cursor may then stand elsewhere; the first
        // step reported is the one to look at.
        for (size_t i = 0; i < row.steps.size(); ++i)
            EXPECT_EQ(Take(*fields, row.steps[i].op), row.steps[i].want) << "step " << i;
    }
    // Another name, or the name without its colon, gives no fields.
    EXPECT_FALSE(AnswerFields::Of("+CSQ: 20,99", "+CPMS"));
    // "+CSQ" is a prefix of "+CSQX", so matching the beginning alone would wrongly accept this
    // line.
    EXPECT_FALSE(AnswerFields::Of("+CSQX: 20,99", "+CSQ"));
    // An echoed command holds the name too, but not at the start of the line and with no colon
    // after it.
    EXPECT_FALSE(AnswerFields::Of("AT+CSQ", "+CSQ"));
}

// The "=?" answers of real modems: whether a value is among those a field supports.
TEST(AnswerFields, SupportedValuesOfRealModems)
{
    const struct {
        // Only labels the row in a failure's trace; it has no part in the check.
        const char* modem;
        const char* answer;
        const char* name;
        // Counted from 0: in "(0-3),(0-3),(0,2),(0,1),(0,1)" field 2 is "(0,2)", which lists 0 and
        // 2 but not 1. Field 5 lies past the last one and supports nothing.
        int field;
        // The type held picks the question: an int is looked up among numbers and ranges, a text
        // among the quoted strings, where "sm" matches "SM".
        std::variant<int, const char*> value;
        // False covers more than a value left out of the list: an empty list, a field that is not
        // there and a refused command give it as well.
        bool supported;
    } rows[] = {
        {"SIM800", "\r\n+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)\r\n\r\nOK\r\n", "+CNMI", 1, 1, true},
        {"SIM800", "\r\n+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)\r\n\r\nOK\r\n", "+CNMI", 1, 4, false},
        {"SIM800", "\r\n+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)\r\n\r\nOK\r\n", "+CNMI", 2, 1, false},
        {"SIM800", "\r\n+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)\r\n\r\nOK\r\n", "+CNMI", 3, 1, true},
        {"SIM800", "\r\n+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)\r\n\r\nOK\r\n", "+CNMI", 5, 0, false},
        {"Huawei", "\r\n+CNMI: (0,1,2),(0,1,2,3),(0,2),(0,1,2),(0,1)\r\n\r\nOK\r\n", "+CNMI", 3, 2, true},
        {"Huawei", "\r\n+CNMI: (0,1,2),(0,1,2,3),(0,2),(0,1,2),(0,1)\r\n\r\nOK\r\n", "+CNMI", 0, 3, false},
        {"Sierra HL78", "\r\n+CNMI: (1,2),(0-2),(0,2),(0-2),(0-1)\r\n\r\nOK\r\n", "+CNMI", 0, 0, false},
        {"Sierra HL78", "\r\n+CNMI: (1,2),(0-2),(0,2),(0-2),(0-1)\r\n\r\nOK\r\n", "+CNMI", 1, 1, true},
        {"Quectel", "\r\n+CSMS: (0,128)\r\n\r\nOK\r\n", "+CSMS", 0, 128, true},
        {"Quectel", "\r\n+CSMS: (0,128)\r\n\r\nOK\r\n", "+CSMS", 0, 1, false},
        {"no blank after the colon", "\r\n+CMGF:(0-1)\r\nOK\r\n", "+CMGF", 0, 0, true},
        {"Huawei", "\r\n+CPMS: (\"ME\",\"MT\",\"SM\",\"SR\"),(\"ME\",\"MT\",\"SM\",\"SR\"),(\"ME\",\"MT\",\"SM\",\"SR\")\r\n\r\nOK\r\n",
         "+CPMS", 2, "SM", true},
        {"Huawei", "\r\n+CPMS: (\"ME\",\"MT\",\"SM\",\"SR\"),(\"ME\",\"MT\",\"SM\",\"SR\"),(\"ME\",\"MT\",\"SM\",\"SR\")\r\n\r\nOK\r\n",
         "+CPMS", 0, "BM", false},
        {"letters' case", "\r\n+CPMS: (\"ME\",\"SM\"),(\"ME\",\"SM\"),(\"ME\",\"SM\")\r\nOK\r\n", "+CPMS", 0, "sm", true},
        {"Cinterion", "\r\n+CPMS: (\"ME\",\"MT\"),(\"ME\",\"SM\",\"MT\"),(\"SM\",\"MT\")\r\nOK\r\n", "+CPMS", 0, "SM", false},
        {"Cinterion", "\r\n+CPMS: (\"ME\",\"MT\"),(\"ME\",\"SM\",\"MT\"),(\"SM\",\"MT\")\r\nOK\r\n", "+CPMS", 1, "SM", true},
        {"Huawei MU609, one each", "\r\n+CPMS: \"ME\",\"MT\",\"SM\"\r\nOK\r\n", "+CPMS", 2, "SM", true},
        {"Huawei MU609, one each", "\r\n+CPMS: \"ME\",\"MT\",\"SM\"\r\nOK\r\n", "+CPMS", 0, "SM", false},
        {"Nokia C6, none", "\r\n+CPMS: (),(),()\r\nOK\r\n", "+CPMS", 0, "SM", false},
        {"one more pair of parentheses", "\r\n+CPMS: ((\"SM\",\"BM\",\"SR\"),(\"SM\"))\r\n\r\nOK\r\n", "+CPMS", 0, "BM", true},
        {"one more pair of parentheses", "\r\n+CPMS: ((\"SM\",\"BM\",\"SR\"),(\"SM\"))\r\n\r\nOK\r\n", "+CPMS", 1, "BM", false},
        {"blanks here and there", "+CPMS:     (  \"ME\"  ,  \"MT\"  )   ,  \"ME\" ,   (  \"SM\"  )", "+CPMS", 2, "SM", true},
        {"empty fields", "+CPMS: (),,(  )", "+CPMS", 1, "SM", false},
        {"echo before the answer", "AT+CNMI=?\r\r\n+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)\r\n\r\nOK\r\n", "+CNMI", 1, 3, true},
        {"refused", "\r\nERROR\r\n", "+CNMI", 0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.modem) + ": " + row.answer);
        const int count = static_cast<int>(std::strlen(row.answer));
        // Only the chosen arm is evaluated, so std::get never meets the other alternative, for
        // which it would throw.
        const bool got = std::holds_alternative<int>(row.value)
                             ? Supports(row.answer, count, row.name, row.field, std::get<int>(row.value))
                             : Supports(row.answer, count, row.name, row.field, std::get<const char*>(row.value));
        EXPECT_EQ(got, row.supported) << "field " << row.field;
    }

    // What a field lists, for whoever chooses among it.
    const char cnmi[] = "+CNMI: (0-3),(0-3),(0,2),(0,1),(0,1)";
    // sizeof counts the array's terminating null, which is not part of the answer, hence the minus
    // one.
    const std::optional<SupportedValues> mt = SupportedIn(cnmi, sizeof cnmi - 1, "+CNMI", 2);
    ASSERT_TRUE(mt);
    // Single values come as ranges of one, so the 1 between 0 and 2 stays out; a merged {0, 2}
    // would wrongly offer it.
    EXPECT_EQ(mt->Ranges(), (std::vector<std::pair<int, int>> {{0, 0}, {2, 2}}));
    const char cpms[] = "+CPMS: (\"ME\",\"MT\"),\"ME\",(\"SM\")";
    const std::optional<SupportedValues> mem1 = SupportedIn(cpms, sizeof cpms - 1, "+CPMS", 0);
    ASSERT_TRUE(mem1);
    // The strings come without their quotes and in the order listed, which the vector comparison
    // checks too.
    EXPECT_EQ(mem1->Strings(), (std::vector<std::string_view> {"ME", "MT"}));
    // An empty pair of parentheses is still a field that was found: the optional must hold a
    // value, and that value lists nothing. The answer is 13 characters long.
    EXPECT_TRUE(SupportedIn("+CPMS: (),,()", 13, "+CPMS", 0)->Empty());
}

// Whole "AT+CMGR" exchanges of real phones (gammu's test dumps, line feeds as captured): the
// head's <length> and whether the read shows the PDU listed in PDU mode. Phones give the head
// with and without the <alpha> field, with an index before the status, without a status.
TEST(AnswerFields, ReadAnswersOfRealPhones)
{
    const struct {
        const char* dump;
        std::string answer;
        // -1 when the head gives no length. A lone number is not taken for one: "+CMGR: 24"
        // expects -1, while "+CMGR: 0,23" expects 23.
        int headLength;
        bool shows;
    } rows[] = {
        {"at-sms/02", "AT+CMGR=1\n+CMGR: 3,,29\n0791361907001003B17A0C913619397750320000AD11CD701E340FB3C3F23CC81D0689C3BF\nOK\n",
         29, true},
        {"at-sms/07", "AT+CMGR=0\n+CMGR: 0,23\n0791534850020200040C9153486507895500006090608164138004D4F29C0E\nOK\n", 23, true},
        {"at-sms/16", "AT+CMGR=1\n+CMGR: 1,,78\n07912480002143651100048121430008FF0C003100320033003400350036\nOK\n\n", 78, true},
        {"at-sms/26",
         "AT+CMGR=4\n+CMGR: 4,1,,151\n0791539111161616640C9153916161755000F54020310164450084831281000615FFFFE7F6E003E193CC0B0000E793D1460000E193D2A00000E793D1400000E1C7D0900000FFFFD2A00000F88FD1400000F047E8806003F007F700D3E6F82C79D06413FC5C7EE809C8FE3FFF7012E4FFFFFFA823E2E0867FB021C2F99E7FA8208289867FB42082899FFF9A2492F9867FDD13E4FFFFFFEE8808FFFFFFED4808\nOK\n",
         151, true},
        {"at-sms/38", "AT+CMGR=1\n+CMGR: 24\n079124602009999006B4098106326906F2212041015554402120410155054000\nOK\n", -1, true},
        // No status (ZTE and others): still a read in PDU mode.
        {"at-sms/39",
         "AT+CMGR=91\n+CMGR: ,,92\n07914336120011F10404A14949000021807001253040356C76B81D268741F0B29C9C268741E4B20EB49AD16CB19BAD368BD96EA0B71B04BBBD603810284C078162315D2CE70289EBFAE1AC0CB2BFF52C10FC2D0799C3F6B71CC46687DB6550980D8AC962\nOK\n",
         92, true},
        // A stray quote after the PDU: the line as listed is the line as read.
        {"at-sms/04",
         "AT+CMGR=5\n+CMGR: 1,,156\n07914487200030230406D04F59040000601191806243009F4F990E947DD741EEF71D840EDBCBA0FCBB2E0751CB783A28E8CED3D3ED3268068381AA4B10BD8CA7CF412650AC2904BDCD2072981E06D1DFA0FABC0CA2A3D373509B8E7681A4E576B92D2ECB41F43788FE86B7EA7010280603BDE5A0F65B5E0689CBE6B7BC0C8ADD6232980D447F83CE653A28FFAECB416679B90C0AB3D9EF7BD83D2E83DC653C1DD4A6A301\"\r\nOK\n",
         156, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dump);
        // The colon keeps the search off the echo, where "=" follows the name. In the at-sms/07
        // row the echo and its line feed take 10 characters, so head is 10 and headEnd 21.
        const size_t head = row.answer.find("+CMGR:");
        const size_t headEnd = row.answer.find('\n', head);
        const std::string headLine = row.answer.substr(head, headEnd - head);
        EXPECT_EQ(HeadLength(headLine), row.headLength);
        // Either character ends the PDU: most dumps have a bare line feed, but at-sms/04 has a
        // carriage return before it, which must not become part of the PDU.
        const size_t pduEnd = row.answer.find_first_of("\r\n", headEnd + 1);
        // Cut from the answer itself, this stands for the PDU as the list gave it; the stray quote
        // of at-sms/04 therefore stays in.
        const std::string pdu = row.answer.substr(headEnd + 1, pduEnd - headEnd - 1);
        EXPECT_EQ(ReadAnswerShows(row.answer.data(), static_cast<int>(row.answer.size()), pdu), row.shows);
    }
}

// The final result of whole answers as modems give them: the first final line decides, the
// error's number or verbose text is kept, and no final line at all is silence.
TEST(FinalResults, EachAnswerEndsInOneTypedResult)
{
    struct Case {
        const char* answer;
        Final kind;
        // -1 when there is no number. The text has to be a number as a whole: "3a" gives -1, not
        // 3.
        int code;
        // What follows the colon of a "+CME ERROR" or "+CMS ERROR" line, kept for numbers too;
        // empty for the other kinds.
        const char* text;
    };
    // OK counts only as a line of its own, apart from trailing blanks: "OKAY" and "+CPIN: OK" are
    // both silence.
    const Case cases[] = {
        {"\r\nOK\r\n", Final::Ok, -1, ""},
        {"\r\n+CSQ: 20,99\r\n\r\nOK\r\n", Final::Ok, -1, ""},
        {"\r\nOK  \r\n", Final::Ok, -1, ""},  // trailing blanks of some sticks
        {"OK", Final::Ok, -1, ""},            // the last line without its end
        {"\r\nERROR\r\n", Final::Error, -1, ""},
        {"\r\n+CME ERROR: 11\r\n", Final::CmeError, 11, "11"},
        {"\r\n+CME ERROR: SIM PIN required\r\n", Final::CmeError, -1, "SIM PIN required"},
        {"\r\n+CMS ERROR: 340\r\n", Final::CmsError, 340, "340"},
        {"\r\n+CMS ERROR: 3a\r\n", Final::CmsError, -1, "3a"},
        {"\r\n+CMS ERROR:\r\n", Final::CmsError, -1, ""},
        {"\r\nERROR\r\n\r\nOK\r\n", Final::Error, -1, ""},  // what follows belongs to the next command
        {"\r\n+CMGR: 0,,27\r\n0791", Final::Silence, -1, ""},  // cut short
        {"\r\nOKAY\r\n", Final::Silence, -1, ""},
        {"\r\n+CPIN: OK\r\n", Final::Silence, -1, ""},
        {"", Final::Silence, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const FinalResult result = FinalResultOf(c.answer, static_cast<int>(std::strlen(c.answer)));
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.text, c.text);
    }
    // A negative count is how a lost port is told from a silent one: the empty answer above, with
    // count 0, gives Silence instead.
    EXPECT_EQ(FinalResultOf(nullptr, -1).kind, Final::PortGone);
    // Code that asks only whether an answer came needs no separate check for a lost port.
    EXPECT_TRUE(FinalResultOf(nullptr, -1).Unanswered());
    // IsCme takes the number and the verbose text together because a modem may send either form;
    // one match is enough. The counts 18 and 34 are the full lengths, line ends included.
    EXPECT_TRUE(FinalResultOf("\r\n+CME ERROR: 16\r\n", 18).IsCme(kCmeIncorrectPassword, "incorrect password"));
    EXPECT_TRUE(FinalResultOf("\r\n+CME ERROR: incorrect password\r\n", 34).IsCme(kCmeIncorrectPassword,
                                                                                 "incorrect password"));
    // The same number in a "+CMS ERROR" has another meaning, so the kind has to match as well as
    // the code.
    EXPECT_FALSE(FinalResultOf("\r\n+CMS ERROR: 16\r\n", 18).IsCme(kCmeIncorrectPassword, "incorrect password"));
}
