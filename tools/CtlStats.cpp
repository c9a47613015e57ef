// The statistics of the running instance, as kelvimoran-ctl prints them.
#include "tools/CtlStats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

constexpr int32_t kQueryTimeout = 3000;

std::string TwoDigits(int64_t value) {
  char text[24];
  // Pads to at least two digits with a leading zero, and prints larger values whole. For example,
  // 5 gives "05" and 123 gives "123".
  std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(value));
  return text;
}

std::string Uptime(int64_t seconds) {
  // Days, then the hours, minutes and seconds within the day. For example, 90061 seconds gives "1d
  // 01:01:01".
  return std::to_string(seconds / 86400) + "d " + TwoDigits(seconds / 3600 % 24) + ":" +
         TwoDigits(seconds / 60 % 60) + ":" + TwoDigits(seconds % 60);
}

/// A JSON string: quotes, backslashes and control characters escaped.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  // Splits at every dot: "a.b.c" gives a, b and c, and a key without a dot gives just itself.
  for (size_t dot; (dot = key.find('.')) != std::string_view::npos; key.remove_prefix(dot + 1))
    parts.push_back(key.substr(0, dot));
  parts.push_back(key);
  return parts;
}

uint64_t Sum(const TStatsReport& report, std::initializer_list<TStat> stats) {
  uint64_t sum = 0;
  for (TStat stat : stats)
    sum += report.Count(stat);
  return sum;
}

} // namespace

bool QueryStats(TWindowHandle instance, TStatsReport& report) {
  std::string reply;
  // False when the instance does not answer within 3 seconds or when its reply does not parse.
  return QueryWindow(instance, kStatsQuery, reply, kQueryTimeout) && ParseStatsReply(reply, report);
}

std::string UtcTime(int64_t seconds, char sep) {
  using namespace std::chrono;
  const sys_seconds when{std::chrono::seconds(seconds)};
  // floor rounds toward the earlier day, so the time of day stays within 0..86399 even before
  // 1970. For example, 86461 with ' ' as sep gives "1970-01-02 00:01:01".
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const int64_t inDay = (when - day).count();
  return std::to_string(static_cast<int>(date.year())) + "-" +
         TwoDigits(static_cast<unsigned>(date.month())) + "-" +
         TwoDigits(static_cast<unsigned>(date.day())) + sep + TwoDigits(inDay / 3600) + ":" +
         TwoDigits(inDay / 60 % 60) + ":" + TwoDigits(inDay % 60);
}

std::string StatsText(const TStatsReport& report) {
  size_t width = 0;
  for (const TStatName& name : kStatNames)
    width = std::max(width, std::string_view(name.Label).size());
  // The label column is two characters wider than the longest label, and the counts are
  // right-aligned in 10 columns after it.
  width += 2;
  std::ostringstream text;
  text << std::left << std::setw(static_cast<int>(width)) << "started"
       << UtcTime(report.Started, ' ') << " UTC\n"
       << std::setw(static_cast<int>(width)) << "uptime" << Uptime(report.Uptime) << "\n";
  std::string_view group;
  for (size_t i = 0; i < kStatCount; ++i) {
    // A blank line between groups (the key's first part).
    std::string_view first = SplitKey(kStatNames[i].Key).front();
    // group starts empty, so a blank line also separates the first group from the uptime line.
    if (first != group)
      text << "\n";
    group = first;
    text << std::left << std::setw(static_cast<int>(width)) << kStatNames[i].Label << std::right
         << std::setw(10) << report.Counts[i] << "\n";
  }
  text << "\nmost requested hosts";
  if (report.Hosts.empty())
    text << ": none yet";
  text << "\n";
  for (const auto& [name, count] : report.Hosts)
    text << std::right << std::setw(10) << count << "  " << name << "\n";
  return text.str();
}

std::string StatsJson(const TStatsReport& report) {
  std::string json = "{\"started\":" + JsonString(UtcTime(report.Started, 'T') + "Z") +
                     ",\"started_epoch\":" + std::to_string(report.Started) +
                     ",\"uptime_seconds\":" + std::to_string(report.Uptime);
  // The keys' dotted paths become nested objects; keys of one object are
  // listed together.
  std::vector<std::string_view> open;
  // A key's objects are closed as soon as a key with other parents follows. Keys that share a
  // parent must therefore be adjacent in kStatNames, or that object would appear twice.
  for (size_t i = 0; i < kStatCount; ++i) {
    std::vector<std::string_view> path = SplitKey(kStatNames[i].Key);
    size_t common = 0;
    // common counts the open objects that match this key's parents. The key's last part is never
    // an object, hence common + 1 < path.size().
    while (common < open.size() && common + 1 < path.size() && open[common] == path[common])
      ++common;
    bool first = false;
    for (; open.size() > common; open.pop_back())
      json += "}";
    for (size_t k = common; k + 1 < path.size(); ++k) {
      json += "," + JsonString(path[k]) + ":{";
      open.push_back(path[k]);
      first = true;
    }
    // first is true right after a "{", where no comma belongs. For example, tls.completed,
    // tls.resumed and lost.deadline give
    // "tls":{"completed":..,"resumed":..},"lost":{"deadline":..}.
    json += (first ? "" : ",") + JsonString(path.back()) + ":" + std::to_string(report.Counts[i]);
  }
  for (; !open.empty(); open.pop_back())
    json += "}";
  json += ",\"hosts\":[";
  for (size_t i = 0; i < report.Hosts.size(); ++i)
    json += (i ? "," : "") + std::string("{\"name\":") + JsonString(report.Hosts[i].first) +
            ",\"count\":" + std::to_string(report.Hosts[i].second) + "}";
  return json + "]}\n";
}

std::string StatsStatusLines(const TStatsReport& report) {
  std::ostringstream text;
  // Sums every TLS outcome that counts as a failure, including the certificate rejections.
  const uint64_t failed =
      Sum(report, {TStat::TlsCertificateRejected, TStat::TlsOtherAlert, TStat::TlsNotTls,
                   TStat::TlsDeadline, TStat::TlsClosed, TStat::TlsOtherError});
  const uint64_t lost = Sum(
      report, {TStat::LostDeadline, TStat::LostEvicted, TStat::LostClosed, TStat::LostTooLarge});
  text << "since " << UtcTime(report.Started, ' ') << " UTC: banners "
       << Sum(report, {TStat::BannersHttp, TStat::BannersHttps}) << " (HTTP "
       << report.Count(TStat::BannersHttp) << ", HTTPS " << report.Count(TStat::BannersHttps)
       << "), connections without a request " << lost << ", TLS handshakes "
       << Sum(report, {TStat::TlsCompleted, TStat::TlsResumed}) << ", failed " << failed << "\n";
  // The advice line appears only once the certificate has been rejected at least once, and "time"
  // is singular for exactly one.
  if (const uint64_t rejected = report.Count(TStat::TlsCertificateRejected))
    text << "browsers rejected the certificate " << rejected << (rejected == 1 ? " time" : " times")
         << " (unknown CA or bad certificate): run kelvimoran-ctl ca install to trust the local "
            "CA\n";
  return text.str();
}
