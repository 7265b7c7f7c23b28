#include "receiver/metrics.h"

#include <cstdio>
#include <iterator>
#include <map>
#include <utility>

#include "base/visible_text.h"

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Label values stay raw here and are escaped in WriteTo; one escaped beforehand would be escaped
// twice.
struct Sample {
    Labels labels;
    double value;
};

// With 17 significant digits a double reads back exactly and an epoch time keeps its digits:
// 1765713600 is written as it is, where plain %g would give 1.76571e+09. The longest result has 24
// characters, so the buffer is large enough.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// One family: its name, type, help and the samples of all targets, written together as the
// format wants them.
class Family {
public:
    Family(std::string name, const char* type, const char* help) : m_name(std::move(name)), m_type(type), m_help(help)
    {
    }
    void Add(Labels labels, double value) { m_samples.push_back({std::move(labels), value}); }
    void WriteTo(std::string& out) const
    {
        if (m_samples.empty())
            return;
        out += "# HELP " + m_name + " " + m_help + "\n";
        out += "# TYPE " + m_name + " " + m_type + "\n";
        for (const Sample& sample : m_samples) {
            out += m_name;
            for (size_t i = 0; i < sample.labels.size(); ++i)
                out += (i ? "," : "{") + sample.labels[i].first + "=\"" + MetricsLabelValue(sample.labels[i].second) + "\"";
            out += (sample.labels.empty() ? " " : "} ") + Number(sample.value) + "\n";
        }
    }

private:
    std::string m_name;
    const char* m_type;
    const char* m_help;
    std::vector<Sample> m_samples;
};

// Takes the labels by value, so the caller's set stays as it was and can serve the next sample.
Labels With(Labels labels, const std::string& name, const std::string& value)
{
    labels.emplace_back(name, value);
    return labels;
}

// The counters of the status file, by metric.
struct CounterMetric {
    const char* name;
    const char* help;
    // A pointer to the member, so that one loop can read a different field for each row.
    long HealthStatus::*field;
};
// FormatMetrics pairs this table with its counter families by index; a new counter needs only a
// row here.
constexpr CounterMetric kCounters[] = {
    {"kavosmsd_messages_received_total", "Messages taken off the modem into the journal.", &HealthStatus::received},
    {"kavosmsd_messages_forwarded_total", "Deliveries the service took.", &HealthStatus::forwarded},
    {"kavosmsd_delivery_retries_total", "Deliveries the service did not take, each tried again later.",
     &HealthStatus::deliveryRetries},
    {"kavosmsd_modem_starts_total", "Starts that set the modem up.", &HealthStatus::modemStarts},
    {"kavosmsd_modem_start_failures_total", "Starts of the modem that failed.", &HealthStatus::modemStartFailures},
    {"kavosmsd_modem_restarts_total", "Times the modem restarted by itself while running.",
     &HealthStatus::modemRestarts},
    {"kavosmsd_port_lost_total", "Times the modem's port went away (unplugged) and was looked for again.",
     &HealthStatus::portLost},
};

} // namespace

