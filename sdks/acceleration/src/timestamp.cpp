/*
 * Converts between RFC 3339 text and a time kept as UTC seconds, nanoseconds and the zone offset
 * it was written with. Parse checks the fixed-width date and time first, then an optional
 * fraction, then the zone, and needs the text to end there. Format goes the other way and adds the
 * offset back, so a parsed time is printed in its own zone again.
 */
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "acceleration/json.hpp"

namespace acceleration {
namespace {

using namespace std::chrono;

// The decimal number in s[pos, pos + n), or -1 unless it is all digits within [lo, hi].
int Number(std::string_view s, std::size_t pos, std::size_t n, int lo, int hi) {
  // Precondition: s holds at least pos + n characters, which Parse ensures by checking sizes
  // before it calls.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v < lo || v > hi ? -1 : v;
}

}  // namespace

tessivo::Result<Timestamp> Timestamp::Parse(std::string_view text) {
  auto bad = [&] {
    std::string message = "cannot parse \"";
    message.append(text).append("\" as an RFC 3339 time");
    return tessivo::Fail(std::move(message));
  };
  std::string_view s = text;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  const int y = Number(s, 0, 4, 0, 9999);
  const int mo = Number(s, 5, 2, 1, 12);
  if (y < 0 || mo < 0) return bad();
  // Needs a valid year and month, hence the return above; it makes February 29 days long in 2024
  // and 28 in 2026.
  const auto month_end =
      year_month_day_last{year{y} / month{static_cast<unsigned>(mo)} / last}.day();
  const int d = Number(s, 8, 2, 1, static_cast<int>(static_cast<unsigned>(month_end)));
  const int h = Number(s, 11, 2, 0, 23);
  const int mi = Number(s, 14, 2, 0, 59);
  const int se = Number(s, 17, 2, 0, 59);
  if (d < 0 || h < 0 || mi < 0 || se < 0) return bad();
  s.remove_prefix(19);

  std::int32_t nanos = 0;
  // A dot without a digit after it is left in place and fails the zone check below.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    std::size_t n = 1;
    std::int32_t scale = 100'000'000;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      nanos += (s[n] - '0') * scale;  // digits past the ninth have scale 0
      scale /= 10;
      ++n;
    }
    s.remove_prefix(n);
  }

  minutes offset{0};
  if (s != "Z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return bad();
    const int oh = Number(s, 1, 2, 0, 23);
    const int om = Number(s, 4, 2, 0, 59);
    if (oh < 0 || om < 0) return bad();
    offset = hours{oh} + minutes{om};
    if (s[0] == '-') offset = -offset;
  }

  const sys_days date{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  Timestamp t;
  // Local time minus the offset gives UTC: 03:04:06+01:00 is stored as 02:04:06.
  t.seconds = date + hours{h} + minutes{mi} + std::chrono::seconds{se} - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

tessivo::Result<std::string> Timestamp::Format() const {
  const auto local = this->seconds + offset;
  // floor rounds towards the past, so a time before 1970 also gets the right day and a clock
  // reading that is not negative.
  const auto date = floor<days>(local);
  const year_month_day ymd{date};
  const hh_mm_ss<std::chrono::seconds> clock{local - date};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return tessivo::Fail("Timestamp.Format: year outside of range [0,9999]");
  if (nanos < 0 || nanos > 999'999'999) return tessivo::Fail("Timestamp.Format: bad nanoseconds");

  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    // nanos is not zero here, so the loop stops at a digit before it reaches the dot: 500000000
    // gives ".500000000" and then ".5".
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (offset == minutes{0}) {
    out += 'Z';
  } else {
    // The sign is printed apart, so the division works on the magnitude: -90 minutes gives
    // "-01:30".
    const auto m = offset.count() < 0 ? -offset.count() : offset.count();
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset.count() < 0 ? '-' : '+',
                      static_cast<int>(m / 60), static_cast<int>(m % 60));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace acceleration
