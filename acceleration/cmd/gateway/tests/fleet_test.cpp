// Two gateway processes on one PostgreSQL and one Redis: an app's requests, spread over both, are
// held to one bucket; with Redis stopped under load both keep answering from their own buckets;
// with Redis back they share one again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/gateway.hpp"
#include "testing/pg.hpp"
#include "testing/redis.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tessivo::test::GatewayProcess;
using tessivo::test::Key;

constexpr char kKEK[] = "fleet test kek";
constexpr int kBurst = 20;

struct Answer {
  unsigned status = 0;  // 0: no answer
  std::string body, retry_after;
};

Answer Get(unsigned short port, const std::string& target, const Key* key = nullptr) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "fleet.test");
  req.set(http::field::connection, "close");
  if (key) {
    req.set("X-Api-Key", key->id);
    req.set(http::field::authorization, "Bearer " + tessivo::test::TokenFor(*key));
  }
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {res.result_int(), res.body(), std::string(res[http::field::retry_after])};
}

size_t Said(const GatewayProcess& gw, std::string_view msg) {
  size_t n = 0;
  for (const auto& line : gw.Lines())
    n += line.find("msg=\"" + std::string(msg) + "\"") != line.npos;
  return n;
}

// The gateways are separate processes: what they do shows in their logs a moment later.
bool WaitFor(const std::function<bool()>& done) {
  return tessivo::test::Eventually(done, 30s, 20ms);
}

class FleetTest : public ::testing::Test {
 protected:
  tessivo::test::PgSchema db;
  tessivo::test::RedisServer redis;
  tessivo::test::Upstream upstream = tessivo::test::StartUpstream();
  tessivo::test::PortReservation metrics_port;
  Key key = tessivo::test::IssueKey(db, "fleet-app", "fleet-org", "s", kKEK);

  // Two loops each, so that each gateway has two Redis connections; a refill so slow that none
  // comes during the test; a budget long enough that a busy machine never makes a request fall
  // back while Redis is up.
  std::unique_ptr<GatewayProcess> Start(bool with_metrics) {
    tessivo::test::Env env = {{"GATEWAY_POSTGRES_DSN", db.DSN()},
                              {"GATEWAY_AUTH_KEK", kKEK},
                              {"GATEWAY_LIMITER_REDIS_URL", redis.URL()},
                              {"GATEWAY_LIMITER_REDIS_TIMEOUT", "500ms"},
                              {"GATEWAY_RATE_PER_SECOND", "0.001"},
                              {"GATEWAY_BURST", std::to_string(kBurst)},
                              {"GATEWAY_THREADS", "2"},
                              {"GATEWAY_LOG_LEVEL", "debug"}};
    if (with_metrics) {
      env.emplace_back("GATEWAY_METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port.Port()));
    }
    auto gw = std::make_unique<GatewayProcess>(upstream.URL(), env);
    EXPECT_TRUE(gw->WaitServing());
    return gw;
  }

  // `n` requests of the app, taking turns between the gateways; how many were let through.
  int Accepted(const std::vector<GatewayProcess*>& gateways, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      const Answer a = Get(gateways[i % gateways.size()]->Port(), "/v1/x", &key);
      if (a.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(a.status, 429u) << a.body;
        EXPECT_EQ(a.body, R"({"error":"too many requests"})");
        EXPECT_EQ(a.retry_after, "1");
      }
    }
    return ok;
  }
};

