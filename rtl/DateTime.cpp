// Date-time values: the local clock and encoding from calendar parts.
#include "rtl/DateTime.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace {

// Days from 1899-12-30 to the given civil date (proleptic Gregorian).
long long DaysFromEpoch(int year, int month, int day) {
  // Days since 1970-01-01 after Howard Hinnant's civil-date algorithm.
  const int y = year - (month <= 2 ? 1 : 0);
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = static_cast<unsigned>(month > 2 ? month - 3 : month + 9);
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long unixDays = era * 146097 + static_cast<long long>(doe) - 719468;
  return unixDays + 25569; // 1899-12-30 .. 1970-01-01
}

// std::localtime shares one result buffer inside the C library.
std::mutex LocalTimeLock;

} // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  const double msOfDay = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond;
  return static_cast<double>(DaysFromEpoch(year, month, day)) + msOfDay / 86400000.0;
}

TDateTime Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t wholeSeconds = system_clock::to_time_t(now);
  const int ms =
      static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  {
    std::lock_guard<std::mutex> g(LocalTimeLock);
    if (const std::tm* t = std::localtime(&wholeSeconds))
      local = *t;
  }
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, ms < 0 ? ms + 1000 : ms);
}
