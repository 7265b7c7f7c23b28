// The command lines of the suite's programs: --help (-h) and --version, answered alike by
// every program before anything else is started (no window, port, socket or browser), and a
// table that declares each program's options in one place.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifndef KAVO_VERSION
#error "KAVO_VERSION must be set by the build"
#endif

// True when an argument asks for the usage or the version; it has then been printed.
inline bool AnswerHelpOrVersion(int argc, const char* const* argv, const char* name, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", name, KAVO_VERSION);
            return true;
        }
    }
    return false;
}

// Whether an option is followed by a value: none, any (also one that begins with "-" or is
// empty), or one that is not empty.
enum class OptionValue { None, Any, NotEmpty };

// One option of a command line. take gets the value ("" for an option without one) and
// returns 0 to go on, else the exit code to end with (it has said why).
struct CommandOption {
    const char* name;
    OptionValue value;
    std::function<int(const std::string& value)> take;
};

// Why an argument was not taken by the table.
enum class ArgumentTrouble { NoOption, NoValue };

// Takes argv[1..] in their order (an option may read standard input, in the order given):
// each by its entry in options, else by other, which also hears of an option whose value is
// missing (or empty where it must not be) and returns 0 to go on (a positional argument
// taken) or the exit code. Returns 0 when every argument was taken, else the first exit code.
inline int TakeOptions(int argc, const char* const* argv, const std::vector<CommandOption>& options,
                       const std::function<int(const std::string& arg, ArgumentTrouble trouble)>& other)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const CommandOption* option = nullptr;
        for (const CommandOption& candidate : options)
            if (arg == candidate.name)
                option = &candidate;
        int code = 0;
        if (!option)
            code = other(arg, ArgumentTrouble::NoOption);
        else if (option->value == OptionValue::None)
            code = option->take(std::string());
        else if (i + 1 >= argc || (option->value == OptionValue::NotEmpty && argv[i + 1][0] == '\0'))
            code = other(arg, ArgumentTrouble::NoValue);
        else
            code = option->take(argv[++i]);
        if (code != 0)
            return code;
    }
    return 0;
}

// The takers of the common options: one that sets a flag, one that keeps its value.
inline std::function<int(const std::string&)> SetsFlag(bool& flag)
{
    return [&flag](const std::string&) {
        flag = true;
        return 0;
    };
}
inline std::function<int(const std::string&)> KeepsValue(std::string& to)
{
    return [&to](const std::string& value) {
        to = value;
        return 0;
    };
}
