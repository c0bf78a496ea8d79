#include "config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>

#include "tessivo/text.hpp"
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
  using tessivo::log::Level;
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

// A malformed upstream is reported with the part that is wrong, not the parser's bare verdict.
TEST(Config, ParseUpstreamSaysWhatIsWrong) {
  const struct {
    const char* text;
    const char* problem;
  } bad[] = {
      {"http://[::1", R"(missing "]" after the IPv6 address of the host)"},
      {"http://[::g]:80/", R"(invalid IPv6 address "::g" in the host)"},
      {"http://host name/", R"(invalid character " " in the host)"},
      {"http://h]/", R"(invalid character "]" in the host)"},
      {"http://h:8 0/", R"(invalid port "8 0")"},
      {"http://us er@h/", R"(invalid character " " in the user info)"},
      {"1http://h/", R"(invalid scheme "1http")"},
      {"ht tp://h/", R"(invalid scheme "ht tp")"},
      {":8080", R"(missing scheme before ":")"},
      {"http://h/a b", R"(invalid character " " in the path)"},
      {"http://h/a\x01", R"(invalid character "\x01" in the path)"},
      {"http://h/%zz", R"(invalid percent-encoding "%zz" in the path)"},
      {"http://h/?q=%4", R"(invalid percent-encoding "%4" in the query)"},
      {"http://h/?q=a\"b", R"(invalid character "\"" in the query)"},
      {"http://h/#a#b", R"(invalid character "#" in the fragment)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    const auto url = ParseUpstream(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), "parse " + tessivo::Quote(c.text) + ": " + c.problem);
  }
  for (const char* good : {"http://127.0.0.1:8080", "http://[::1]:8080/base/?a=1#f",
                           "https://user:pw@router.example/v1", "/relative", "http://h:/"}) {
    SCOPED_TRACE(good);
    const auto url = ParseUpstream(good);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->buffer(), good);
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
