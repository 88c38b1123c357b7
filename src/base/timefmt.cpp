#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace qm::base {

namespace {

enum class Frac { Millis, Nano, None };

// Seconds since the epoch of a broken-down time read as UTC (days from the civil date, Howard Hinnant's way).
int64_t CivilSeconds(const struct tm& t) {
  int64_t y = t.tm_year + 1900, m = t.tm_mon + 1, d = t.tm_mday;
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

std::string Format(SysTime t, Frac frac) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm lt{};
  localtime_r(&tt, &lt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                                lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (frac == Frac::Millis) {
    out += fmt::format(".{:03}", rem / 1'000'000);
  } else if (frac == Frac::Nano && rem != 0) {
    std::string digits = fmt::format("{:09}", rem);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // The zone offset as the local clock shows it against UTC (tm_gmtoff is not available everywhere).
  int64_t off = CivilSeconds(lt) - static_cast<int64_t>(tt);
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string RFC3339Millis(SysTime t) { return Format(t, Frac::Millis); }
std::string RFC3339Nano(SysTime t) { return Format(t, Frac::Nano); }
std::string RFC3339Seconds(SysTime t) { return Format(t, Frac::None); }

std::string UTCStamp(SysTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(ms / 1000);
  struct tm ut{};
  gmtime_r(&tt, &ut);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", ut.tm_year + 1900, ut.tm_mon + 1, ut.tm_mday,
                     ut.tm_hour, ut.tm_min, ut.tm_sec, ms % 1000);
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qm::base
