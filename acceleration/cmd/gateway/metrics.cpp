/*
 * Turns the gateway's counts into one Prometheus text page. On the request path a loop adds to its
 * own LoopShard; on a scrape, Render sums the shards into local totals and hands them to an
 * Exposition, which appends lines to a single string. AppRegistry ties the two sides together: the
 * slot it gives an app indexes both its name list and the count array in the shards. The shards
 * must all exist before the loops serve, since the vector holding them has no lock.
 */
#include "metrics.hpp"

#include <charconv>
#include <cmath>

#include "tessivo/encoding.hpp"

namespace gateway {

// ---------------------------------------------------------------------------------------------
// Exposition

std::string Exposition::EscapeLabel(std::string_view value) {
  // The reserved size fits text that needs no escaping; escapes make the string grow, as when a"b
  // (3 bytes) becomes a\"b (4 bytes).
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const char c = value[0];
    const size_t n = tessivo::UTF8SequenceLength(value);
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (n == 0) {
      // The format is UTF-8, and Prometheus rejects a whole scrape for one bad byte: a byte
      // that is not part of a well-formed sequence becomes U+FFFD.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(value.substr(0, n));
    }
    // A malformed byte has length 0, so one byte is dropped by hand; without that the loop would
    // never end. The bytes after it are judged afresh, so one bad byte does not cost the rest of
    // the label.
    value.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string Exposition::FormatValue(double value) {
  // Handled before to_chars, which would write nan and inf rather than the spellings used here.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals in the range where they read well (as Go's strconv writes them: 0.0005,
  // not 5e-04), the exponent form outside it.
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e21);
  // With no precision given, to_chars writes the fewest digits that read back as the same double:
  // 0.25 stays 0.25, and 0.00005 becomes 5e-05. Keeping fixed form below 1e21 also bounds the
  // length to 21 digits before the point, so 64 bytes are enough; 1e300 in fixed form would need
  // 301.
  const auto r = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                       : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Call it once per family, before that family's samples. The name and type are written as given,
// so the caller must pass valid ones.
void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  // HELP text escapes backslash and line feed (not the double quote).
  out_.append("# HELP ").append(name).push_back(' ');
  for (const char c : help) {
    if (c == '\\') {
      out_.append("\\\\");
    } else if (c == '\n') {
      out_.append("\\n");
    } else {
      out_.push_back(c);
    }
  }
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

// Without labels the braces are left out. Label names go out unescaped, and Labels holds views, so
// the strings behind them must live until the call returns.
void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  out_.append(name);
  if (!labels.empty()) {
    out_.push_back('{');
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_.push_back(',');
      out_.append(labels[i].first).append("=\"").append(EscapeLabel(labels[i].second));
      out_.push_back('"');
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
  out_.append(FormatValue(value)).push_back('\n');
}

// Turns separate counts into running totals: bounds {0.1, 0.5} with counts {2, 1, 4} give le="0.1"
// 2, le="0.5" 3 and le="+Inf" 7.
void Exposition::Histogram(std::string_view name, const std::vector<double>& bounds,
                           const std::vector<uint64_t>& counts, double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // A counts vector shorter than the bounds reads as zeros instead of running past its end.
    cumulative += i < counts.size() ? counts[i] : 0;
    const std::string le = FormatValue(bounds[i]);
    Sample(bucket, {{"le", le}}, static_cast<double>(cumulative));
  }
  if (counts.size() > bounds.size()) cumulative += counts[bounds.size()];
  Sample(bucket, {{"le", "+Inf"}}, static_cast<double>(cumulative));
  Sample(std::string(name) + "_sum", {}, sum);
  // Written from the same running total as the +Inf bucket, so the two agree even when the counts
  // were read while a loop was adding to them.
  Sample(std::string(name) + "_count", {}, static_cast<double>(cumulative));
}

// ---------------------------------------------------------------------------------------------
// Counting

std::string_view OutcomeLabel(Outcome o) {
  // There is no default case, so a compiler that checks enum switches can point out an outcome
  // added without a label. The texts identify time series: changing one starts a new series for
  // whoever scrapes it.
  switch (o) {
    case Outcome::kPassed:
      return "passed";
    case Outcome::kUnauthorized:
      return "unauthorized";
    case Outcome::kLimited:
      return "rate_limited";
    case Outcome::kBadGateway:
      return "bad_gateway";
    case Outcome::kUpgraded:
      return "upgraded";
    case Outcome::kBadRequest:
      return "bad_request";
    case Outcome::kClientGone:
      return "client_gone";
    case Outcome::kCount:
      break;
  }
  return "unknown";
}

size_t AppRegistry::Slot(std::string_view app) {
  std::lock_guard lock(mu_);
  // Looked up before the cap is tested, so an app that already has a slot keeps it once the
  // registry is full.
  if (auto it = slots_.find(std::string(app)); it != slots_.end()) return it->second;
  // Slots are never given back, so an app turned away here stays in "other" for good and its count
  // is not split between two series.
  if (names_.size() >= cap_) return cap_;
  names_.emplace_back(app);
  slots_.emplace(std::string(app), names_.size() - 1);
  // Set after both containers are updated. The release store pairs with the acquire load in Full,
  // so a loop that sees true also sees the finished map and may call Find without the lock.
  if (names_.size() == cap_) full_.store(true, std::memory_order_release);
  return names_.size() - 1;
}

// Call it only after Full has returned true on the calling thread; before that, Slot on another
// loop may be changing the map.
size_t AppRegistry::Find(std::string_view app) const {
  const auto it = slots_.find(std::string(app));
  return it == slots_.end() ? cap_ : it->second;
}

// Returns a copy, so the lock is held for the copying alone and not while the scrape formats its
// text.
std::vector<std::string> AppRegistry::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

// Keeps a reference to the registry, which must outlive the shard; Metrics declares its registry
// before its shards, so it is destroyed after them. The extra array element, at index Cap, is the
// "other" slot.
LoopShard::LoopShard(AppRegistry& apps)
    : apps_(apps), app_counts_(new std::atomic<uint64_t>[apps.Cap() + 1]) {
  for (size_t i = 0; i <= apps.Cap(); ++i) app_counts_[i].store(0, std::memory_order_relaxed);
}

void LoopShard::CountApp(std::string_view app) {
  size_t slot;
  if (auto it = known_.find(app); it != known_.end()) {
    slot = it->second;
  } else {
    // Full may still read false while another loop takes the last slot; Slot checks again under
    // its lock and then returns the cap.
    slot = apps_.Full() ? apps_.Find(app) : apps_.Slot(app);
    // Only named apps are remembered: the loop's map stays within the cap.
    if (slot < apps_.Cap()) known_.emplace(std::string(app), slot);
  }
  Add(app_counts_[slot], uint64_t{1});
}

// Bounds are inclusive upper limits: 3 ms passes 0.0005, 0.001 and 0.0025 and stops at 0.005,
// index 3. Exactly 5 ms lands there too, and anything above 10 s goes to index 14, the one past
// the last bound.
void LoopShard::Observe(Hist& h, std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kTimeBuckets.size() && seconds > kTimeBuckets[i]) ++i;
  Add(h.counts[i], uint64_t{1});
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A negative duration adds nothing; cast to unsigned as it is, it would wreck the sum.
  Add(h.sum_ns, static_cast<uint64_t>(std::max<int64_t>(0, ns)));
}

