// Shared by the modem tests of both builds: a modem object on a fresh simulator, and the
// start-up cases with the result code of each build.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/modem.h"
#include "tests/fixtures/modem_sim.h"

// All three message storages on the SIM, before the first listing of each pass.
inline const std::string kSimStorages = "AT+CPMS=\"SM\",\"SM\",\"SM\"";

#ifndef KAVO_PORTTEST
// The modem's own memory taken too and new messages sent to the SIM, first in each pass of the
// receiving client; its listings follow only when the memory holds messages.
inline const std::string kPhoneStorages = "AT+CPMS=\"ME\",\"ME\",\"SM\"";
#endif

// The commands of a healthy start that both builds send, in order (the last ones are the
// stored-message pass).
inline const std::vector<std::string> kSharedStartCommands = {
    "ATE",     "AT+CMGF=0", "AT+CIMI", "AT+CNMI=1,1,0,2,1", "AT+CSMS=1",
    "AT+CLIP=1", "AT+CSQ",  "AT+CIMI",
#ifndef KAVO_PORTTEST
    kPhoneStorages,
#endif
    kSimStorages,        "AT+CMGL=0", "AT+CMGL=1",
};

// The first count of the shared commands as this build sends them: the receiving client asks
// for the SIM's PIN state right after the probe.
inline std::vector<std::string> FirstCommands(size_t count)
{
    std::vector<std::string> commands(kSharedStartCommands.begin(),
                                      kSharedStartCommands.begin() + static_cast<long>(count));
#ifndef KAVO_PORTTEST
    if (count >= 2)
        commands.insert(commands.begin() + 1, "AT+CPIN?");
#endif
    return commands;
}

// The commands of a healthy start in this build.
inline const std::vector<std::string> kStartCommands = FirstCommands(kSharedStartCommands.size());

// An SMS-DELIVER PDU built by the simulator (its own encoder), time stamp 2008-12-31 14:25:30 +8h.
inline std::string Pdu(const std::string& sender, const std::string& text,
                       const std::string& stamp = "08123114253032")
{
    return ModemSim::BuildDeliver(sender, text, stamp)[0];
}

// Commands after the given one, in order.
inline std::vector<std::string> After(const std::vector<std::string>& commands, const std::string& command)
{
    for (size_t i = 0; i < commands.size(); ++i)
        if (commands[i] == command)
            return {commands.begin() + static_cast<long>(i) + 1, commands.end()};
    return {};
}

inline ModemSim::Options NoEcho()
{
    ModemSim::Options options;
    options.echo = false;
    return options;
}

// g_smsQueue is process-wide: every test takes out what it put in.
inline std::vector<SmsRecord> DrainQueue()
{
    std::vector<SmsRecord> out;
    while (SmsRecord* rec = g_smsQueue.Pop()) {
        out.push_back(*rec);
        delete rec;
    }
    return out;
}

inline void OpenOn(CManageMMS& modem, const ModemSim& sim)
{
    modem.SetParams(sim.SlavePath().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(modem.Open(), 0);
}

// On the virtual line (a build over the scripted port): any name opens it.
inline void OpenOnLine(CManageMMS& modem)
{
    modem.SetParams("/dev/ttyVIRTUAL0", 115200, 0, 8, 1);
    ASSERT_EQ(modem.Open(), 0);
}

struct StartCase {
    std::string name;
    std::function<void(ModemSim&)> setup;
    int clientCode;
    int porttestCode;
    size_t commandsSent;  // how many of kStartCommands go out before the start ends
    // then what is sent after the step's refusal: its test command, and the values modems
    // widely take where that tells none
    std::vector<std::string> asked = {};
};

// The commands a start case sends, in this build.
inline std::vector<std::string> CommandsOf(const StartCase& c)
{
    std::vector<std::string> commands = FirstCommands(c.commandsSent);
    commands.insert(commands.end(), c.asked.begin(), c.asked.end());
    return commands;
}

inline void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::vector<StartCase> StartCases()
{
    using K = ModemSim::FaultKind;
    return {
        {"Healthy", [](ModemSim&) {}, 0, 0, kSharedStartCommands.size()},
        {"PduModeRefused", [](ModemSim& s) { s.SetFault("AT+CMGF", K::Error); }, 2, 2, 2, {"AT+CMGF=?"}},
        {"NoSim", [](ModemSim& s) { s.SetSimPresent(false); }, 3, 3, 3},
        {"IndicationsRefused", [](ModemSim& s) { s.SetFault("AT+CNMI", K::CmeError, 4); }, 4, 4, 4,
         {"AT+CNMI=?", "AT+CNMI=2,1,0,0,0", "AT+CNMI=1,1,0,0,0", "AT+CNMI=2,1", "AT+CNMI=1,1"}},
        {"MessageServiceSilent", [](ModemSim& s) { s.SetFault("AT+CSMS", K::Silent); }, 5, 5, 5},
        {"CallerIdRefused", [](ModemSim& s) { s.SetFault("AT+CLIP", K::Error); }, 6, 6, 6},
        {"SignalQueryFails", [](ModemSim& s) { s.SetFault("AT+CSQ", K::Error); }, 6, 7, 7},
        {"SecondIdentityFails", [](ModemSim& s) { s.SetFault("AT+CIMI", K::Error, 0, 1, 1); }, 3, 8, 8},
        {"UnreadListingFails", [](ModemSim& s) { s.SetFault("AT+CMGL=0", K::CmsError, 500); }, 7, 9,
         kSharedStartCommands.size() - 1},
    };
}
