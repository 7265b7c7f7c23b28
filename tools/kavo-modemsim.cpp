// kavo-modemsim: a simulated GSM modem on a pseudo-terminal, so that the suite can be tried
// without hardware. Any program that talks to a serial modem (kavosms, kavoporttest, a
// terminal program, another SMS tool) can open its port, bring it up with the usual AT
// commands in PDU mode and read the messages injected here.
//
// Usage: kavo-modemsim [--link PATH] [--control PATH] [--capacity N] [--no-echo]
//                      [--keep-unread] [--receive-storage SM|ME] [--flood MS [--flood-every-gap]]
//                      [--pin PIN] [--profile NAME] [--help]
//
// The first line of standard output is the path of the port (the pseudo-terminal's slave,
// such as /dev/pts/7). It runs until SIGINT, SIGTERM or the command "quit".
//   --link PATH     also make PATH a symbolic link to the port; removed at exit
//   --control PATH  accept command lines on a Unix-domain stream socket at PATH; removed at exit
//   --capacity N    message slots of the simulated SIM (default 30)
//   --no-echo       start with command echo off (a real modem starts with it on)
//   --keep-unread   AT+CMGL leaves unread messages unread (as some modems do)
//   --receive-storage SM|ME
//                   where received messages land at power-on and after ATZ (default SM);
//                   ME plays a modem that keeps them in its own memory until told otherwise
//   --flood MS      a status line (^RSSI, ^HCSQ, ^MODE, ^DSFLOWRPT) every MS milliseconds,
//                   also between two lines of an answer; --flood-every-gap: one between
//                   every two lines of every answer as well
//   --pin PIN       the SIM asks for PIN (4 to 8 digits) before it gives anything away
//   --profile NAME  the SMS dialect of a common module (polite, the default, takes everything;
//                   --help lists the others): the ranges it offers and the settings it
//                   refuses, its storages, flash messages handed over as "+CMT" waiting for
//                   AT+CNMA, status reports as "+CDS" or stored with "+CDSI"
//
// Command lines come from standard input (until EOF, which does not stop the program) and
// from connections to the control socket. Each is answered with "ok" or "error <why>" on a
// line of its own; "list" and "sent" print their lines before it.
//   sms SENDER TEXT...   store a received message: SENDER "+8613912345678", "10086" or a
//                        name; TEXT in UTF-8, spaces kept, "\n" for a line break; a long
//                        text is stored as a concatenated message in several parts
//   quiet SENDER TEXT... store a received message on the SIM without an indication, as when
//                        the modem announces it on another port or not at all
//   pdu HEX              store an SMS-DELIVER PDU (hex, with the service-centre address)
//   flash SENDER TEXT... a class-0 (flash) message, as the profile and AT+CNMI route it;
//                        prints where it went: "stored SM 3", "pushed", "held", "no room"
//   report MR [STATUS]   a status report for the message sent with reference MR (status 0:
//                        delivered); prints where it went, or "dropped"
//   cnmi                 AT+CNMI as now set, and whether a pushed message waits for AT+CNMA
//   list                 the stored messages: index, status (0 unread, 1 read), sender, text
//   sent                 the messages sent with AT+CMGS: number, text
//   clear                delete every stored message
//   fault PREFIX silent|error|ok|cme N|cms N [skip N] [times N]
//                        commands beginning with PREFIX (e.g. AT+CSQ; PDU for the answer to
//                        a sent message) get that answer instead of their own
//   fault clear          remove all faults
//   sim on|off           insert or remove the SIM
//   deaf                 answer nothing until ATZ
//   delay MS [SPREAD]    wait MS milliseconds before every answer, plus up to SPREAD more
//   split PARTS MS       send every answer in PARTS writes, MS milliseconds apart
//   flood MS [every]     status lines every MS milliseconds (0: none), see --flood
//   reboot [pdu|text] [silent MS] [boot LINE;LINE...]
//                        restart as after a power glitch: echo on, no new-message
//                        indications, PDU (default) or text mode, silent for MS, then the
//                        boot lines (default RDY;+CFUN: 1;+CPIN: READY;SMS DONE)
//   unplug               drop off the bus: the port hangs up, the link goes away
//   replug [pdu|text] [silent MS] [boot LINE;LINE...]
//                        come back on a new pseudo-terminal (printed as "port PATH"), the
//                        link pointing to it, started as after reboot
//   pin PIN|off          the SIM asks for PIN (three wrong ones lock it until the PUK
//                        12345678), or no more
//   pin state            "SIM PIN", "SIM PUK" or "READY" and the PIN tries left
//   quit                 end the program
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/program_options.h"
#include "tests/fixtures/modem_sim.h"

