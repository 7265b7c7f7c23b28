// kavo-settings: shows or changes the settings row of a receiving client without its
// windows, e.g. for kavosmsd on a server. The password is kept protected under the key of
// the user who runs this tool, so run it as the user that runs the client.
//
//   kavo-settings [--data-dir DIR | --db PATH] [--user NAME] [--password-stdin | --password PWD]
//                 [--server HOST] [--port N] [--com DEVICE] [--baud RATE] [--forget-password]
//                 [--pin-stdin | --pin-clear] [--flow-control none|rtscts]
//                 [--ca-file PATH] [--signing-secret-stdin | --signing-secret-clear]
//                 [--extra-fields on|off] [--modem-name NAME]
//   kavo-settings --scan [--baud RATE] [--root DIR] [--probe PORT]... [--probe-all]
//   kavo-settings --check-service [--data-dir DIR | --db PATH]
//
// --password-stdin reads the password from the first line of standard input, so that it never
// shows in the process list or the shell's history; --password is for throw-away passwords.
// --pin-stdin reads the SIM's PIN (4 to 8 digits) the same way and keeps it protected like the
// password, for a SIM that asks for one (with --password-stdin as well: the password's line
// first, then the PIN's, in the order of the options); --pin-clear removes it. The PIN is
// never printed. --scan lists the machine's serial ports by USB device and asks each USB port
// that no other program holds whether it answers "AT" (at RATE, default 115200), marks the one
// to use and exits 0, or 1 when none answers; a legacy UART is asked only when --probe names it
// or with --probe-all; --root DIR looks at the device folders under DIR
// instead (a copy of /sys, /dev and /run, as for a mounted system). --baud takes only a rate that the port sets (300 to 921600 baud, as
// modem/serial_port.h lists them); --flow-control turns the port's hardware flow control
// (RTS/CTS) on or off (off unless set).
//
// The service link: --ca-file names the PEM file whose certificates alone verify an HTTPS
// service ("" for the system's store again); --signing-secret-stdin reads the secret that
// signs every request (kept protected like the password, never printed; in the order of the
// options with the other stdin lines); --extra-fields on adds id, sent and modem to every
// forward; --modem-name names the modem in them ("" for the SIM's IMSI).
//
// --check-service logs in once with the stored settings, as the client does at its start, and
// says the URL, how TLS was verified and whether the request was signed: exit 0 accepted, 1 the
// link failed (unreachable, certificate, broken answer), 2 settings incomplete, 3 refused by the
// service (kavosmsd's exit codes for the same).
//
// The database is smsdatabase.mdb in the data folder that the receiving client uses
// (settings/data_dir.h), or in DIR, or the file PATH. A change to a DIR without a database
// first places the installed empty one there (making DIR, 0700). Without changes it prints
// the database's path and the row (the password as "***"). The remembered password and its
// flag change only with a password option or --forget-password; a stored password that this
// user's key cannot open is kept as it is and said on standard error. Exit 0 done, 1 database error, 2 wrong use or no
// settings row.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/program_options.h"
#include "base/visible_text.h"
#include "modem/codepage.h"
#include "modem/port_scan.h"
#include "modem/serial_port.h"
#include "receiver/global.h"
#include "service/service_texts.h"
#include "service/sms_auth.h"
#include "settings/data_dir.h"
#include "settings/datamodul.h"
#include "settings/user_key.h"

