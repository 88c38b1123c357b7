// File names found in the log folder (the rotated logs' "app-<UTC time>.log" names among anything else a
// user or another program left there), as the rotating writer reads them when it opens the log. The input
// is a list of names separated by "/". Properties: only names of the rotated form (with a date that exists
// and a time the clock can hold) are ever removed; of
// those, at most MaxBackups stay, and the ones kept are the newest by the time in their names; the log
// itself is written.
#include <algorithm>
#include <ctime>
#include <set>

#include "base/osfile.h"
#include "logging/rotate.h"
#include "support/support.h"

using namespace qm;

namespace {

constexpr int kBackups = 2;

// "app-dddd-dd-ddTdd-dd-dd.ddd.log" with a date and time that exist and that the clock can hold (the writer
// never makes another).
bool RotatedForm(std::string_view name) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (!name.starts_with("app-") || !name.ends_with(".log") || name.size() != 4 + shape.size() + 4) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = name[4 + i];
    if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(std::string(name.substr(4 + at, len))); };
  if (num(5, 2) < 1 || num(5, 2) > 12 || num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 59) return false;
  struct tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  time_t secs = ::timegm(&t);
  // timegm rolls a day past the month's end into the next month: such a date does not exist.
  struct tm back{};
  ::gmtime_r(&secs, &back);
  if (back.tm_mday != num(8, 2) || back.tm_mon != num(5, 2) - 1) return false;
  // Within about 1678..2262, the range of a nanosecond clock, with a day to spare at each end.
  return secs > -9223372036LL + 86400 && secs < 9223372036LL - 86400;
}

// A date that exists, from 1970 to 2199, so that no field is normalised into another.
bool RealRecentDate(const std::string& name) {
  auto num = [&](size_t at, size_t len) { return std::stoi(name.substr(4 + at, len)); };
  return num(0, 4) >= 1970 && num(0, 4) < 2200 && num(5, 2) >= 1 && num(5, 2) <= 12 && num(8, 2) >= 1 &&
         num(8, 2) <= 28 && num(11, 2) < 24 && num(14, 2) < 60 && num(17, 2) < 60;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& dir = fuzz::PrivateDir::Get();
  dir.Fresh();
  std::set<std::string> made;
  for (auto& name : fuzz::SplitOn(std::string_view(reinterpret_cast<const char*>(data), size), "/")) {
    if (name.empty() || name == "." || name == ".." || name == "app.log" || name.size() > 200 ||
        name.find('\0') != std::string::npos || made.size() >= 16) {
      continue;
    }
    if (base::WriteFileAtomic(dir.Path() + "/" + name, "x", 0600)) made.insert(name);
  }

  {
    logging::RotatingWriter w(dir.Path() + "/app.log",
                              logging::RotateOptions{.MaxSize = 1 << 20, .MaxBackups = kBackups,
                                                     .MaxAge = std::chrono::hours(24 * 365 * 100)});
    fuzz::Check(w.Write("line\n").has_value(), "the log is written");
  }

  auto left = dir.Names();
  std::set<std::string> kept(left.begin(), left.end());
  fuzz::Check(kept.count("app.log") == 1, "the log exists");
  std::vector<std::string> rotated;
  for (auto& name : made) {
    if (!RotatedForm(name)) {
      fuzz::Check(kept.count(name) == 1, "a name not of the rotated form is never removed", name);
    } else {
      rotated.push_back(name);
    }
  }
  size_t stay = 0;
  for (auto& name : rotated) stay += kept.count(name);
  fuzz::Check(stay <= kBackups, "at most MaxBackups rotated logs stay");
  // With real dates within the age limit, the fixed-width stamps sort as their times do: the newest stay.
  if (!rotated.empty() && std::all_of(rotated.begin(), rotated.end(), RealRecentDate)) {
    std::sort(rotated.begin(), rotated.end(), std::greater<>());
    for (size_t i = 0; i < rotated.size(); ++i) {
      fuzz::Check(kept.count(rotated[i]) == (i < kBackups ? 1u : 0u), "the newest rotated logs are the ones kept",
                  rotated[i]);
    }
  }
  return 0;
}
