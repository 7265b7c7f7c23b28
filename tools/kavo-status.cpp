// kavo-status [--instance NAME | --data-dir DIR] [--max-age TIME] [--json]: how a kavosmsd is
// doing, from the status file beside its hand-over socket (receiver/health.h), for people and
// for monitoring. The daemon is found as kavo-handover finds it (receiver/runtime_dir.h).
// kavo-status --prometheus [INSTANCE...]: the counters and gauges of those daemons (all under
// the runtime root when none is named) in Prometheus's text format (receiver/metrics.h).
//
// Exit codes, as Nagios-style checks read them:
//   0  running, and no message has waited in the journal longer than TIME (default 10 min)
//   1  the daemon runs but does not serve as it should: logging in, starting, port busy or
//      lent out, modem not answering, or running with a message waiting longer than TIME
//   2  no daemon: no status file, its daemon is gone (the file is stale), or it has stopped
//   3  wrong use
// TIME is a number of minutes, or a number followed by s, m or h.
//
// Plain output: one summary line ("OK: …", "WARNING: …", "CRITICAL: …"), then the fields.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/program_options.h"
#include "base/visible_text.h"
#include "receiver/health.h"
#include "receiver/metrics.h"
#include "receiver/runtime_dir.h"

namespace {

constexpr int kWrongUse = 3;

const char kUsage[] =
    "Usage: kavo-status [--instance NAME | --data-dir DIR] [--max-age TIME] [--json]\n"
    "       kavo-status --prometheus [--instance NAME | --data-dir DIR | INSTANCE...]\n"
    "Tells how a running kavosmsd is doing, from its status file: one summary line (OK, WARNING,\n"
    "CRITICAL), then the fields. The exit code is the verdict, as Nagios-style checks read it:\n"
    "0 OK, 1 WARNING, 2 CRITICAL (no daemon, or stopped), 3 UNKNOWN (wrong use).\n"
    "\n"
    "  --instance NAME  the daemon of that instance (/run/kavosms/NAME)\n"
    "  --data-dir DIR   the daemon that runs with that data folder\n"
    "  --max-age TIME   longest wait of a message in the journal that is still OK;\n"
    "                   TIME: minutes, or a number with s, m or h (default 10m)\n"
    "  --json           the fields as one JSON object\n"
    "  --prometheus     counters and gauges in the Prometheus text format (for node_exporter's\n"
    "                   textfile collector) of each INSTANCE named, else of every instance\n"
    "                   under /run/kavosms (or the daemon --instance or --data-dir names); a\n"
    "                   daemon that does not run shows as kavosmsd_up 0; exit code 0\n"
    "  -h, --help       show this help and end\n"
    "      --version    show the version and end\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return kWrongUse;
}

// Seconds in "10", "10m", "90s", "2h"; -1 when it is not a time.
long ParseAge(const std::string& text)
{
    if (text.empty())
        return -1;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || n < 0 || n > 10L * 365 * 24 * 60)
        return -1;
    const std::string unit = end;
    if (unit.empty() || unit == "m")
        return n * 60;
    if (unit == "s")
        return n;
    if (unit == "h")
        return n * 3600;
    return -1;
}

std::string LocalTime(std::time_t when)
{
    if (when <= 0)
        return "-";
    std::tm local {};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

const char* VerdictWord(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Ok: return "OK";
    case Verdict::Degraded: return "WARNING";
    case Verdict::Down: break;
    }
    return "CRITICAL";
}

// The status file at path; nothing when there is none, or it cannot be read (*unreadable
// then says why).
std::optional<HealthStatus> ReadStatus(const std::string& path, std::string* unreadable)
{
    std::string text, refused;
    if (!ReadStatusFile(path, text, &refused)) {
        if (!refused.empty())
            *unreadable = refused;
        else if (errno != ENOENT)
            *unreadable = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::optional<HealthStatus> status = ParseStatusFile(text);
    if (!status)
        *unreadable = path + ": not a status file";
    return status;
}

// The daemons whose metrics are printed: the runtime folders of names (instance names), of
// --instance or --data-dir, else of every instance under the root that has a status file,
// else the user's own. Each with the label it goes by when its status file names none.
std::vector<std::pair<std::string, std::string>> MetricsFolders(const std::vector<std::string>& names,
                                                                  const std::string& instance, const std::string& dataDir)
{
    std::vector<std::pair<std::string, std::string>> folders;
    folders.reserve(names.size());
    for (const std::string& name : names)
        folders.emplace_back(name, RuntimeRoot() + "/" + name);
    if (!names.empty())
        return folders;
    if (!instance.empty() || !dataDir.empty())
        return {{instance.empty() ? dataDir : instance, LocateRuntimeDirectory(instance, dataDir)}};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(RuntimeRoot(), error)) {
        const std::string name = entry.path().filename().string();
        if (ValidInstanceName(name) && std::filesystem::exists(entry.path() / kStatusFileName, error))
            folders.emplace_back(name, entry.path().string());
    }
    std::sort(folders.begin(), folders.end());
    if (folders.empty())
        folders.emplace_back("", LocateRuntimeDirectory("", ""));
    return folders;
}