namespace {

std::string Usage()
{
    std::string names;
    for (const std::string& name : ModemSim::ProfileNames())
        names += (names.empty() ? "" : " ") + name;
    return std::string(
    "Usage: kavo-modemsim [--link PATH] [--control PATH] [--capacity N] [--no-echo]\n"
    "                     [--keep-unread] [--receive-storage SM|ME] [--flood MS [--flood-every-gap]]\n"
    "                     [--pin PIN] [--profile NAME] [--help] [--version]\n"
    "A simulated GSM modem on a pseudo-terminal. Prints the port's path as its first line and\n"
    "runs until SIGINT, SIGTERM or \"quit\".\n"
    "  --link PATH     also make PATH a symbolic link to the port (removed at exit)\n"
    "  --control PATH  accept command lines on a Unix-domain socket at PATH\n"
    "  --capacity N    message slots of the SIM (default 30)\n"
    "  --no-echo       start with command echo off\n"
    "  --keep-unread   AT+CMGL leaves unread messages unread\n"
    "  --receive-storage SM|ME   where received messages land until the host chooses (default SM)\n"
    "  --flood MS      a status line (^RSSI, ^HCSQ ...) every MS ms, also inside answers;\n"
    "                  --flood-every-gap: one between every two lines of every answer too\n"
    "  --pin PIN       the SIM asks for this PIN\n"
    "  --profile NAME  the SMS dialect of a common module: what it offers and refuses, its\n"
    "                  storages, flash messages and status reports (default polite); one of\n"
    "                  ") + names + "\n" +
    "Commands (standard input and the control socket), answered \"ok\" or \"error <why>\":\n"
    "  sms SENDER TEXT...   store a received message (UTF-8 text, \\n for a line break)\n"
    "  quiet SENDER TEXT... store one without an indication (+CMTI)\n"
    "  pdu HEX              store an SMS-DELIVER PDU\n"
    "  flash SENDER TEXT... a flash message, routed as the profile and AT+CNMI say\n"
    "  report MR [STATUS]   a status report for the message sent with reference MR\n"
    "  cnmi                 AT+CNMI as now set\n"
    "  list | sent | clear\n"
    "  fault PREFIX silent|error|ok|cme N|cms N [skip N] [times N]    fault clear\n"
    "  sim on|off | deaf | delay MS [SPREAD] | split PARTS MS | flood MS [every] | quit\n"
    "  reboot|replug [pdu|text] [silent MS] [boot LINE;LINE...]    unplug\n"
    "  pin PIN|off|state\n";
}

std::mutex g_simLock;  // guards g_sim against the end of the program
ModemSim* g_sim = nullptr;
std::mutex g_outLock;

void Print(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_outLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string OneLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

bool ToInt(const std::string& s, int& value)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

// "[pdu|text] [silent MS] [boot LINE;LINE...]" of reboot and replug; false on a bad word.
bool ParsePowerOn(std::istringstream& in, ModemSim::PowerOn& how)
{
    std::string word;
    while (in >> word) {
        if (word == "pdu" || word == "text") {
            how.textMode = word == "text";
        } else if (word == "silent") {
            std::string ms;
            int value = 0;
            in >> ms;
            if (!ToInt(ms, value))
                return false;
            how.bootTime = std::chrono::milliseconds(value);
        } else if (word == "boot") {
            std::string rest;
            std::getline(in, rest);
            how.bootLines.clear();
            size_t from = rest.find_first_not_of(' ');
            while (from != std::string::npos && from < rest.size()) {
                const size_t end = rest.find(';', from);
                const std::string line = rest.substr(from, end == std::string::npos ? std::string::npos : end - from);
                if (!line.empty())
                    how.bootLines.push_back(line);
                from = end == std::string::npos ? end : end + 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

// The text of "sms SENDER TEXT...": what follows the sender, "\n" made a line break.
std::string TextAfter(const std::string& line, const std::string& verb, const std::string& sender)
{
    std::string text;
    const size_t at = line.find(sender, line.find(verb) + verb.size()) + sender.size();
    if (at < line.size())
        text = line.substr(at + 1);
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            decoded += '\n';
            ++i;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string Describe(const ModemSim::Delivery& d)
{
    using Route = ModemSim::Delivery::Route;
    switch (d.route) {
    case Route::Stored:
        return "stored " + d.storage + " " + std::to_string(d.index);
    case Route::Pushed:
        return "pushed";
    case Route::Held:
        return "held";
    case Route::NoRoom:
        return "no room";
    case Route::Dropped:
        break;
    }
    return "dropped";
}

// Runs one command line; returns the whole answer, ending with "ok\n" or "error ...\n".
std::string Execute(ModemSim& sim, const std::string& rawLine)
{
    std::string line = rawLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty())
        return "error empty command\n";

    if (verb == "sms") {
        std::string sender;
        in >> sender;
        if (sender.empty())
            return "error usage: sms SENDER TEXT...\n";
        std::vector<int> indexes = sim.InjectText(sender, TextAfter(line, verb, sender));
        return indexes.empty() ? "error no room on the SIM\n" : "ok\n";
    }
    if (verb == "quiet") {
        std::string sender;
        in >> sender;
        if (sender.empty())
            return "error usage: quiet SENDER TEXT...\n";
        const std::vector<std::string> parts = ModemSim::BuildDeliver(sender, TextAfter(line, verb, sender));
        int index = 1;
        for (const std::string& pdu : parts) {
            while (index <= 255 && sim.HasMessage(index))
                ++index;
            if (index > 255 || !sim.PlacePdu(index, pdu))
                return "error no room on the SIM\n";
        }
        return "ok\n";
    }
    if (verb == "flash") {
        std::string sender;
        in >> sender;
        if (sender.empty())
            return "error usage: flash SENDER TEXT...\n";
        std::string out;
        for (const ModemSim::Delivery& d : sim.InjectFlash(sender, TextAfter(line, verb, sender)))
            out += Describe(d) + "\n";
        return out + "ok\n";
    }
    if (verb == "report") {
        std::string reference, status;
        int mr = 0, st = 0;
        in >> reference >> status;
        if (!ToInt(reference, mr) || mr > 255 || (!status.empty() && (!ToInt(status, st) || st > 255)))
            return "error usage: report MR [STATUS]\n";
        return Describe(sim.InjectStatusReport(mr, st)) + "\nok\n";
    }
    if (verb == "cnmi") {
        const auto v = sim.Indications();
        std::string out = "+CNMI: " + std::to_string(v[0]);
        for (size_t k = 1; k < v.size(); ++k)
            out += "," + std::to_string(v[k]);
        return out + (sim.AwaitingAcknowledgement() ? " (awaiting AT+CNMA)" : "") + "\nok\n";
    }
    if (verb == "pdu") {
        std::string hex;
        in >> hex;
        ModemSim::Decoded d = ModemSim::Decode(hex);
        if (!d.ok || d.submit)
            return "error not an SMS-DELIVER PDU\n";
        return sim.InjectPdu(hex) < 0 ? "error no room on the SIM\n" : "ok\n";
    }
    if (verb == "list") {
        std::string out;
        for (const ModemSim::Stored& m : sim.Messages()) {
            ModemSim::Decoded d = ModemSim::Decode(m.pdu);
            out += std::to_string(m.index) + " " + std::to_string(m.stat) + " " + d.number + " " + OneLine(d.text);
            if (d.concatTotal > 0)
                out += " [part " + std::to_string(d.concatSeq) + "/" + std::to_string(d.concatTotal) + "]";
            out += "\n";
        }
        return out + "ok\n";
    }
    if (verb == "sent") {
        std::string out;
        for (const std::string& pdu : sim.SentPdus()) {
            ModemSim::Decoded d = ModemSim::Decode(pdu);
            out += d.number + " " + OneLine(d.text) + "\n";
        }
        return out + "ok\n";
    }
    if (verb == "clear") {
        sim.ClearMessages();
        return "ok\n";
    }
    if (verb == "fault") {
        std::string prefix, kind;
        in >> prefix;
        if (prefix == "clear") {
            sim.ClearFaults();
            return "ok\n";
        }
        in >> kind;
        static const std::map<std::string, ModemSim::FaultKind> kKinds = {
            {"silent", ModemSim::FaultKind::Silent},
            {"error", ModemSim::FaultKind::Error},
            {"cme", ModemSim::FaultKind::CmeError},
            {"cms", ModemSim::FaultKind::CmsError},
            {"ok", ModemSim::FaultKind::BareOk},
        };
        auto found = kKinds.find(kind);
        if (prefix.empty() || found == kKinds.end())
            return "error usage: fault PREFIX silent|error|ok|cme N|cms N [skip N] [times N]\n";
        int code = 0, skip = 0, times = -1;
        std::string word;
        if (kind == "cme" || kind == "cms") {
            in >> word;
            if (!ToInt(word, code))
                return "error " + kind + " needs a code\n";
        }
        while (in >> word) {
            std::string value;
            in >> value;
            int* target = word == "skip" ? &skip : word == "times" ? &times : nullptr;
            if (!target || !ToInt(value, *target))
                return "error unknown fault option " + word + "\n";
        }
        sim.SetFault(prefix, found->second, code, skip, times);
        return "ok\n";
    }
    if (verb == "sim") {
        std::string state;
        in >> state;
        if (state != "on" && state != "off")
            return "error usage: sim on|off\n";
        sim.SetSimPresent(state == "on");
        return "ok\n";
    }
    if (verb == "deaf") {
        sim.SetDeafUntilReset(true);
        return "ok\n";
    }
    if (verb == "delay") {
        std::string ms, more;
        int value = 0, spread = 0;
        in >> ms >> more;
        if (!ToInt(ms, value) || (!more.empty() && !ToInt(more, spread)))
            return "error usage: delay MS [SPREAD]\n";
        sim.SetAnswerDelay(std::chrono::milliseconds(value), std::chrono::milliseconds(spread));
        return "ok\n";
    }
    if (verb == "split") {
        std::string parts, ms;
        int p = 0, value = 0;
        in >> parts >> ms;
        if (!ToInt(parts, p) || !ToInt(ms, value))
            return "error usage: split PARTS MS\n";
        sim.SetSplitAnswers(p, std::chrono::milliseconds(value));
        return "ok\n";
    }
    if (verb == "reboot" || verb == "replug") {
        ModemSim::PowerOn how;
        if (!ParsePowerOn(in, how))
            return "error usage: " + verb + " [pdu|text] [silent MS] [boot LINE;LINE...]\n";
        if (verb == "reboot") {
            sim.Reboot(how);
            return "ok\n";
        }
        if (sim.Plugged())
            return "error not unplugged\n";
        sim.Replug(how);
        return "port " + sim.SlavePath() + "\nok\n";
    }
    if (verb == "unplug") {
        if (!sim.Plugged())
            return "error unplugged already\n";
        sim.Unplug();
        return "ok\n";
    }
    if (verb == "pin") {
        std::string pin;
        in >> pin;
        if (pin == "state")
            return sim.SimLockState() + " " + std::to_string(sim.PinTriesLeft()) + "\nok\n";
        if (pin == "off") {
            sim.SetSimPin("");
            return "ok\n";
        }
        if (pin.size() < 4 || pin.size() > 8 || pin.find_first_not_of("0123456789") != std::string::npos)
            return "error usage: pin PIN|off|state (PIN: 4 to 8 digits)\n";
        sim.SetSimPin(pin);
        return "ok\n";
    }
    if (verb == "flood") {
        std::string ms, every;
        int value = 0;
        in >> ms >> every;
        if (!ToInt(ms, value) || (!every.empty() && every != "every"))
            return "error usage: flood MS [every]\n";
        sim.SetFlood(std::chrono::milliseconds(value), every == "every");
        return "ok\n";
    }
    if (verb == "quit") {
        kill(getpid(), SIGTERM);
        return "ok\n";
    }
    if (verb == "help")
        return Usage() + "ok\n";
    return "error unknown command " + verb + "\n";
}

std::string Run(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_simLock);
    if (!g_sim)
        return "error stopping\n";
    return Execute(*g_sim, line);
}

// Control socket: every connection sends lines and gets one answer per line.
class ControlServer {
public:
    explicit ControlServer(const std::string& path) : m_path(path)
    {
        if (path.size() >= sizeof(sockaddr_un{}.sun_path))
            throw std::runtime_error("control path too long: " + path);
        struct stat st{};
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(path.c_str());
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_listen, 8) != 0) {
            std::string why = std::strerror(errno);
            if (m_listen >= 0)
                close(m_listen);
            throw std::runtime_error("control socket " + path + ": " + why);
        }
        if (pipe(m_stop) != 0) {
            close(m_listen);
            unlink(path.c_str());
            throw std::runtime_error("pipe failed");
        }
        m_thread = std::thread([this] { Serve(); });
    }
    ~ControlServer()
    {
        [[maybe_unused]] ssize_t n = write(m_stop[1], "x", 1);
        m_thread.join();
        for (auto& [fd, buffer] : m_clients)
            close(fd);
        close(m_listen);
        close(m_stop[0]);
        close(m_stop[1]);
        unlink(m_path.c_str());
    }

private:
    void Serve()
    {
        for (;;) {
            std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (auto& [fd, buffer] : m_clients)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    m_clients[fd];
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                int fd = fds[i].fd;
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fd);
                    m_clients.erase(fd);
                    continue;
                }
                std::string& pending = m_clients[fd];
                pending.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::string reply = Run(pending.substr(0, end));
                    pending.erase(0, end + 1);
                    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    std::string m_path;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    std::map<int, std::string> m_clients;
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string usage = Usage();
    if (AnswerHelpOrVersion(argc, argv, "kavo-modemsim", usage.c_str()))
        return 0;
    ModemSim::Options options;
    std::string control;
    int floodMs = 0;
    bool floodEveryGap = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-echo") {
            options.echo = false;
            continue;
        }
        if (arg == "--pin" && i + 1 < argc) {
            options.pin = argv[++i];
            if (options.pin.size() < 4 || options.pin.size() > 8
                || options.pin.find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "kavo-modemsim: the PIN must be 4 to 8 digits\n");
                return 2;
            }
            continue;
        }
        if (arg == "--profile" && i + 1 < argc) {
            options.profile = argv[++i];
            ModemSim::Profile known;
            if (!ModemSim::FindProfile(options.profile, known)) {
                std::fprintf(stderr, "kavo-modemsim: no profile %s\n%s", options.profile.c_str(), usage.c_str());
                return 2;
            }
            continue;
        }
        if (arg == "--keep-unread") {
            options.listingMarksRead = false;
            continue;
        }
        if (arg == "--flood-every-gap") {
            floodEveryGap = true;
            continue;
        }
        if (arg == "--receive-storage" && i + 1 < argc) {
            options.receiveStorage = argv[++i];
            if (options.receiveStorage != "SM" && options.receiveStorage != "ME") {
                std::fprintf(stderr, "kavo-modemsim: storage must be SM or ME\n");
                return 2;
            }
            continue;
        }
        if (arg == "--flood" && i + 1 < argc) {
            if (!ToInt(argv[++i], floodMs)) {
                std::fprintf(stderr, "kavo-modemsim: bad flood period %s\n", argv[i]);
                return 2;
            }
            continue;
        }
        if ((arg == "--link" || arg == "--control" || arg == "--capacity") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--link")
                options.link = value;
            else if (arg == "--control")
                control = value;
            else if (!ToInt(value, options.capacity) || options.capacity < 1 || options.capacity > 1000) {
                std::fprintf(stderr, "kavo-modemsim: bad capacity %s\n", value.c_str());
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "kavo-modemsim: unknown argument %s\n%s", arg.c_str(), usage.c_str());
        return 2;
    }

    // Signals are taken by sigwait below; every thread inherits the blocked set.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<ModemSim> sim;
    std::unique_ptr<ControlServer> server;
    try {
        sim = std::make_unique<ModemSim>(options);
        {
            std::lock_guard<std::mutex> lock(g_simLock);
            g_sim = sim.get();
        }
        if (!control.empty())
            server = std::make_unique<ControlServer>(control);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavo-modemsim: %s\n", e.what());
        {
            std::lock_guard<std::mutex> lock(g_simLock);
            g_sim = nullptr;
        }
        return 1;
    }
    sim->SetFlood(std::chrono::milliseconds(floodMs), floodEveryGap);
    Print(sim->SlavePath() + "\n");

    // Standard input: commands until EOF; the program goes on without it.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty())
                continue;
            Print(Run(line));
        }
    }).detach();

    int signal = 0;
    sigwait(&stopSignals, &signal);

    server.reset();
    {
        std::lock_guard<std::mutex> lock(g_simLock);
        g_sim = nullptr;
        sim.reset();  // stops the modem and removes the link
    }
    std::fflush(stdout);
    // The reader of standard input may still be blocked; end without waiting for it.
    _exit(0);
}
