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

#include "base/program_options.h"
#include "receiver/health.h"
#include "receiver/metrics.h"
#include "receiver/runtime_dir.h"
#include "settings/safe_file.h"
#include "tools/json_text.h"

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

std::string JsonTime(std::time_t when)
{
    return when > 0 ? std::to_string(static_cast<long long>(when)) : "null";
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
    std::string text;
    if (!ReadWholeFile(path, text)) {
        if (errno != ENOENT)
            *unreadable = std::strerror(errno);
        return std::nullopt;
    }
    std::optional<HealthStatus> status = ParseStatusFile(text);
    if (!status)
        *unreadable = "not a status file";
    return status;
}

// The daemons whose metrics are printed: the runtime folders of names (instance names), of
// --instance or --data-dir, else of every instance under the root that has a status file,
// else the user's own. Each with the label it goes by when its status file names none.
std::vector<std::pair<std::string, std::string>> MetricsFolders(const std::vector<std::string>& names,
                                                                  const std::string& instance, const std::string& dataDir)
{
    std::vector<std::pair<std::string, std::string>> folders;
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

void AddIdentityJson(std::string& out, const ModemIdentity& m)
{
    const std::pair<const char*, const std::string*> fields[] = {
        {"manufacturer", &m.manufacturer}, {"model", &m.model}, {"firmware", &m.firmware}, {"imei", &m.imei},
        {"imsi", &m.imsi},                 {"iccid", &m.iccid}, {"operator", &m.operatorName},
    };
    out += ",\"modem\":{";
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (value->empty())
            continue;  // the modem did not tell
        out += (first ? "\"" : ",\"") + std::string(name) + "\":" + JsonString(*value);
        first = false;
    }
    out += "}";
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

} // namespace

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavo-status", kUsage))
        return 0;
    std::string instance, dataDir;
    long maxAge = 600;
    bool json = false, prometheus = false;
    std::vector<std::string> names;  // instances named for --prometheus
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--prometheus") {
            prometheus = true;
        } else if ((arg == "--instance" || arg == "--data-dir") && i + 1 < argc) {
            (arg == "--instance" ? instance : dataDir) = argv[++i];
        } else if (arg == "--max-age" && i + 1 < argc) {
            if ((maxAge = ParseAge(argv[++i])) < 0)
                return Usage();
        } else if (!arg.empty() && arg[0] != '-' && ValidInstanceName(arg)) {
            names.push_back(arg);
        } else {
            return Usage();
        }
    }
    if ((!instance.empty() && !dataDir.empty()) || (!instance.empty() && !ValidInstanceName(instance)))
        return Usage();
    // Instance names go with --prometheus alone; it prints no judgement.
    if ((!names.empty() && (!prometheus || !instance.empty() || !dataDir.empty())) || (prometheus && json))
        return Usage();
    if (prometheus) {
        try {
            return PrintMetrics(names, instance, dataDir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kavo-status: %s\n", e.what());
            return kWrongUse;
        }
    }

    std::string statusPath;
    std::optional<HealthStatus> status;
    std::string unreadable;  // why a status file that may be there gives nothing
    try {
        statusPath = LocateRuntimeDirectory(instance, dataDir) + "/" + kStatusFileName;
        status = ReadStatus(statusPath, &unreadable);
    } catch (const std::exception& e) {
        unreadable = e.what();
    }
    const std::time_t now = std::time(nullptr);
    const bool alive = status && DaemonAlive(*status);
    Judgement judgement = JudgeStatus(status, alive, now, std::chrono::seconds(maxAge));
    if (!status && !unreadable.empty())
        judgement.reason = "not running, or its status file cannot be read (" + unreadable + ")";

    if (json) {
        std::string out = "{";
        out += "\"verdict\":" + JsonString(VerdictWord(judgement.verdict));
        out += ",\"exit_code\":" + std::to_string(static_cast<int>(judgement.verdict));
        out += ",\"reason\":" + JsonString(judgement.reason);
        out += ",\"status_file\":" + JsonString(statusPath);
        if (status) {
            const HealthStatus& s = *status;
            out += ",\"state\":" + JsonString(HealthStateName(s.state));
            out += ",\"since\":" + JsonTime(s.since);
            out += ",\"pid\":" + std::to_string(s.pid);
            out += ",\"alive\":" + std::string(alive ? "true" : "false");
            out += ",\"instance\":" + JsonString(s.instance);
            out += ",\"data_dir\":" + JsonString(s.dataDir);
            out += ",\"port\":" + JsonString(s.port);
            out += ",\"started\":" + JsonTime(s.started);
            out += ",\"signal_quality\":" + (s.signalQuality >= 0 ? std::to_string(s.signalQuality) : "null");
            out += ",\"journal_count\":" + std::to_string(s.journalCount);
            out += ",\"journal_oldest\":" + JsonTime(s.journalOldest);
            out += ",\"last_received\":" + JsonTime(s.lastReceived);
            out += ",\"last_forward\":" + JsonTime(s.lastForward);
            out += ",\"last_error\":" + JsonString(s.lastError);
            out += ",\"status_text\":" + JsonString(s.statusText);
            out += ",\"received\":" + std::to_string(s.received);
            out += ",\"forwarded\":" + std::to_string(s.forwarded);
            out += ",\"delivery_retries\":" + std::to_string(s.deliveryRetries);
            out += ",\"skipped\":{";
            bool first = true;
            for (const auto& [cause, count] : s.skipped) {
                out += (first ? "" : ",") + JsonString(cause) + ":" + std::to_string(count);
                first = false;
            }
            out += "}";
            out += ",\"modem_starts\":" + std::to_string(s.modemStarts);
            out += ",\"modem_start_failures\":" + std::to_string(s.modemStartFailures);
            out += ",\"modem_restarts\":" + std::to_string(s.modemRestarts);
            out += ",\"port_lost\":" + std::to_string(s.portLost);
            AddIdentityJson(out, s.modem);
        }
        out += "}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::printf("%s: kavosmsd %s\n", VerdictWord(judgement.verdict), judgement.reason.c_str());
        std::printf("status file: %s\n", statusPath.c_str());
        if (status) {
            const HealthStatus& s = *status;
            std::printf("state: %s since %s\n", HealthStateName(s.state), LocalTime(s.since).c_str());
            std::printf("pid: %ld%s\n", s.pid, alive ? "" : " (gone)");
            if (!s.instance.empty())
                std::printf("instance: %s\n", s.instance.c_str());
            std::printf("data folder: %s\n", s.dataDir.c_str());
            std::printf("port: %s\n", s.port.empty() ? "-" : s.port.c_str());
            std::printf("modem: %s\n", IdentityLine(s.modem).c_str());
            if (s.signalQuality < 0)
                std::printf("signal quality: -\n");
            else
                std::printf("signal quality: %d%s\n", s.signalQuality, s.signalQuality == 99 ? " (unknown)" : " of 31");
            std::printf("journal: %ld waiting, oldest read %s\n", s.journalCount, LocalTime(s.journalOldest).c_str());
            std::printf("last message: %s\n", LocalTime(s.lastReceived).c_str());
            std::printf("last forward: %s\n", LocalTime(s.lastForward).c_str());
            std::string skipped;
            long skippedCount = 0;
            for (const auto& [cause, count] : s.skipped) {
                skipped += (skipped.empty() ? " (" : ", ") + cause + " " + std::to_string(count);
                skippedCount += count;
            }
            std::printf("messages: %ld received, %ld forwarded, %ld skipped%s, %ld delivery retries\n", s.received,
                        s.forwarded, skippedCount, skipped.empty() ? "" : (skipped + ")").c_str(), s.deliveryRetries);
            std::printf("modem starts: %ld, failed starts: %ld, restarts: %ld, port lost: %ld\n", s.modemStarts,
                        s.modemStartFailures, s.modemRestarts, s.portLost);
            std::printf("last error: %s\n", s.lastError.empty() ? "-" : s.lastError.c_str());
            std::printf("status line: %s\n", s.statusText.empty() ? "-" : s.statusText.c_str());
        }
    }
    return static_cast<int>(judgement.verdict);
}
