// What the gateway counts for an operator to scrape (GATEWAY_METRICS_ADDR), and the Prometheus
// text exposition format it is written in.
//
// Counting costs the request path no lock shared across loops: each event loop has its own shard
// (counters, gauges, histograms), which only that loop writes, with relaxed atomic loads and
// stores (no read-modify-write instruction, no lock prefix); a scrape reads every shard and sums.
// The requests of each app are counted the same way, in a per-loop array indexed by the app's
// slot. Slots are handed out by one registry under a mutex, which a loop takes only the first time
// it sees an app (then it keeps the slot in a map of its own) and which the scrape takes to read
// the names; once every slot is taken the registry no longer changes, and a loop looks an app up
// in it without the lock (an app beyond the cap is then "other", not remembered by the loop).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gateway {

// Builds a text in the Prometheus exposition format (version 0.0.4). A value for one caller:
// no I/O, no lock.
class Exposition {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // The HELP and TYPE lines that open a metric family.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line: name{labels} value.
  void Sample(std::string_view name, const Labels& labels, double value);
  // A histogram's bucket lines (cumulative, `bounds` ascending, then "+Inf"), _sum and _count.
  // `counts` holds one count per bound and one past the last bound, not cumulative.
  void Histogram(std::string_view name, const std::vector<double>& bounds,
                 const std::vector<uint64_t>& counts, double sum);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

  // A label value with backslash, double quote and line feed escaped.
  static std::string EscapeLabel(std::string_view value);
  // A sample value: the shortest text that reads back as the same double; +Inf, -Inf, NaN.
  static std::string FormatValue(double value);

 private:
  std::string out_;
};

// Upper bounds, in seconds, of the buckets of both request-time histograms.
inline constexpr std::array<double, 14> kTimeBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// How a request handled by the proxy ended; the "outcome" label.
enum class Outcome : size_t {
  kPassed,        // the router's answer was relayed
  kUnauthorized,  // 401
  kLimited,       // 429
  kBadGateway,    // 502: the router could not be reached or gave no answer
  kUpgraded,      // the router switched protocols: a tunnel
  kBadRequest,    // 400: a request target or body the proxy cannot read
  kClientGone,    // the client went away before the router's answer
  kCount,
};
std::string_view OutcomeLabel(Outcome o);

// The distinct apps whose requests are counted by name: at most `cap`, the first seen; the rest
// share the "other" slot, numbered `cap`. Shared by every loop; each call locks a mutex, so a loop
// calls Slot only for an app it has not seen before.
class AppRegistry {
 public:
  explicit AppRegistry(size_t cap) : cap_(cap) {}

  size_t Cap() const { return cap_; }
  // The app's slot, handed out now if it is new and there is room; `cap` (other) otherwise.
  size_t Slot(std::string_view app);
  // Whether every slot is taken. From then on the names and slots never change, so Find may
  // read them without the lock.
  bool Full() const { return full_.load(std::memory_order_acquire); }
  // Once Full: the app's slot, or `cap` (other). No lock.
  size_t Find(std::string_view app) const;
  // The names, by slot.
  std::vector<std::string> Names() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, size_t> slots_;
  std::atomic<bool> full_{false};
};

// Counters and gauges of one event loop: only that loop writes them (Add, Set), a scrape may read
// them from any thread.
class alignas(64) LoopShard {
 public:
  LoopShard(AppRegistry& apps);

  void Count(Outcome o) { Add(outcomes_[static_cast<size_t>(o)], 1); }
  void CountApp(std::string_view app);
  void ObserveUpstream(std::chrono::steady_clock::duration d) { Observe(upstream_, d); }
  void ObserveRequest(std::chrono::steady_clock::duration d) { Observe(request_, d); }
  void RequestBegins() { Add(in_flight_, 1); }
  void RequestEnds() { Add(in_flight_, -1); }
  void TunnelOpens() { Add(tunnels_, 1); }
  void TunnelCloses() { Add(tunnels_, -1); }

 private:
  friend class Metrics;
  struct Hist {
    std::array<std::atomic<uint64_t>, kTimeBuckets.size() + 1> counts{};
    std::atomic<uint64_t> sum_ns{0};
  };
  // The owner's increment: a load and a store, no read-modify-write.
  template <typename T>
  static void Add(std::atomic<T>& a, std::type_identity_t<T> n) {
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static void Observe(Hist& h, std::chrono::steady_clock::duration d);

  AppRegistry& apps_;
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Outcome::kCount)> outcomes_{};
  std::unique_ptr<std::atomic<uint64_t>[]> app_counts_;  // by slot; the last is other
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  // This loop's apps and their slots, looked up without making a string.
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> known_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> tunnels_{0};
  Hist upstream_, request_;
};

// The key store's connections, read at scrape time.
struct StoreStats {
  uint64_t max = 0;       // the bound on connections open at once
  uint64_t open = 0;      // open now, idle and in use
  uint64_t in_use = 0;    // lent to a statement now, or pipelined (shared by a loop's statements)
  uint64_t waits = 0;     // statements that waited for a connection to come free
  uint64_t failures = 0;  // statements that failed (connection, deadline), not counting no key
};

// Everything the gateway counts: one shard per event loop, the app registry, and what is read
// from elsewhere at scrape time (the limiter, the key store). Shards are added before the loops
// serve (AddLoop, as each loop's handler is made); after that the set is fixed, and Shard and
// Render may be called from any loop.
class Metrics {
 public:
  // Apps counted by name; beyond, "other".
  static constexpr size_t kDefaultAppCap = 1000;

  explicit Metrics(size_t app_cap = kDefaultAppCap) : apps_(app_cap) {}

  // Gives loop `index` its shard. Before the loops serve.
  void AddLoop(size_t index);
  // Loop `index`'s shard, or null when it has none.
  LoopShard* Shard(size_t index) const {
    return index < shards_.size() ? shards_[index].get() : nullptr;
  }

  // Read at scrape time: the limiter's bucket count, the key store's connections.
  std::function<size_t()> limiter_buckets;
  // With buckets shared in Redis: the requests its own buckets decided instead.
  std::function<uint64_t()> limiter_redis_fallbacks;
  std::function<StoreStats()> store_stats;

  // The exposition of every metric, the shards summed. Safe from any thread; does not wait on
  // I/O (it takes the registry's and the readers' locks for a moment).
  std::string Render() const;

 private:
  AppRegistry apps_;
  std::vector<std::unique_ptr<LoopShard>> shards_;
};

}  // namespace gateway