TEST_F(FleetTest, OneBucketForTheFleetTheirOwnWhileRedisIsDownAndOneAgainWhenItIsBack) {
  auto first = Start(true);
  auto second = Start(false);
  const std::vector<GatewayProcess*> both = {first.get(), second.get()};
  for (auto* gw : both) {
    ASSERT_TRUE(WaitFor([&] { return Said(*gw, "limiter redis connected") == 2; }))
        << ::testing::PrintToString(gw->Lines());
  }

  // Two gateways, one bucket: the burst once, not twice.
  EXPECT_EQ(Accepted(both, 3 * kBurst), kBurst);

  // Redis stops under load: every request is still answered, each gateway from its own bucket
  // (full: nothing was taken from it while Redis answered).
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::pair<size_t, unsigned>, int> seen;  // (gateway, status) -> count
  auto count = [&](size_t gw, unsigned status) {
    std::lock_guard lock(mu);
    return seen[{gw, status}];
  };
  std::vector<std::jthread> load;
  for (size_t i = 0; i < both.size(); ++i) {
    load.emplace_back([&, i] {
      while (!stop) {
        const Answer a = Get(both[i]->Port(), "/v1/x", &key);
        std::lock_guard lock(mu);
        ++seen[{i, a.status}];
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return count(0, 429) > 10 && count(1, 429) > 10; }));
  const int before[] = {count(0, 200), count(1, 200)};
  redis.Stop();
  for (size_t i = 0; i < both.size(); ++i) {
    ASSERT_TRUE(WaitFor([&] { return count(i, 200) - before[i] >= kBurst; }))
        << ::testing::PrintToString(both[i]->Lines());
    // Once: a loop that still answers, or misses the budget, while the other fails does not
    // make the record flap. The record may reach us after the answers that followed it.
    EXPECT_TRUE(WaitFor([&] { return Said(*both[i], "limiter redis failing") >= 1; }));
    EXPECT_EQ(Said(*both[i], "limiter redis failing"), 1u);
  }
  // Each spent its own burst, and no more: their own buckets are empty now.
  EXPECT_EQ(count(0, 200) - before[0], kBurst);
  EXPECT_EQ(count(1, 200) - before[1], kBurst);
  redis.Start();
  for (auto* gw : both) {
    ASSERT_TRUE(WaitFor([&] { return Said(*gw, "limiter redis connected") == 4; }))
        << ::testing::PrintToString(gw->Lines());
    // Said by the first request answered, not by a connection being made.
    ASSERT_TRUE(WaitFor([&] { return Said(*gw, "limiter redis answering again") >= 1; }))
        << ::testing::PrintToString(gw->Lines());
  }
  stop = true;
  load.clear();
  for (const auto& [which, n] : seen) {
    EXPECT_TRUE(which.second == 200 || which.second == 429)
        << n << " answers " << which.second << " from gateway " << which.first;
  }

  // Shared again: with the bucket in Redis full once more, the burst once over both.
  ASSERT_EQ(redis.Command({"FLUSHALL"}), "OK");
  EXPECT_EQ(Accepted(both, 3 * kBurst), kBurst);

  const Answer metrics = Get(metrics_port.Port(), "/metrics");
  ASSERT_EQ(metrics.status, 200u);
  constexpr std::string_view kSample = "\ngateway_limiter_redis_fallbacks_total ";
  const size_t at = metrics.body.find(kSample);
  ASSERT_NE(at, std::string::npos) << metrics.body;
  EXPECT_GE(std::stod(metrics.body.substr(at + kSample.size())), kBurst);
}

// Without GATEWAY_LIMITER_REDIS_URL nothing is asked of Redis, and a bad URL stops the gateway
// at start without showing its password.
TEST_F(FleetTest, UnsetIsTheLocalLimiterAndABadURLStopsTheStart) {
  GatewayProcess alone(upstream.URL(), {{"GATEWAY_POSTGRES_DSN", db.DSN()},
                                        {"GATEWAY_AUTH_KEK", kKEK},
                                        {"GATEWAY_BURST", std::to_string(kBurst)},
                                        {"GATEWAY_RATE_PER_SECOND", "0.001"}});
  ASSERT_TRUE(alone.WaitServing());
  EXPECT_EQ(Accepted({&alone}, kBurst + 5), kBurst);
  EXPECT_EQ(redis.Command({"DBSIZE"}), "0");

  GatewayProcess bad(upstream.URL(),
                     {{"GATEWAY_POSTGRES_DSN", db.DSN()},
                      {"GATEWAY_AUTH_KEK", kKEK},
                      {"GATEWAY_LIMITER_REDIS_URL", "redis://:hunter2@cache:port"}});
  EXPECT_EQ(bad.Stop(0, 10s), tessivo::test::ExitStatus::Code(1));
  const auto lines = bad.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("GATEWAY_LIMITER_REDIS_URL: redis URL "));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("hunter2")));
}

}  // namespace