namespace {

// The stored password was protected under another user's key (or a key since lost): the
// client run by this user cannot log in with it, but it is left in place.
void WarnUnreadablePassword(const std::string& db)
{
    const std::string key = UserKeyPath();
    std::fprintf(stderr,
                 "kavo-settings: %s: 记住的密码无法用本用户的密钥读取 (%s)，已原样保留。"
                 "客户端要以保存密码的用户运行；或以运行客户端的用户执行 "
                 "kavo-settings --password-stdin 重新设置密码。\n",
                 db.c_str(), key.empty() ? "?" : key.c_str());
}

const char kUsage[] =
    "Usage: kavo-settings [--data-dir DIR | --db PATH] [--user NAME] [--password-stdin | --password PWD]\n"
    "                     [--server HOST] [--port N] [--com DEVICE] [--baud RATE] [--forget-password]\n"
    "                     [--pin-stdin | --pin-clear] [--flow-control none|rtscts]\n"
    "                     [--ca-file PATH] [--signing-secret-stdin | --signing-secret-clear]\n"
    "                     [--extra-fields on|off] [--modem-name NAME]\n"
    "       kavo-settings --scan [--baud RATE] [--root DIR] [--probe PORT]... [--probe-all]\n"
    "       kavo-settings --check-service [--data-dir DIR | --db PATH]\n"
    "Shows or changes the receiving client's settings row in smsdatabase.mdb. Without options it\n"
    "shows the row (the password as ***). Run it as the user that runs the client: the password is\n"
    "kept protected under that user's key (~/.config/kavo/user.key). Exit code 2 on wrong use.\n"
    "\n"
    "  --data-dir DIR      the database in DIR (made, with an empty database, when missing)\n"
    "  --db PATH           the database file PATH\n"
    "  --user NAME         the service account\n"
    "  --password-stdin    the password from the first line of standard input\n"
    "  --password PWD      the password (shows in the process list: for throw-away passwords)\n"
    "  --forget-password   forget the saved password\n"
    "  --server HOST       the service's address: a host name (HTTP on --port), or a URL such as\n"
    "                      https://sms.example.com or https://sms.example.com:8443\n"
    "  --port N            the service's port\n"
    "  --com DEVICE        the modem's port, e.g. /dev/serial/by-id/usb-…-port0\n"
    "  --baud RATE         the modem's baud rate, e.g. 115200 (300 to 921600 as the port sets them)\n"
    "  --flow-control MODE the port's flow control: none (the default) or rtscts (hardware)\n"
    "  --pin-stdin         the SIM's PIN (4 to 8 digits) from the first line of standard input\n"
    "  --pin-clear         forget the SIM's PIN\n"
    "  --ca-file PATH      verify an HTTPS service with the CA certificates of PATH (PEM) alone;\n"
    "                      \"\" for the system's store\n"
    "  --signing-secret-stdin  sign every request with the secret on the next line of standard input\n"
    "  --signing-secret-clear  send requests unsigned\n"
    "  --extra-fields on|off   forwards carry id, sent and modem too (default off)\n"
    "  --modem-name NAME   the modem's name in forwards; \"\" for the SIM's IMSI\n"
    "  --scan              list the serial ports by USB device (ids, maker, by-id and by-path\n"
    "                      names, driver), ask each free port for AT (at --baud, default\n"
    "                      115200; a port another program holds is only reported) and mark\n"
    "                      the one to use; exit 1 when none answers. Only USB ports are asked:\n"
    "                      a legacy serial port (ttyS0) is often a console or a UPS\n"
    "  --probe PORT        with --scan: ask PORT as well (a UART with a modem); may repeat\n"
    "  --probe-all         with --scan: ask every port found\n"
    "  --root DIR          with --scan: the device folders under DIR (sys, dev, run, proc)\n"
    "  --check-service     log in once with the stored settings, without the modem, and say the\n"
    "                      URL, the TLS verification and the signature; exit 0 accepted, 1 the\n"
    "                      link failed, 2 settings incomplete, 3 login refused\n"
    "  -h, --help          show this help and end\n"
    "      --version       show the version and end\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// A SIM's PIN: 4 to 8 digits (TS 11.11).
bool IsPin(const std::string& pin)
{
    if (pin.size() < 4 || pin.size() > 8)
        return false;
    for (char c : pin)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Changes to the service link's settings, each set only when its option was given.
struct ServiceChanges {
    std::optional<std::string> caFile;         // "" back to the system's store
    std::optional<std::string> signingSecret;  // "" none
    std::optional<bool> extraFields;
    std::optional<std::string> modemName;      // UTF-8; "" the IMSI

    bool Any() const { return caFile || signingSecret || extraFields || modemName; }
};

// A file of PEM certificates that OpenSSL reads: at least one, and nothing that is not one.
std::string CaFileTrouble(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return path + ": " + std::strerror(errno);
    int certificates = 0;
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++certificates;
    }
    std::fclose(file);
    ERR_clear_error();
    return certificates > 0 ? std::string() : path + ": 不含PEM格式的证书 (no PEM certificate)";
}

// The first line of standard input, without the CR of a CRLF line end; false at its end.
bool ReadInputLine(std::string& line)
{
    if (!std::getline(std::cin, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// --signing-secret-stdin (fromInput) or --signing-secret-clear; 0 when taken, else the exit
// code of wrong use.
int TakeSigningSecret(bool fromInput, ServiceChanges& changes)
{
    if (changes.signingSecret)
        return Usage();
    std::string line;
    if (fromInput) {
        if (!ReadInputLine(line))
            return Usage();
        if (line.empty()) {
            std::fprintf(stderr, "kavo-settings: the signing secret is empty (--signing-secret-clear removes it)\n");
            return 2;
        }
        if (line.size() < 16)
            std::fprintf(stderr, "kavo-settings: a signing secret of fewer than 16 characters is easy to guess\n");
    }
    changes.signingSecret = line;
    return 0;
}

// --ca-file PATH; 0 when taken, else the exit code of wrong use.
int TakeCaFile(const std::string& value, ServiceChanges& changes)
{
    if (value.empty()) {
        changes.caFile = value;
        return 0;
    }
    if (const std::string trouble = CaFileTrouble(value); !trouble.empty()) {
        std::fprintf(stderr, "kavo-settings: --ca-file %s\n", trouble.c_str());
        return 2;
    }
    // The client reads it from wherever it runs.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(value, ec);
    changes.caFile = ec ? value : absolute.lexically_normal().string();
    return 0;
}

// --pin-stdin (fromInput) or --pin-clear; 0 when taken, else the exit code of wrong use.
int TakePin(bool fromInput, std::optional<std::string>& pin)
{
    if (pin)
        return Usage();
    std::string line;
    if (fromInput) {
        if (!ReadInputLine(line))
            return Usage();
        if (!IsPin(line)) {
            std::fprintf(stderr, "kavo-settings: the PIN must be 4 to 8 digits\n");
            return 2;
        }
    }
    pin = line;
    return 0;
}

void SaveServiceChanges(TDataModule1& store, const ServiceChanges& changes)
{
    if (changes.caFile)
        store.SaveCaFile(*changes.caFile);
    if (changes.signingSecret)
        store.SaveSigningSecret(*changes.signingSecret);
    if (changes.extraFields)
        store.SaveExtraFields(*changes.extraFields);
    if (changes.modemName)
        store.SaveModemName(Utf8ToGbk(*changes.modemName));
}

// A decimal rate that the port sets.
bool KnownBaudRate(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return BaudRateSupported(static_cast<int32_t>(std::stol(text)));
}

// kavo-settings --scan: the ports by USB device, each asked for AT, the one to use marked.
// Legacy UARTs are listed and asked only when named in probe, or with probeAll. Every line
// made visible: device strings are the device's to choose.
int Scan(const PortScanRoots& roots, int32_t baud, const std::vector<std::string>& probe, bool probeAll)
{
    const PortScan scan = ScanSerialPorts(roots);
    struct Probed {
        const ScannedPort* port;
        std::optional<PortProbe> probe;  // nothing: not asked
        std::string notAsked;
    };
    std::vector<std::vector<Probed>> groups;  // the USB devices', then the other ports
    const ScannedPort* use = nullptr;
    auto named = [&](const ScannedPort& port) {
        return std::any_of(probe.begin(), probe.end(), [&](const std::string& p) {
            return p == port.node || p == port.real || p == port.byId || p == port.byPath;
        });
    };
    auto probeOne = [&](const ScannedPort& port) {
        Probed p {&port, std::nullopt, probeAll || named(port) ? std::string() : WhyNotProbed(port, roots)};
        if (p.notAsked.empty()) {
            p.probe = ProbePort(port.node, baud, roots);
            if (!use && p.probe->result == ProbeResult::Answers)
                use = &port;
        }
        return p;
    };
    for (const ScannedUsbDevice& device : scan.usb) {
        std::vector<Probed> group;
        for (const ScannedPort& port : device.ports)
            group.push_back(probeOne(port));
        groups.push_back(std::move(group));
    }
    // A port named that the scan does not list (a link elsewhere, say) is asked too.
    std::vector<ScannedPort> unlisted;
    for (const std::string& p : probe) {
        bool listed = false;
        for (const ScannedUsbDevice& device : scan.usb)
            for (const ScannedPort& port : device.ports)
                listed = listed || p == port.node || p == port.real || p == port.byId || p == port.byPath;
        for (const ScannedPort& port : scan.other)
            listed = listed || p == port.node || p == port.real || p == port.byId || p == port.byPath;
        if (!listed) {
            ScannedPort port;
            port.node = p;
            unlisted.push_back(port);
        }
    }
    std::vector<Probed> others;
    for (const std::vector<ScannedPort>* ports : {&scan.other, static_cast<const std::vector<ScannedPort>*>(&unlisted)})
        for (const ScannedPort& port : *ports)
            others.push_back(probeOne(port));
    groups.push_back(std::move(others));

    auto line = [](const std::string& text) { std::fputs((VisibleText(text) + "\n").c_str(), stdout); };
    auto print = [&](const std::vector<Probed>& group) {
        for (const Probed& p : group) {
            const ScannedPort& port = *p.port;
            std::string head = std::string(&port == use ? "* " : "  ") + port.node;
            if (port.interfaceNumber >= 0) {
                char number[16];
                std::snprintf(number, sizeof number, "%02d", port.interfaceNumber);
                head += std::string("  interface ") + number;
            }
            if (!port.driver.empty())
                head += "  driver " + port.driver;
            line(head);
            if (!port.byId.empty())
                line("    by-id:   " + port.byId + (port.byIdShared ? "  (shared by identical devices: use by-path)" : ""));
            if (!port.byPath.empty())
                line("    by-path: " + port.byPath);
            if (!p.probe) {
                line("    " + p.notAsked);
                continue;
            }
            switch (p.probe->result) {
            case ProbeResult::Answers:
                line("    answers AT");
                break;
            case ProbeResult::Held:
                line("    " + p.probe->detail + ": not touched");
                break;
            case ProbeResult::Silent:
            case ProbeResult::Unusable:
                line("    " + p.probe->detail);
                break;
            }
        }
    };
    const bool managerRuns = ModemManagerRuns(roots);
    for (size_t i = 0; i < scan.usb.size(); ++i) {
        const ScannedUsbDevice& d = scan.usb[i];
        line("USB " + d.vendorId + ":" + d.productId + " " + d.manufacturer
             + (d.manufacturer.empty() || d.product.empty() ? "" : " ") + d.product
             + (d.serial.empty() ? "" : ", serial ") + d.serial);
        print(groups[i]);
        if (managerRuns && !d.ports.empty() && !ModemManagerIgnores(d.ports.front().node, roots)) {
            line("    ModemManager runs and may probe or hold these ports; to keep it off this device, a");
            line("    udev rule (e.g. /etc/udev/rules.d/77-kavo-modem.rules, then udevadm control --reload");
            line("    && udevadm trigger):");
            line("    " + ModemManagerIgnoreRule(d));
        }
    }
    if (!groups.back().empty()) {
        line("Other serial ports");
        print(groups.back());
    }
    if (scan.usb.empty() && groups.back().empty())
        line("No serial port found.");
    if (!use) {
        line("No port answered AT.");
        return 1;
    }
    line("Use: " + use->Name() + "  (kavo-settings --com " + use->Name() + ")");
    return 0;
}

// Service texts arrive as GBK, with the line end of the answer.
std::string ServiceWords(const std::string& text)
{
    std::string out = GbkToUtf8(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

// kavo-settings --check-service: one login over the configured link.
int CheckService(const TSettingsRow& row, const std::string& db)
{
    const std::string user = TrimText(row.userName);
    const std::string password = TrimText(row.password);
    const std::string server = TrimText(row.serverAddress);
    const long port = std::strtol(row.port.c_str(), nullptr, 10);
    std::string missing;
    if (user.empty())
        missing += " username";
    if (row.passwordUnreadable)
        missing += " pwd (unreadable with this user's key: run as the client's user)";
    else if (password.empty())
        missing += " pwd";
    if (server.empty())
        missing += " serverip";
    else if (!IsServiceUrl(server) && (port <= 0 || port > 65535))
        missing += " port";
    if (row.signingSecretUnreadable)
        missing += " signsecret (unreadable with this user's key)";
    if (!missing.empty()) {
        std::fprintf(stderr, "%s: 设置不完整，缺少%s\n", db.c_str(), missing.c_str());
        return 2;
    }
    const std::string url = IsServiceUrl(server) ? server : "http://" + server + ":" + std::to_string(port) + "/";
    const bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    std::printf("service=%s\n", GbkToUtf8(url).c_str());
    std::printf("signature=%s\n", row.signingSecret.empty() ? "none (requests unsigned)"
                                                            : "HMAC-SHA256 (X-Kavo-Timestamp, X-Kavo-Signature)");
    const std::string store = row.caFile.empty() ? "the system's certificate store" : "the CA file " + row.caFile;

    CSmsAuth auth(server, static_cast<unsigned>(port), ServiceSecurity {row.caFile, row.signingSecret});
    const bool accepted = auth.CheckUser(user, password);
    const std::string said = ServiceWords(auth.GetResult());
    const bool certificate = auth.GetResult().starts_with(service_text::kCertificateRefused)
                             || auth.GetResult().starts_with(service_text::kSecureLinkFailed);
    if (!https)
        std::printf("tls=none (plain HTTP)\n");
    else if (certificate)
        std::printf("tls=failed against %s\n", store.c_str());
    else if (accepted || auth.IsRefusal())
        std::printf("tls=verified against %s\n", store.c_str());
    else
        std::printf("tls=no verdict: no answer came (see login=)\n");
    if (accepted) {
        std::printf("login=accepted\n");
        return 0;
    }
    if (auth.IsRefusal()) {
        std::printf("login=refused: %s\n", said.c_str());
        return 3;
    }
    std::printf("login=failed: %s\n", said.empty() ? ServiceWords(service_text::kEmptyAnswer).c_str() : said.c_str());
    return 1;
}

// What the command line asks for.
struct SettingsOptions {
    std::string db;
    std::string dataDir;
    std::map<std::string, std::string> set;  // option -> UTF-8 value
    bool forget = false;
    std::optional<std::string> pin;  // the PIN to keep; empty: remove it
    ServiceChanges service;
    std::optional<bool> hardwareFlow;
    bool scan = false, probeAll = false;
    bool checkService = false;
    std::string scanRoot;
    std::vector<std::string> probe;  // ports --scan asks although they are no USB ports

    bool Changes() const { return !set.empty() || forget || pin || hardwareFlow || service.Any(); }
};

// Takes the arguments in their order: the lines of standard input are read in the order of
// their options. 0, else the exit code of wrong use.
int TakeArguments(int argc, char** argv, SettingsOptions& o)
{
    auto field = [&o](const char* name) {
        return [&o, name](const std::string& value) {
            o.set[name] = value;
            return 0;
        };
    };
    const std::vector<CommandOption> options = {
        {"--db", OptionValue::Any, KeepsValue(o.db)},
        {"--data-dir", OptionValue::Any, KeepsValue(o.dataDir)},
        {"--user", OptionValue::Any, field("user")},
        {"--password", OptionValue::Any, field("password")},
        {"--password-stdin", OptionValue::None,
         [&o](const std::string&) {
             std::string line;
             if (!ReadInputLine(line))
                 return Usage();
             o.set["password"] = line;
             return 0;
         }},
        {"--forget-password", OptionValue::None, SetsFlag(o.forget)},
        {"--server", OptionValue::Any, field("server")},
        {"--port", OptionValue::Any, field("port")},
        {"--com", OptionValue::Any, field("com")},
        {"--baud", OptionValue::Any, field("baud")},
        {"--flow-control", OptionValue::Any,
         [&o](const std::string& mode) {
             if (o.hardwareFlow || (mode != "none" && mode != "rtscts"))
                 return Usage();
             o.hardwareFlow = mode == "rtscts";
             return 0;
         }},
        {"--pin-stdin", OptionValue::None, [&o](const std::string&) { return TakePin(true, o.pin); }},
        {"--pin-clear", OptionValue::None, [&o](const std::string&) { return TakePin(false, o.pin); }},
        {"--ca-file", OptionValue::Any, [&o](const std::string& value) { return TakeCaFile(value, o.service); }},
        {"--signing-secret-stdin", OptionValue::None,
         [&o](const std::string&) { return TakeSigningSecret(true, o.service); }},
        {"--signing-secret-clear", OptionValue::None,
         [&o](const std::string&) { return TakeSigningSecret(false, o.service); }},
        {"--extra-fields", OptionValue::Any,
         [&o](const std::string& value) {
             if (value != "on" && value != "off")
                 return Usage();
             o.service.extraFields = value == "on";
             return 0;
         }},
        {"--modem-name", OptionValue::Any, [&o](const std::string& value) {
             o.service.modemName = value;
             return 0;
         }},
        {"--scan", OptionValue::None, SetsFlag(o.scan)},
        {"--root", OptionValue::Any, KeepsValue(o.scanRoot)},
        {"--probe", OptionValue::Any, [&o](const std::string& port) {
             o.probe.push_back(port);
             return 0;
         }},
        {"--probe-all", OptionValue::None, SetsFlag(o.probeAll)},
        {"--check-service", OptionValue::None, SetsFlag(o.checkService)},
    };
    return TakeOptions(argc, argv, options, [](const std::string&, ArgumentTrouble) { return Usage(); });
}

// Options that do not go together, or a rate the port does not set: the exit code, else 0.
int RefusedCombination(const SettingsOptions& o)
{
    if (!o.db.empty() && !o.dataDir.empty())
        return Usage();
    if (auto baud = o.set.find("baud"); baud != o.set.end() && !KnownBaudRate(baud->second)) {
        std::fprintf(stderr, "kavo-settings: the port does not set the baud rate %s; it sets %s\n",
                     baud->second.c_str(), SupportedBaudRatesText().c_str());
        return 2;
    }
    // --scan looks at the machine, not at the settings: only the probe's rate goes with it.
    if (!o.scan && (!o.scanRoot.empty() || !o.probe.empty() || o.probeAll))
        return Usage();
    if (o.scan && o.checkService)
        return Usage();
    if (o.scan
        && (!o.db.empty() || !o.dataDir.empty() || o.forget || o.pin || o.hardwareFlow || o.service.Any()
            || std::any_of(o.set.begin(), o.set.end(), [](const auto& kv) { return kv.first != "baud"; })))
        return Usage();
    if (o.checkService && o.Changes())
        return Usage();
    return 0;
}

// kavo-settings --scan, under --root when given (and $KAVO_PORT_LINKS).
int ScanAsAsked(const SettingsOptions& o)
{
    PortScanRoots roots;
    if (const char* extra = std::getenv("KAVO_PORT_LINKS"); extra && extra[0] == '/')
        roots.extraLinks = extra;
    if (!o.scanRoot.empty()) {
        for (std::string* folder : {&roots.sysTty, &roots.devDir, &roots.byId, &roots.byPath, &roots.lockDir,
                                    &roots.proc, &roots.udevData})
            *folder = o.scanRoot + *folder;
    }
    const auto baud = o.set.find("baud");
    return Scan(roots, baud == o.set.end() ? 115200 : static_cast<int32_t>(std::stol(baud->second)), o.probe,
                o.probeAll);
}

// The row as it is stored (the password, PIN and secret as "***").
void ShowRow(const TSettingsRow& row, const std::string& db)
{
    std::printf("database=%s\nusername=%s\npwd=%s\nflg=%d\nserverip=%s\nport=%s\ncom=%s\nbotelu=%s\n"
                "simpin=%s\nrtscts=%d\ncafile=%s\nsignsecret=%s\nextrafields=%s\nmodemname=%s\n",
                db.c_str(), GbkToUtf8(row.userName).c_str(),
                row.passwordUnreadable ? "(unreadable)" : row.password.empty() ? "" : "***", row.flg,
                GbkToUtf8(row.serverAddress).c_str(), row.port.c_str(), GbkToUtf8(row.comPort).c_str(),
                GbkToUtf8(row.baudText).c_str(),
                row.simPinUnreadable ? "(unreadable)" : row.simPin.empty() ? "" : "***",
                row.hardwareFlowControl ? 1 : 0, row.caFile.c_str(),
                row.signingSecretUnreadable ? "(unreadable)" : row.signingSecret.empty() ? "" : "***",
                row.extraFields ? "on" : "off", GbkToUtf8(row.modemName).c_str());
    if (row.passwordUnreadable)
        WarnUnreadablePassword(db);
}

// The changes asked for, into the row of store; 0, else the exit code (said).
int SaveChanges(TDataModule1& store, const TSettingsRow& row, const SettingsOptions& o, const std::string& db)
{
    const std::map<std::string, std::string>& set = o.set;
    auto value = [&](const char* name, const std::string& current) {
        auto it = set.find(name);
        return it == set.end() ? current : Utf8ToGbk(it->second);
    };
    const std::string port = value("port", row.port);
    char* end = nullptr;
    const long portNumber = std::strtol(port.c_str(), &end, 10);
    if (!port.empty() && (*end != '\0' || portNumber < 0 || portNumber > 65535)) {
        std::fprintf(stderr, "kavo-settings: port must be a number from 0 to 65535\n");
        return 2;
    }
    const std::string user = value("user", row.userName);
    const std::string server = value("server", row.serverAddress);
    if (set.count("server") && IsServiceUrl(server) && !IsUsableServiceAddress(TrimText(server))) {
        std::fprintf(stderr, "kavo-settings: --server %s: a URL must be http://HOST[:PORT][/PATH/] or "
                             "https://HOST[:PORT][/PATH/]\n", GbkToUtf8(server).c_str());
        return 2;
    }
    // From HTTPS to a plain link: the password and the messages then go unencrypted, and a
    // CA file kept in the row verifies nothing. Allowed (a test service, a local proxy),
    // never without a word.
    auto https = [](const std::string& address) {
        const std::string head = TrimText(address).substr(0, 8);
        return head.size() == 8 && std::equal(head.begin(), head.end(), "https://",
                                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    const std::string caFile = o.service.caFile ? *o.service.caFile : row.caFile;
    if (set.count("server") && !https(server) && (https(row.serverAddress) || !caFile.empty()))
        std::fputs(VisibleText("kavo-settings: warning: --server " + GbkToUtf8(server)
                               + " is not HTTPS: the password and the messages go unencrypted"
                               + (caFile.empty() ? std::string() : "; cafile=" + caFile + " is kept but not used")
                               + (https(row.serverAddress) ? " (it was " + GbkToUtf8(row.serverAddress) + ")" : ""))
                       .append("\n")
                       .c_str(),
                   stderr);
    if (o.forget || set.count("password")) {
        const std::string password = o.forget ? std::string() : value("password", row.password);
        store.SaveLoginSettings(user, password, server, static_cast<int32_t>(portNumber), password.empty() ? 0 : 1);
    } else {
        // Not a word about the password: pwd and flg stay exactly as stored, also when
        // this user cannot read them.
        store.SaveAccountSettings(user, server, static_cast<int32_t>(portNumber));
        if (row.passwordUnreadable)
            WarnUnreadablePassword(db);
    }
    store.SavePortSettings(value("com", row.comPort), value("baud", row.baudText));
    if (o.hardwareFlow)
        store.SaveHardwareFlowControl(*o.hardwareFlow);
    // Last: a PIN kept under another user's key stays unless a PIN option names it.
    if (o.pin)
        store.SaveSimPin(*o.pin);
    SaveServiceChanges(store, o.service);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavo-settings", kUsage))
        return 0;
    SettingsOptions o;
    if (const int wrong = TakeArguments(argc, argv, o))
        return wrong;
    if (const int wrong = RefusedCombination(o))
        return wrong;
    if (o.scan)
        return ScanAsAsked(o);
    const bool changes = o.Changes();
    std::string db = o.db;
    if (db.empty()) {
        const DataDirChoice data = DataDirectory(o.dataDir);
        db = data.SettingsPath();
        std::string trouble = data.trouble;
        if (changes && trouble.empty() && data.source == DataDirSource::Given)
            trouble = SeedSettingsDatabase(data.dir, PackagedDatabase(ProgramDirectory()));
        if (!trouble.empty())
            std::fprintf(stderr, "kavo-settings: %s\n", trouble.c_str());
    }

    try {
        TDataModule1 store(db);
        auto row = store.LoadSettings();
        if (AppState.databaseAvailable.load() != 1)
            return 2;  // "配置信息丢失!" has been shown
        if (!row) {
            std::fprintf(stderr, "%s: 表S_User中没有设置行\n", db.c_str());
            return 2;
        }
        if (o.checkService)
            return CheckService(*row, db);
        if (!changes) {
            ShowRow(*row, db);
            return 0;
        }
        return SaveChanges(store, *row, o, db);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", db.c_str(), e.what());
        return 1;
    }
}
