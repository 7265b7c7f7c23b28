// The daemons' status files as metrics in the Prometheus text exposition format (version
// 0.0.4), as node_exporter's textfile collector and Prometheus itself read them: every
// sample labelled with the daemon's instance and its modem (the port as set).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "receiver/health.h"

struct MetricsTarget {
    std::string instance;                // the instance name (or the data folder)
    std::optional<HealthStatus> status;  // nothing when there is no status file
    bool alive = false;                  // its daemon still runs
};

// The metric families in turn, each with the samples of every target. A daemon that does not
// run (or has no status file) gives only kavosmsd_up and kavosmsd_modem_up, both 0. Last
// comes kavosmsd_metrics_written_timestamp_seconds (now), by which an alert sees a file that
// is no longer written.
std::string FormatMetrics(const std::vector<MetricsTarget>& targets, std::time_t now);

// A label value in the exposition format: made visible (base/visible_text.h), so valid
// UTF-8 on one line, then backslash, double quote and line feed escaped.
std::string MetricsLabelValue(const std::string& value);
