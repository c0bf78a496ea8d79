// The shared limiter against a real redis-server: the bucket's arithmetic (burst, refill, the
// cap, a clock that went back), its key and its expiry, a flushed script cache, and what happens
// when Redis is down or stops answering. Time is moved through the peer (the bucket's "at" is
// rewritten), never waited for.
#include "shared_limiter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "captured_records.hpp"
#include "config.hpp"
#include "testing/redis.hpp"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using tessivo::test::RedisServer;

// One event loop, run by the test's thread while it waits for an answer.
class SharedLimiterTest : public ::testing::Test {
 protected:
  RedisServer redis;
  boost::asio::io_context io;
  CapturedRecords log;
  std::shared_ptr<limiter> local;
  std::unique_ptr<SharedLimiter> shared;
  SharedLimiter::Loop* loop = nullptr;  // the test's one loop, as the limiter keeps it

  // The budget is generous here: these tests are about the answers, not the time they take.
  void Make(double rate, int64_t burst, std::chrono::nanoseconds budget = 1s) {
    local = std::make_shared<limiter>(rate, burst);
    RedisTarget target{"127.0.0.1", redis.Port()};
    shared = std::make_unique<SharedLimiter>(target, rate, burst, budget, local, log.logger);
    loop = &shared->BindLoop(io, 0);
  }
  ~SharedLimiterTest() override {
    shared.reset();
    io.stop();
  }

  // Runs the loop until `done`, for at most 10 s.
  template <typename F>
  bool RunUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.run_for(5ms);
    }
    return true;
  }
  bool Connected() {
    return RunUntil([&] { return log.Count("limiter redis connected") > 0; });
  }
  bool Allow(std::string_view app) {
    auto f = boost::asio::co_spawn(io, shared->Allow(*loop, app), boost::asio::use_future);
    EXPECT_TRUE(RunUntil([&] { return f.wait_for(0s) == std::future_status::ready; }));
    return f.get();
  }
  std::string Allowed(std::string_view app, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += Allow(app) ? 'T' : 'F';
    return out;
  }
  // Moves the bucket's last count `by` into the past, as if that much time had passed.
  void Rewind(std::string_view app, std::chrono::microseconds by) {
    ASSERT_EQ(redis.Command({"EVAL", R"(
        local tokens, at = struct.unpack('<dd', redis.call('GET', KEYS[1]))
        return redis.call('SET', KEYS[1], struct.pack('<dd', tokens, at - ARGV[1]), 'KEEPTTL'))",
                             "1", BucketKey(app), std::to_string(by.count())}),
              "OK");
  }
  double TokensLeft(std::string_view app) {
    return std::stod(
        redis.Command({"EVAL", "return tostring(struct.unpack('<dd', redis.call('GET', KEYS[1])))",
                       "1", BucketKey(app)}));
  }
};

TEST_F(SharedLimiterTest, ABurstThenRefusalsAndEveryAppHasItsOwnBucket) {
  Make(1e-3, 3);
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Allowed("app-1", 5), "TTTFF");
  EXPECT_EQ(Allowed("app-2", 1), "T");
  EXPECT_LT(TokensLeft("app-1"), 0.01);
  EXPECT_EQ(shared->Fallbacks(), 0u);
  EXPECT_TRUE(local->size() == 0) << "the local buckets are not charged while Redis answers";
}

TEST_F(SharedLimiterTest, RefillsByRedisTimeUpToTheBurst) {
  Make(1, 3);  // a token a second
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Allowed("a", 4), "TTTF");
  Rewind("a", 500ms);
  EXPECT_EQ(Allowed("a", 1), "F");  // half a token: a refusal takes nothing
  Rewind("a", 500ms);
  EXPECT_EQ(Allowed("a", 2), "TF");
  Rewind("a", 1h);  // never more than the burst
  EXPECT_EQ(Allowed("a", 4), "TTTF");
  // A clock that went back refills nothing, and fails nothing.
  Rewind("a", -10s);
  EXPECT_EQ(Allowed("a", 1), "F");
  Rewind("a", 1s);
  EXPECT_EQ(Allowed("a", 2), "TF");
  EXPECT_EQ(shared->Fallbacks(), 0u);
}

TEST_F(SharedLimiterTest, IdleBucketsExpireOnceTheyWouldBeFull) {
  const struct {
    double rate;
    int64_t burst;
    int64_t ttl;
  } cases[] = {
      {1, 3, 3000},       {50, 100, 2000}, {0.3, 1, 3334}, {1e-3, 3, 3000000},
      {1e-3, 4, 3600000}, {1000, 1, 1},    {1e9, 1, 1},    {1e-300, 1, 3600000},
  };
  for (const auto& c : cases) EXPECT_EQ(BucketTTLMillis(c.rate, c.burst), c.ttl) << c.rate;

  Make(1, 3);
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Allowed("a", 3), "TTT");
  const long long ttl = std::stoll(redis.Command({"PTTL", BucketKey("a")}));
  EXPECT_GT(ttl, 2000);
  EXPECT_LE(ttl, 3000);
  // A bucket that expired is a full one.
  redis.Command({"DEL", BucketKey("a")});
  EXPECT_EQ(Allowed("a", 4), "TTTF");
  // So is anything else under the key (another layout, another type): it is replaced.
  redis.Command({"HSET", BucketKey("h"), "t", "0", "at", "0"});
  redis.Command(
      {"SET", BucketKey("s"), std::string("\0\0\0\0\0\0\xf0\xff\0\0\0\0\0\0\0\0", 16)});  // -inf, 0
  EXPECT_EQ(Allowed("h", 4), "TTTF");
  EXPECT_EQ(Allowed("s", 4), "TTTF");
  EXPECT_EQ(shared->Fallbacks(), 0u);
}

