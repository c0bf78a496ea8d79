#include "shared_limiter.hpp"

#include <charconv>
#include <cmath>

namespace gateway {

// State per bucket, a string of two little-endian doubles (struct.pack '<dd'): the tokens left,
// and when (Redis's microseconds) they were counted. Binary, because formatting doubles as text
// took most of the script's time. Anything else under the key (not ours, an older layout, counts
// that are not finite) is taken for no bucket and replaced. A clock that went back (a fail-over
// to a host behind) refills nothing until it passes "at" again but is not held against the app:
// "at" follows it down.
const std::string_view kBucketScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local rate = tonumber(ARGV[1])
local burst = tonumber(ARGV[2])
local tokens, at
local state = redis.pcall('GET', KEYS[1])
if type(state) == 'string' and #state == 16 then
  tokens, at = struct.unpack('<dd', state)
  if not (math.abs(tokens) < math.huge and math.abs(at) < math.huge) then tokens = nil end
end
if tokens == nil then
  tokens, at = burst, now
elseif now > at then
  tokens = tokens + (now - at) / 1000000 * rate
  at = now
else
  at = now
end
tokens = math.min(burst, tokens)
local allowed = 0
if tokens >= 1 then
  tokens = tokens - 1
  allowed = 1
end
redis.call('SET', KEYS[1], struct.pack('<dd', tokens, at), 'PX', ARGV[3])
return allowed
)lua";

namespace {

constexpr std::string_view kKeyPrefix = "gateway:bucket:";

std::string NumberText(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string BucketKey(std::string_view app) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key(kKeyPrefix);
  key.reserve(key.size() + app.size());
  for (const char c : app) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7f && b != '%') {
      key.push_back(c);
    } else {
      key.push_back('%');
      key.push_back(kHex[b >> 4]);
      key.push_back(kHex[b & 15]);
    }
  }
  return key;
}

int64_t BucketTTLMillis(double rate, int64_t burst) {
  const double full_in = std::ceil(static_cast<double>(burst) / rate * 1000);
  const double most = std::chrono::duration<double, std::milli>(idleFor).count();
  if (!(full_in < most)) return static_cast<int64_t>(most);  // NaN included
  return std::max<int64_t>(1, static_cast<int64_t>(full_in));
}

SharedLimiter::SharedLimiter(RedisTarget target, double rate, int64_t burst,
                             std::chrono::steady_clock::duration budget,
                             std::shared_ptr<limiter> local,
                             std::shared_ptr<tessivo::log::Logger> logger)
    : rate_(rate),
      options_([&] {
        auto o = std::make_shared<RedisLinkOptions>();
        o->target = std::move(target);
        o->script = std::string(kBucketScript);
        o->budget = budget;
        return o;
      }()),
      args_{NumberText(rate), std::to_string(burst), std::to_string(BucketTTLMillis(rate, burst))},
      local_(std::move(local)),
      logger_(std::move(logger)),
      trouble_(std::make_shared<TroubleLog>(
          logger_, kTroubleEvery, TroubleLog::Clock::now,
          TroubleWords{"limiter redis failing", "limiter redis still failing",
                       "limiter redis answering again", "local"})) {}

SharedLimiter::~SharedLimiter() = default;

SharedLimiter::Loop& SharedLimiter::BindLoop(boost::asio::io_context& loop, size_t index) {
  if (loops_.size() <= index) loops_.resize(index + 1);
  auto per = std::make_unique<Loop>();
  RedisLink::Events events;
  // A connection ready has answered nothing yet: only answers to requests end a failing run.
  events.ready = [logger = logger_, index] {
    logger->Debug("limiter redis connected", {{"loop", index}});
  };
  per->link = std::make_unique<RedisLink>(loop.get_executor(), options_, std::move(events));
  per->link->Start();
  loops_[index] = std::move(per);
  return *loops_[index];
}

boost::asio::awaitable<bool> SharedLimiter::Allow(Loop& per, std::string_view app) {
  // As the local bucket does: an infinite rate lets everything through, and Redis is not asked.
  if (std::isinf(rate_)) co_return true;
  const std::string key = BucketKey(app);
  auto answer = co_await per.link->Eval(key, args_);
  if (answer) {
    trouble_->Answered();
    co_return *answer == 1;
  }
  per.fallbacks.store(per.fallbacks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!answer.error().SameAs(ErrRedisConnecting)) trouble_->Failed(answer.error());
  co_return local_->allow(app);
}

uint64_t SharedLimiter::Fallbacks() const {
  uint64_t n = 0;
  for (const auto& per : loops_) {
    if (per) n += per->fallbacks.load(std::memory_order_relaxed);
  }
  return n;
}

}  // namespace gateway