std::string MetricsLabelValue(const std::string& value)
{
    std::string out;
    for (char c : VisibleText(value)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string FormatMetrics(const std::vector<MetricsTarget>& targets, std::time_t now)
{
    Family up("kavosmsd_up", "gauge", "Whether the daemon runs (1) or not (0).");
    Family modemUp("kavosmsd_modem_up", "gauge", "Whether the modem is set up and messages are read (1) or not (0).");
    Family state("kavosmsd_state", "gauge", "The daemon's state, 1 for the one it is in.");
    Family started("kavosmsd_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.");
    Family signal("kavosmsd_signal_quality", "gauge", "Signal quality of the modem's last AT+CSQ answer (0 to 31).");
    Family queue("kavosmsd_queue_messages", "gauge", "Messages taken off the modem and not yet at the service.");
    Family oldest("kavosmsd_queue_oldest_age_seconds", "gauge",
                  "How long the longest waiting message has waited (0 when none waits).");
    Family lastReceived("kavosmsd_last_received_timestamp_seconds", "gauge",
                        "When the last message was taken off the modem, in seconds since the epoch.");
    Family lastForward("kavosmsd_last_forward_timestamp_seconds", "gauge",
                       "When the service last took a message, in seconds since the epoch.");
    std::vector<Family> counters;
    for (const CounterMetric& c : kCounters)
        counters.emplace_back(c.name, "counter", c.help);
    Family skipped("kavosmsd_messages_skipped_total", "counter", "Messages taken off the modem and not forwarded, by cause.");
    Family info("kavosmsd_modem_info", "gauge", "Who the modem is, as its last start read it.");
    Family mismatch("kavosmsd_modem_mismatch", "gauge",
                    "Whether another device took the modem's port (1: it is not read until a restart).");
    Family written("kavosmsd_metrics_written_timestamp_seconds", "gauge",
                   "When kavo-status wrote these metrics, in seconds since the epoch.");
    written.Add({}, static_cast<double>(now));

    for (const MetricsTarget& target : targets) {
        const HealthStatus* s = target.status ? &*target.status : nullptr;
        const Labels labels {{"instance", target.instance}, {"modem", s ? s->port : std::string()}};
        const bool runs = s && target.alive && s->state != HealthState::Stopped;
        up.Add(labels, runs ? 1 : 0);
        modemUp.Add(labels, runs && s->state == HealthState::Running ? 1 : 0);
        if (!runs)
            continue;
        for (HealthState each : {HealthState::LoggingIn, HealthState::Starting, HealthState::Running,
                                 HealthState::PortBusy, HealthState::ModemNotAnswering, HealthState::Stopped})
            state.Add(With(labels, "state", HealthStateName(each)), each == s->state ? 1 : 0);
        if (s->started > 0)
            started.Add(labels, static_cast<double>(s->started));
        // None while it is unknown: not read since the modem was set up (it is gone, say), or 99.
        if (s->signalQuality >= 0 && s->signalQuality <= 31)
            signal.Add(labels, s->signalQuality);
        queue.Add(labels, static_cast<double>(s->journalCount));
        const bool waiting = s->journalCount > 0 && s->journalOldest > 0 && now > s->journalOldest;
        oldest.Add(labels, waiting ? static_cast<double>(now - s->journalOldest) : 0);
        if (s->lastReceived > 0)
            lastReceived.Add(labels, static_cast<double>(s->lastReceived));
        if (s->lastForward > 0)
            lastForward.Add(labels, static_cast<double>(s->lastForward));
        for (size_t i = 0; i < std::size(kCounters); ++i)
            counters[i].Add(labels, static_cast<double>(s->*kCounters[i].field));
        // Every cause from 0, so that increase() sees the first skip.
        std::map<std::string, long> causes = s->skipped;
        for (const char* cause : kSkipCauses)
            causes.emplace(cause, 0);
        for (const auto& [cause, count] : causes)
            skipped.Add(With(labels, "cause", cause), static_cast<double>(count));
        mismatch.Add(labels, s->modemMismatch.empty() ? 0 : 1);
        const ModemIdentity& m = s->modem;
        if (m == ModemIdentity {})
            continue;  // not read yet
        const std::pair<const char*, const std::string*> fields[] = {
            {"manufacturer", &m.manufacturer}, {"model", &m.model}, {"firmware", &m.firmware},
            {"imei", &m.imei},                 {"imsi", &m.imsi},   {"iccid", &m.iccid},
            {"operator", &m.operatorName},
        };
        Labels identity = labels;
        for (const auto& [name, value] : fields)
            identity.emplace_back(name, *value);
        info.Add(std::move(identity), 1);
    }

    std::string out;
    for (const Family* family : {&up, &modemUp, &state, &started, &signal, &queue, &oldest, &lastReceived, &lastForward})
        family->WriteTo(out);
    for (const Family& family : counters)
        family.WriteTo(out);
    skipped.WriteTo(out);
    mismatch.WriteTo(out);
    info.WriteTo(out);
    written.WriteTo(out);
    return out;
}