TEST_F(SharedLimiterTest, AppIdsAreEscapedIntoOneKeyEach) {
  const struct {
    std::string app, key;
  } cases[] = {
      {"app-7", "gateway:bucket:app-7"},
      {"", "gateway:bucket:"},
      {"a b", "gateway:bucket:a%20b"},
      {"50%", "gateway:bucket:50%25"},
      {"x\r\nFLUSHALL\r\n", "gateway:bucket:x%0D%0AFLUSHALL%0D%0A"},
      {std::string("n\0l", 3), "gateway:bucket:n%00l"},
      {"caf\xc3\xa9", "gateway:bucket:caf%C3%A9"},
      {"{tag}:*", "gateway:bucket:{tag}:*"},
  };
  for (const auto& c : cases) EXPECT_EQ(BucketKey(c.app), c.key) << c.app;

  Make(1e-3, 1);
  ASSERT_TRUE(Connected());
  for (const auto& c : cases) EXPECT_EQ(Allowed(c.app, 2), "TF") << c.key;
  EXPECT_EQ(redis.Command({"DBSIZE"}), std::to_string(std::size(cases)));
  EXPECT_EQ(redis.Command({"EXISTS", "gateway:bucket:x%0D%0AFLUSHALL%0D%0A"}), "1");
}

TEST_F(SharedLimiterTest, AScriptCacheFlushedUnderItIsRefilled) {
  Make(1e-3, 2);
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Allowed("a", 1), "T");
  ASSERT_EQ(redis.Command({"SCRIPT", "FLUSH"}), "OK");
  EXPECT_EQ(Allowed("a", 2), "TF");  // the same bucket, through EVAL
  EXPECT_EQ(shared->Fallbacks(), 0u);
}

// Redis down from the start: the local buckets decide, one warning says so; Redis there again:
// one info record, and the shared bucket decides again.
TEST_F(SharedLimiterTest, WithRedisDownTheLocalBucketsDecideUntilItAnswersAgain) {
  redis.Stop();
  Make(1e-3, 2);
  ASSERT_TRUE(RunUntil([&] {
    Allow("probe");
    return log.Count("limiter redis failing") > 0;
  })) << ::testing::PrintToString(log.lines);
  EXPECT_EQ(Allowed("a", 3), "TTF");  // the local burst of 2
  EXPECT_EQ(log.Count("limiter redis failing"), 1u);
  EXPECT_GE(shared->Fallbacks(), 4u);

  redis.Start();
  ASSERT_TRUE(RunUntil([&] { return log.Count("limiter redis connected") > 0; }));
  EXPECT_EQ(log.Count("limiter redis answering again"), 0u) << "a connection is not an answer yet";
  EXPECT_EQ(Allowed("a", 3), "TTF");  // Redis's bucket, full
  EXPECT_EQ(log.Count("limiter redis answering again"), 1u);
  EXPECT_THAT(log.lines,
              ::testing::Contains(::testing::HasSubstr(
                  "level=WARN msg=\"limiter redis failing\" error=\"redis: connect 127.0.0.1:")));
}

// A Redis that stops answering (frozen) holds no request past the budget: the local bucket
// decides; a connection with an answer overdue for long is dropped and made anew once it thaws.
TEST_F(SharedLimiterTest, AFrozenRedisIsNotWaitedFor) {
  Make(1e-3, 2, 100ms);
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Allowed("a", 3), "TTF");
  redis.Pause();
  EXPECT_EQ(Allowed("a", 3), "TTF");  // the local bucket: full
  EXPECT_EQ(shared->Fallbacks(), 3u);
  EXPECT_EQ(log.Count("limiter redis failing"), 1u);
  redis.Resume();
  ASSERT_TRUE(RunUntil([&] {
    Allow("b");
    return log.Count("limiter redis answering again") > 0;
  }));
  EXPECT_EQ(Allowed("a", 1), "F");  // Redis's bucket again, still empty
}

