#include "config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>

#include "server.hpp"

namespace gateway {
namespace {

// Sets (or with nullopt unsets) one variable for the duration of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(Config, EnvOrTrims) {
  const struct {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {{std::nullopt, ":8081"}, {"", ":8081"}, {"   ", ":8081"}, {" :9000 ", ":9000"},
               {"\t127.0.0.1:1\n", "127.0.0.1:1"}};
  for (const auto& c : cases) {
    ScopedEnv env("GATEWAY_ADDR", c.value);
    EXPECT_EQ(envOr("GATEWAY_ADDR", ":8081"), c.want);
  }
}

TEST(Config, RateLimit) {
  const struct {
    std::optional<std::string> value;
    double want;
  } cases[] = {{std::nullopt, 50}, {"", 50},        {"0", 50},         {"-5", 50},
               {"fast", 50},       {" 10", 50},     {"10 ", 50},       {"0.5", 0.5},
               {"1e3", 1000},      {"+2.5", 2.5},   {"1e999", 50},     {"NaN", 50},
               {"-inf", 50},       {"0x1p-2", 0.25}, {"--1", 50},      {"1_000", 50}};
  for (const auto& c : cases) {
    ScopedEnv env("GATEWAY_RATE_PER_SECOND", c.value);
    EXPECT_EQ(rateLimit(), c.want) << c.value.value_or("<unset>");
  }
  for (const char* inf : {"inf", "Inf", "+INF", "infinity", "Infinity"}) {
    ScopedEnv env("GATEWAY_RATE_PER_SECOND", inf);
    EXPECT_TRUE(std::isinf(rateLimit())) << inf;
  }
}

TEST(Config, Burst) {
  const struct {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {{std::nullopt, 100}, {"", 100},  {"0", 100},   {"-1", 100},
               {"1.5", 100},        {"7 ", 100}, {"+7", 7},   {"1", 1},
               {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 100}, {"0x10", 100}};
  for (const auto& c : cases) {
    ScopedEnv env("GATEWAY_BURST", c.value);
    EXPECT_EQ(burst(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(Config, LogLevel) {
  using accel::log::Level;
  const struct {
    std::optional<std::string> value;
    Level want;
  } cases[] = {{std::nullopt, Level::Info}, {"DEBUG", Level::Debug}, {"Debug", Level::Debug},
               {"warn", Level::Warn},       {"ERROR", Level::Error}, {"warning", Level::Info},
               {" debug", Level::Info},     {"trace", Level::Info},  {"info", Level::Info}};
  for (const auto& c : cases) {
    ScopedEnv env("GATEWAY_LOG_LEVEL", c.value);
    EXPECT_EQ(logLevel(), c.want) << c.value.value_or("<unset>");
  }
}

// A listen port is a decimal number from 0 to 65535: not a service name, nor a larger number
// that would be cut to 16 bits.
TEST(ListenAddr, PortIsADecimalNumberUpTo65535) {
  const struct {
    const char* addr;
    int want;  // the port, or -1 for an error
  } cases[] = {{"127.0.0.1:8081", 8081},
               {"127.0.0.1:65535", 65535},
               {"127.0.0.1:0", 0},
               {"127.0.0.1:00080", 80},
               {":9000", 9000},
               {"127.0.0.1:99999", -1},
               {"127.0.0.1:65536", -1},
               {":http-alt", -1},
               {":http", -1},
               {"127.0.0.1:", -1},
               {":-1", -1},
               {":+80", -1},
               {": 80", -1},
               {":80 ", -1},
               {":0x50", -1},
               {"127.0.0.1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto endpoint = ResolveListenAddr(c.addr);
    if (c.want < 0) {
      ASSERT_FALSE(endpoint);
      EXPECT_NE(endpoint.error().Message().find(c.addr), std::string::npos)
          << endpoint.error().Message();
    } else {
      ASSERT_TRUE(endpoint) << endpoint.error().Message();
      EXPECT_EQ(endpoint->port(), c.want);
    }
  }
}

}  // namespace
}  // namespace gateway
