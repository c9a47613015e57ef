// kelvimoran-ctl's view of the running instance's statistics: the stats
// command and the counts line of status.
#pragma once

#include "service/StatsProtocol.h"
#include "shell/Window.h"

#include <ostream>
#include <string>

/// Asks instance for its statistics; false when it gave none in time.
bool QueryStats(TWindowHandle instance, TStatsReport& report);

/// The statistics as aligned plain text.
std::string StatsText(const TStatsReport& report);
/// The statistics as one JSON object (with a line end).
std::string StatsJson(const TStatsReport& report);
/// status's lines about them: the counts that matter and, when browsers
/// rejected the certificate since the start, what to do about it.
std::string StatsStatusLines(const TStatsReport& report);
/// The UTC time of seconds since 1970 as "YYYY-MM-DD hh:mm:ss" with sep
/// between date and time.
std::string UtcTime(int64_t seconds, char sep);
