// The banner responder's statistics as they travel to kelvimoran-ctl: the
// query number, the counters and their keys, and the reply, one line per
// value ("<key> <value>", then "host <count> <name>" per host, most requested
// first). Header only, like InstanceProtocol.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// The query by which kelvimoran-ctl asks the running instance for them.
inline constexpr uint32_t kStatsQuery = 1776;

/// The counters, since the responder started.
enum class TStat : uint8_t {
  BannersHttp,
  BannersHttps,
  RequestsGet,
  RequestsHead,
  RequestsPost,
  RequestsOther,
  LostDeadline,
  LostEvicted,
  LostClosed,
  LostTooLarge,
  TlsCompleted,
  TlsResumed,
  TlsCertificateRejected,
  TlsOtherAlert,
  TlsNotTls,
  TlsDeadline,
  TlsClosed,
  TlsOtherError,
};
inline constexpr size_t kStatCount = static_cast<size_t>(TStat::TlsOtherError) + 1;

/// The key of each counter in the reply and, split at its dots, its place in
/// kelvimoran-ctl's JSON; the label in its plain text.
struct TStatName {
  const char* Key;
  const char* Label;
};
inline constexpr TStatName kStatNames[kStatCount] = {
    {"banners.http", "banners over HTTP"},
    {"banners.https", "banners over HTTPS"},
    {"requests.GET", "requests GET"},
    {"requests.HEAD", "requests HEAD"},
    {"requests.POST", "requests POST"},
    {"requests.other", "requests, other methods"},
    {"unanswered.deadline", "no request: deadline passed"},
    {"unanswered.evicted", "no request: evicted at the bound"},
    {"unanswered.closed", "no request: client closed or reset"},
    {"unanswered.too_large", "no request: request too large"},
    {"tls.completed", "TLS handshakes completed"},
    {"tls.resumed", "TLS handshakes resumed"},
    {"tls.failed.certificate_rejected", "TLS failed: certificate rejected"},
    {"tls.failed.other_alert", "TLS failed: other alert"},
    {"tls.failed.not_tls", "TLS failed: not TLS"},
    {"tls.failed.deadline", "TLS failed: deadline passed"},
    {"tls.failed.closed", "TLS failed: client closed or reset"},
    {"tls.failed.other_error", "TLS failed: other error"},
};

/// The reply's keys besides the counters.
inline constexpr const char* kStatsStartedKey = "started"; // seconds since 1970, UTC
inline constexpr const char* kStatsUptimeKey = "uptime";   // seconds
inline constexpr const char* kStatsHostKey = "host";

/// How many host names the reply lists.
inline constexpr size_t kStatsTopHosts = 20;

/// A reply, read back.
struct TStatsReport {
  int64_t Started = 0;
  int64_t Uptime = 0;
  uint64_t Counts[kStatCount] = {};
  std::vector<std::pair<std::string, uint64_t>> Hosts;

  uint64_t Count(TStat stat) const { return Counts[static_cast<size_t>(stat)]; }
};

/// The reply's text for report.
inline std::string FormatStatsReply(const TStatsReport& report) {
  std::string text = std::string(kStatsStartedKey) + " " + std::to_string(report.Started) + "\n" +
                     kStatsUptimeKey + " " + std::to_string(report.Uptime) + "\n";
  for (size_t i = 0; i < kStatCount; ++i)
    text += std::string(kStatNames[i].Key) + " " + std::to_string(report.Counts[i]) + "\n";
  for (const auto& [name, count] : report.Hosts)
    text += std::string(kStatsHostKey) + " " + std::to_string(count) + " " + name + "\n";
  return text;
}

/// Reads a reply; false when a line is malformed. Unknown keys are skipped,
/// so that an older tool reads a newer instance's reply.
inline bool ParseStatsReply(const std::string& text, TStatsReport& report) {
  report = TStatsReport{};
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      return false;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    if (space == std::string::npos)
      return false;
    std::string key = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    std::string name;
    if (key == kStatsHostKey) {
      size_t second = rest.find(' ');
      if (second == std::string::npos)
        return false;
      name = rest.substr(second + 1);
      rest.resize(second);
    }
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos ||
        rest.size() > 19)
      return false;
    const auto value = static_cast<int64_t>(std::stoll(rest));
    if (key == kStatsHostKey)
      report.Hosts.emplace_back(std::move(name), static_cast<uint64_t>(value));
    else if (key == kStatsStartedKey)
      report.Started = value;
    else if (key == kStatsUptimeKey)
      report.Uptime = value;
    for (size_t i = 0; i < kStatCount; ++i)
      if (key == kStatNames[i].Key)
        report.Counts[i] = static_cast<uint64_t>(value);
  }
  return true;
}