int PrintMetrics(const std::vector<std::string>& names, const std::string& instance, const std::string& dataDir)
{
    std::vector<MetricsTarget> targets;
    for (const auto& [label, folder] : MetricsFolders(names, instance, dataDir)) {
        MetricsTarget target;
        std::string unreadable;
        target.status = ReadStatus(folder + "/" + kStatusFileName, &unreadable);
        // Shown as not running; said here, so that whoever reads the timer's log knows why.
        if (!unreadable.empty())
            std::fputs(("kavo-status: " + VisibleText(unreadable) + "\n").c_str(), stderr);
        target.alive = target.status && DaemonAlive(*target.status);
        target.instance = label;
        if (target.status)
            target.instance = !target.status->instance.empty() ? target.status->instance
                              : label.empty()                   ? target.status->dataDir
                                                                : label;
        targets.push_back(std::move(target));
    }
    std::fputs(FormatMetrics(targets, std::time(nullptr)).c_str(), stdout);
    return 0;
}

// "Kavo GSM modem, firmware 1.0; IMEI 86...; ...": what is known of the modem, or "-".
std::string IdentityLine(const ModemIdentity& m)
{
    std::string line;
    auto add = [&line](const char* separator, const std::string& text) {
        if (!text.empty())
            line += (line.empty() ? "" : separator) + text;
    };
    add(" ", m.manufacturer);
    add(" ", m.model);
    add(", ", m.firmware.empty() ? "" : "firmware " + m.firmware);
    add("; ", m.imei.empty() ? "" : "IMEI " + m.imei);
    add("; ", m.imsi.empty() ? "" : "IMSI " + m.imsi);
    add("; ", m.iccid.empty() ? "" : "ICCID " + m.iccid);
    add("; ", m.operatorName.empty() ? "" : "operator " + m.operatorName);
    return line.empty() ? "-" : line;
}

// What the command line asks for.
struct StatusOptions {
    std::string instance, dataDir;
    long maxAge = 600;
    bool json = false, prometheus = false;
    std::vector<std::string> names;  // instances named for --prometheus
};

