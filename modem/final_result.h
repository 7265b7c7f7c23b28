// The final result of a modem's answer as one typed value, and the error numbers the start
// and the passes act on (TS 27.007 9.2, TS 27.005 3.2.5).
#pragma once

#include <optional>
#include <string_view>

// How an answer ended.
enum class Final {
    Ok,        // "OK"
    Error,     // "ERROR"
    CmsError,  // "+CMS ERROR: <err>"
    CmeError,  // "+CME ERROR: <err>"
    Silence,   // no final result: nothing came, or the answer was cut short
    PortGone,  // the port is not open (unplugged, hung up)
};

struct FinalResult {
    Final kind = Final::Silence;
    // <err> of a "+CMS ERROR"/"+CME ERROR" as a number; -1 when it is given as text or not at all.
    int code = -1;
    // <err> as the modem wrote it ("SIM PIN required", "11"); empty for the other results.
    std::string_view text;

    [[nodiscard]] bool Ok() const { return kind == Final::Ok; }
    // The modem answered with an error of any kind.
    [[nodiscard]] bool Refused() const
    {
        return kind == Final::Error || kind == Final::CmsError || kind == Final::CmeError;
    }
    // Nothing final came: silence, or the port is gone.
    [[nodiscard]] bool Unanswered() const { return kind == Final::Silence || kind == Final::PortGone; }
    // A "+CME ERROR" with this number, or with the verbose text that the modem may give instead.
    [[nodiscard]] bool IsCme(int number, std::string_view verbose) const
    {
        return kind == Final::CmeError && (code == number || (code < 0 && text == verbose));
    }
    [[nodiscard]] bool IsCms(int number) const { return kind == Final::CmsError && code == number; }
};

// +CME ERROR numbers (TS 27.007 9.2.1).
constexpr int kCmeSimPinRequired = 11;
constexpr int kCmeSimPukRequired = 12;
constexpr int kCmeIncorrectPassword = 16;
// +CMS ERROR numbers (TS 27.005 3.2.5).
constexpr int kCmsNoCnmaExpected = 340;  // an acknowledgement that nothing waited for

// The final result that one line (with or without its line end and trailing blanks) is;
// nothing for a line of another kind.
[[nodiscard]] std::optional<FinalResult> FinalResultOfLine(std::string_view line);
// The final result of the first count bytes of answer: its first line that is one. A negative
// count (no port) is PortGone. The text of an error points into answer.
[[nodiscard]] FinalResult FinalResultOf(const char* answer, int count);