// Growing the vector moves the pointers, not the shards, but it would still race with a loop
// calling Shard. A second call for the same index keeps the existing shard and its counts.
void Metrics::AddLoop(size_t index) {
  if (shards_.size() <= index) shards_.resize(index + 1);
  if (!shards_[index]) shards_[index] = std::make_unique<LoopShard>(apps_);
}

namespace {

// Relaxed order gives a whole value for each counter but no common moment across them, so one
// scrape may show a request in one family and not yet in another.
uint64_t Read(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

}  // namespace

std::string Metrics::Render() const {
  std::vector<const LoopShard*> shards;
  for (const auto& s : shards_) {
    // An index that was skipped by AddLoop holds null and is left out here, so the sums below need
    // no check.
    if (s) shards.push_back(s.get());
  }
  Exposition out;

  out.Family("gateway_requests_total", "counter",
             "Requests handled by the proxy, by how they ended.");
  // Relies on kCount staying the last enumerator. Outcomes that have not happened are still
  // written, as 0.
  for (size_t o = 0; o < static_cast<size_t>(Outcome::kCount); ++o) {
    uint64_t n = 0;
    for (const auto* s : shards) n += Read(s->outcomes_[o]);
    out.Sample("gateway_requests_total", {{"outcome", OutcomeLabel(static_cast<Outcome>(o))}},
               static_cast<double>(n));
  }

  // Names first: a slot read after its name has been counted in no shard yet, at worst.
  const std::vector<std::string> names = apps_.Names();
  out.Family("gateway_app_requests_total", "counter",
             "Requests with a verified key, by app, for the first " + std::to_string(apps_.Cap()) +
                 " apps seen.");
  // The slot must be at most Cap, the last index of a shard's array.
  auto app_count = [&](size_t slot) {
    uint64_t n = 0;
    for (const auto* s : shards) n += Read(s->app_counts_[slot]);
    return static_cast<double>(n);
  };
  for (size_t i = 0; i < names.size(); ++i) {
    out.Sample("gateway_app_requests_total", {{"app", names[i]}}, app_count(i));
  }
  // The overflow is a series of its own rather than an app label value, so that no app id can
  // be taken for it.
  out.Family("gateway_app_requests_other_total", "counter",
             "Requests with a verified key of apps beyond the first " +
                 std::to_string(apps_.Cap()) + " seen.");
  out.Sample("gateway_app_requests_other_total", {}, app_count(apps_.Cap()));

  // The member pointer picks which histogram to sum, so both share this code. Nanoseconds are
  // added as integers and divided once at the end: 1500000000 becomes 1.5 seconds.
  auto histogram = [&](std::string_view name, std::string_view help,
                       LoopShard::Hist LoopShard::*which) {
    std::vector<uint64_t> counts(kTimeBuckets.size() + 1, 0);
    uint64_t sum_ns = 0;
    for (const auto* s : shards) {
      const LoopShard::Hist& h = s->*which;
      for (size_t i = 0; i < counts.size(); ++i) counts[i] += Read(h.counts[i]);
      sum_ns += Read(h.sum_ns);
    }
    out.Family(name, "histogram", help);
    out.Histogram(name, std::vector<double>(kTimeBuckets.begin(), kTimeBuckets.end()), counts,
                  static_cast<double>(sum_ns) / 1e9);
  };
  histogram("gateway_upstream_response_seconds",
            "Time from the request head sent to the router to the head of its answer read.",
            &LoopShard::upstream_);
  histogram("gateway_request_duration_seconds",
            "Time from a request's head read to its answer written (for an upgrade: to the "
            "tunnel opening).",
            &LoopShard::request_);

  auto gauge_sum = [&](std::atomic<int64_t> LoopShard::*which) {
    int64_t n = 0;
    for (const auto* s : shards) n += (s->*which).load(std::memory_order_relaxed);
    // Signed values are summed first and a total below zero is shown as 0.
    return static_cast<double>(std::max<int64_t>(0, n));
  };
  out.Family("gateway_requests_in_flight", "gauge",
             "Requests read and not yet answered (a tunnel no longer counts).");
  out.Sample("gateway_requests_in_flight", {}, gauge_sum(&LoopShard::in_flight_));
  out.Family("gateway_tunnels_open", "gauge", "Upgraded connections being tunnelled now.");
  out.Sample("gateway_tunnels_open", {}, gauge_sum(&LoopShard::tunnels_));

  // An unset reader is skipped, since calling an empty std::function throws; its family is then
  // absent from the page rather than 0.
  if (limiter_buckets) {
    out.Family("gateway_limiter_buckets", "gauge",
               "Apps with a rate-limit bucket held (dropped after an hour unused).");
    out.Sample("gateway_limiter_buckets", {}, static_cast<double>(limiter_buckets()));
  }
  if (limiter_redis_fallbacks) {
    out.Family("gateway_limiter_redis_fallbacks_total", "counter",
               "Requests that the shared limiter's Redis did not decide in time (down, slow or "
               "still connecting), decided by this gateway's own bucket instead.");
    out.Sample("gateway_limiter_redis_fallbacks_total", {},
               static_cast<double>(limiter_redis_fallbacks()));
  }
  if (store_stats) {
    // Read once, so the five values below come from the same call.
    const StoreStats st = store_stats();
    out.Family("gateway_keystore_pool_max_connections", "gauge",
               "Connections the key store may open at once.");
    out.Sample("gateway_keystore_pool_max_connections", {}, static_cast<double>(st.max));
    out.Family("gateway_keystore_pool_open_connections", "gauge",
               "Key-store connections open now, idle or in use.");
    out.Sample("gateway_keystore_pool_open_connections", {}, static_cast<double>(st.open));
    out.Family("gateway_keystore_pool_in_use_connections", "gauge",
               "Key-store connections in use now (a pipelined one counts while open).");
    out.Sample("gateway_keystore_pool_in_use_connections", {}, static_cast<double>(st.in_use));
    out.Family("gateway_keystore_pool_waits_total", "counter",
               "Key-store statements that had to wait for a connection to come free.");
    out.Sample("gateway_keystore_pool_waits_total", {}, static_cast<double>(st.waits));
    out.Family("gateway_keystore_pool_failures_total", "counter",
               "Key-store statements that failed (no connection, broken, deadline passed).");
    out.Sample("gateway_keystore_pool_failures_total", {}, static_cast<double>(st.failures));
  }
  return out.Take();
}

}  // namespace gateway