// A link may be destroyed on its loop's thread whatever its keeper is doing: the keeper ends (the
// loop runs out of work and lets the options go), a call waiting is answered, and the link is
// touched no more. The budget and the pause are an hour: only the link going ends them.
TEST(RedisLinkLifetime, DestroyedWhateverItsKeeperDoesItEndsAndAnswersWhatWaits) {
  enum class When { kBeforeTheLoopRuns, kWhileACallWaits, kBetweenAttempts };
  RedisServer redis;
  for (const When when :
       {When::kBeforeTheLoopRuns, When::kWhileACallWaits, When::kBetweenAttempts}) {
    SCOPED_TRACE(static_cast<int>(when));
    boost::asio::io_context io;
    auto options = std::make_shared<RedisLinkOptions>();
    options->target = {"127.0.0.1", redis.Port()};
    options->script = "return 1";
    options->budget = options->hung_after = 1h;
    options->backoff_min = options->backoff_max = 1h;
    const std::weak_ptr<const RedisLinkOptions> held = options;
    int ready = 0, failed = 0;
    auto link = std::make_unique<RedisLink>(
        io.get_executor(), std::move(options),
        RedisLink::Events{[&] { ++ready; }, [&](const tessivo::Error&) { ++failed; }});
    link->Start();
    const auto run_until = [&io](auto done) {
      for (int i = 0; i < 2000 && !done(); ++i) io.run_for(5ms);
      return done();
    };
    std::future<tessivo::Result<long long>> call;
    if (when == When::kWhileACallWaits) {
      ASSERT_TRUE(run_until([&] { return link->Ready(); }));
      redis.Pause();
      call = boost::asio::co_spawn(io, link->Eval("k", {}), boost::asio::use_future);
      io.poll();  // the call is sent, and waits
    } else if (when == When::kBetweenAttempts) {
      redis.Stop();
      ASSERT_TRUE(run_until([&] { return failed > 0; }));
    }
    link.reset();
    io.restart();
    io.run_for(10s);  // returns at once when the keeper is gone: nothing else is left to run
    if (when == When::kWhileACallWaits) redis.Resume();
    EXPECT_TRUE(io.stopped()) << "the keeper is still running";
    EXPECT_TRUE(held.expired()) << "the options are still held";
    if (call.valid()) {
      const bool answered = call.wait_for(0s) == std::future_status::ready;
      EXPECT_TRUE(answered) << "the waiting call was not answered";
      if (answered) {
        auto answer = call.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().Message(), "redis: link closed");
      }
    }
    if (when == When::kBeforeTheLoopRuns) {
      EXPECT_EQ(ready + failed, 0);
    }
  }
}

TEST(RedisURL, ParsesWhatItShouldAndSaysWhatIsWrongWithoutThePassword) {
  const struct {
    std::string url;
    std::string host;
    uint16_t port;
    std::string user, password;
    int64_t db;
  } good[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", "", 0},
      {"redis://cache.internal", "cache.internal", 6379, "", "", 0},
      {"redis://:s%40cret@10.0.0.5:6379/3", "10.0.0.5", 6379, "", "s@cret", 3},
      {"redis://gw:pw@[::1]:7000/0", "::1", 7000, "gw", "pw", 0},
  };
  for (const auto& c : good) {
    auto t = ParseRedisURL(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->user, c.user);
    EXPECT_EQ(t->password, c.password);
    EXPECT_EQ(t->db, c.db);
  }
  const struct {
    std::string url, error;
  } bad[] = {
      {"rediss://:hunter2@h:6379",
       R"(redis URL "rediss://:xxxxx@h:6379": the scheme must be redis)"},
      {"redis://:hunter2@h:99999", R"(redis URL "redis://:xxxxx@h:99999": invalid port "99999")"},
      {"redis://:hunter2@h:6379/x",
       R"(redis URL "redis://:xxxxx@h:6379/x": the path must be a database number, not "x")"},
      {"redis://h:6379/-1", "the path must be a database number"},
      {"redis://h:6379?db=1", "a query or fragment"},
      {"redis:///0", "no host"},
      {"h:6379", "the scheme must be redis"},
      {"redis://:hunter2@h:6379 x", R"(redis URL "redis://xxxxx@h:6379 x": not a URL)"},
      {"redis://user@h", "a user without a password"},
      // Passwords that end the authority early: whatever precedes the last '@' is masked.
      {"redis://:hunter2/abc@redis:6379", R"(redis URL "redis://xxxxx@redis:6379": )"},
      {"redis://:/hunter2@redis:6379", R"(redis URL "redis://xxxxx@redis:6379": )"},
      {"redis://:?hunter2@redis:6379", R"(redis URL "redis://xxxxx@redis:6379": )"},
      {"redis://:#hunter2@redis:6379", R"(redis URL "redis://xxxxx@redis:6379": )"},
      {"redis://:a@b/hunter2@redis:6379", R"(redis URL "redis://xxxxx@redis:6379": )"},
      {"redis://u:6379/hunter2@redis:6379",
       R"(redis URL "redis://xxxxx@redis:6379": the path must be a database number)"},
      {"redis://hunter2@h:6379/x", R"(redis URL "redis://xxxxx@h:6379/x": )"},
      {"redis:hunter2@h", R"(redis URL "redis:xxxxx@h": )"},
  };
  for (const auto& c : bad) {
    auto t = ParseRedisURL(c.url);
    ASSERT_FALSE(t) << c.url;
    EXPECT_THAT(t.error().Message(), ::testing::HasSubstr(c.error)) << c.url;
    EXPECT_THAT(t.error().Message(), ::testing::Not(::testing::HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace gateway