// The options of argv, or the exit code of wrong use (the usage has been shown).
int TakeArguments(int argc, char** argv, StatusOptions& o)
{
    const std::vector<CommandOption> options = {
        {"--json", OptionValue::None, SetsFlag(o.json)},
        {"--prometheus", OptionValue::None, SetsFlag(o.prometheus)},
        {"--instance", OptionValue::Any, KeepsValue(o.instance)},
        {"--data-dir", OptionValue::Any, KeepsValue(o.dataDir)},
        {"--max-age", OptionValue::Any,
         [&o](const std::string& value) { return (o.maxAge = ParseAge(value)) < 0 ? Usage() : 0; }},
    };
    const int wrong = TakeOptions(argc, argv, options, [&o](const std::string& arg, ArgumentTrouble trouble) {
        if (trouble != ArgumentTrouble::NoOption || arg.empty() || arg[0] == '-' || !ValidInstanceName(arg))
            return Usage();
        o.names.push_back(arg);
        return 0;
    });
    if (wrong != 0)
        return wrong;
    if ((!o.instance.empty() && !o.dataDir.empty()) || (!o.instance.empty() && !ValidInstanceName(o.instance)))
        return Usage();
    // Instance names go with --prometheus alone; it prints no judgement.
    if ((!o.names.empty() && (!o.prometheus || !o.instance.empty() || !o.dataDir.empty())) || (o.prometheus && o.json))
        return Usage();
    return 0;
}

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): its JSON is built by key of visible texts; nlohmann refuses none
int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavo-status", kUsage))
        return 0;
    StatusOptions o;
    if (const int wrong = TakeArguments(argc, argv, o))
        return wrong;
    if (o.prometheus) {
        try {
            return PrintMetrics(o.names, o.instance, o.dataDir);
        } catch (const std::exception& e) {
            std::fputs(("kavo-status: " + VisibleText(e.what()) + "\n").c_str(), stderr);
            return kWrongUse;
        }
    }

    std::string statusPath;
    std::optional<HealthStatus> status;
    std::string unreadable;  // why a status file that may be there gives nothing
    try {
        statusPath = LocateRuntimeDirectory(o.instance, o.dataDir) + "/" + kStatusFileName;
        status = ReadStatus(statusPath, &unreadable);
    } catch (const std::exception& e) {
        unreadable = e.what();
    }
    const std::time_t now = std::time(nullptr);
    const bool alive = status && DaemonAlive(*status);
    Judgement judgement = JudgeStatus(status, alive, now, std::chrono::seconds(o.maxAge));
    if (!status && !unreadable.empty())
        judgement.reason = "not running, or its status file cannot be read (" + unreadable + ")";

    if (o.json) {
        // Each text made visible: valid UTF-8 without controls, whatever the file holds.
        using Json = nlohmann::ordered_json;
        auto text = [](const std::string& value) { return Json(VisibleText(value)); };
        auto time = [](std::time_t when) { return when > 0 ? Json(static_cast<long long>(when)) : Json(nullptr); };
        Json out;
        out["verdict"] = VerdictWord(judgement.verdict);
        out["exit_code"] = static_cast<int>(judgement.verdict);
        out["reason"] = text(judgement.reason);
        out["status_file"] = text(statusPath);
        if (status) {
            const HealthStatus& s = *status;
            out["state"] = HealthStateName(s.state);
            out["since"] = time(s.since);
            out["pid"] = s.pid;
            out["alive"] = alive;
            out["instance"] = text(s.instance);
            out["data_dir"] = text(s.dataDir);
            out["port"] = text(s.port);
            out["started"] = time(s.started);
            out["signal_quality"] = s.signalQuality >= 0 ? Json(s.signalQuality) : Json(nullptr);
            out["journal_count"] = s.journalCount;
            out["journal_oldest"] = time(s.journalOldest);
            out["last_received"] = time(s.lastReceived);
            out["last_forward"] = time(s.lastForward);
            out["last_error"] = text(s.lastError);
            out["status_text"] = text(s.statusText);
            out["received"] = s.received;
            out["forwarded"] = s.forwarded;
            out["delivery_retries"] = s.deliveryRetries;
            Json skipped = Json::object();
            for (const auto& [cause, count] : s.skipped)
                skipped[VisibleText(cause)] = count;
            out["skipped"] = skipped;
            out["modem_starts"] = s.modemStarts;
            out["modem_start_failures"] = s.modemStartFailures;
            out["modem_restarts"] = s.modemRestarts;
            out["port_lost"] = s.portLost;
            const ModemIdentity& m = s.modem;
            const std::pair<const char*, const std::string*> fields[] = {
                {"manufacturer", &m.manufacturer}, {"model", &m.model}, {"firmware", &m.firmware},
                {"imei", &m.imei},                 {"imsi", &m.imsi},   {"iccid", &m.iccid},
                {"operator", &m.operatorName},
            };
            Json modem = Json::object();
            for (const auto& [name, value] : fields)
                if (!value->empty())  // the modem did not tell
                    modem[name] = text(*value);
            out["modem"] = modem;
        }
        std::fputs((out.dump() + "\n").c_str(), stdout);
    } else {
        // Every line made visible: the fields hold what others wrote (the service's answers,
        // the modem's strings, folder names).
        auto print = [](const std::string& line) { std::fputs((VisibleText(line) + "\n").c_str(), stdout); };
        print(std::string(VerdictWord(judgement.verdict)) + ": kavosmsd " + judgement.reason);
        print("status file: " + statusPath);
        if (status) {
            const HealthStatus& s = *status;
            print("state: " + std::string(HealthStateName(s.state)) + " since " + LocalTime(s.since));
            print("pid: " + std::to_string(s.pid) + (alive ? "" : " (gone)"));
            if (!s.instance.empty())
                print("instance: " + s.instance);
            print("data folder: " + s.dataDir);
            print("port: " + (s.port.empty() ? std::string("-") : s.port));
            print("modem: " + IdentityLine(s.modem));
            if (s.signalQuality < 0 || s.signalQuality == 99)
                print("signal quality: unknown");
            else
                print("signal quality: " + std::to_string(s.signalQuality) + " of 31");
            print("journal: " + std::to_string(s.journalCount) + " waiting, oldest read " + LocalTime(s.journalOldest));
            print("last message: " + LocalTime(s.lastReceived));
            print("last forward: " + LocalTime(s.lastForward));
            std::string skipped;
            long skippedCount = 0;
            for (const auto& [cause, count] : s.skipped) {
                skipped += (skipped.empty() ? " (" : ", ") + cause + " " + std::to_string(count);
                skippedCount += count;
            }
            print("messages: " + std::to_string(s.received) + " received, " + std::to_string(s.forwarded) + " forwarded, "
                  + std::to_string(skippedCount) + " skipped" + (skipped.empty() ? "" : skipped + ")") + ", "
                  + std::to_string(s.deliveryRetries) + " delivery retries");
            print("modem starts: " + std::to_string(s.modemStarts) + ", failed starts: "
                  + std::to_string(s.modemStartFailures) + ", restarts: " + std::to_string(s.modemRestarts)
                  + ", port lost: " + std::to_string(s.portLost));
            print("last error: " + (s.lastError.empty() ? std::string("-") : s.lastError));
            print("status line: " + (s.statusText.empty() ? std::string("-") : s.statusText));
        }
    }
    return static_cast<int>(judgement.verdict);
}
