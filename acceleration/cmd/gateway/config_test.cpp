/*
 * Runs LoadConfig over a map that stands in for the environment, so a case depends on the
 * variables it names and on a key store that is seeded for it. Load builds that environment,
 * LoadWith narrows it to one setting that has to load, and Refusals flattens the refused settings
 * into strings a matcher can compare. The tests go from the defaults through the accepted and
 * refused values of single settings to the settings that stop the load and their order.
 * ParseUpstream and ResolveListenAddr are called directly, with no environment.
 */
#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpus.hpp"
#include "server.hpp"
#include "tessivo/text.hpp"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// LoadConfig over `vars` (nullopt: unset) and nothing else from the process, with a key store
// named unless `vars` names its own.
tessivo::Result<Config> Load(const Vars& vars) {
  // Both settings are seeded because LoadConfig fails when either is empty, which would hide
  // whatever a case is about. The transparent std::less<> lets find take a string_view without
  // building a string first.
  std::map<std::string, std::string, std::less<>> env = {{"GATEWAY_POSTGRES_DSN", "host=127.0.0.1"},
                                                         {"GATEWAY_AUTH_KEK", "kek"}};
  for (const auto& [name, value] : vars) {
    if (value) {
      // Assigns rather than inserts, so a value in `vars` replaces a seeded one, and of two
      // entries with the same name the later wins.
      env[name] = *value;
    } else {
      // Also takes away a seeded value, which is how a case can leave the DSN or the key
      // encryption key unset.
      env.erase(name);
    }
  }
  // The lambda borrows `env`, which lives until the call returns; the Config that comes back holds
  // plain values and not the function.
  return LoadConfig([&env](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// One setting given (or unset), the rest unset: the Config, which must load.
Config LoadWith(const char* name, const std::optional<std::string>& value) {
  auto config = Load({{name, value}});
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one. After a failed load the caller goes on with an empty Config, and
  // the failure is already recorded.
  EXPECT_TRUE(config) << config.error().Message();
  return config.value_or(Config{});
}

// Gives each refusal as one string, such as "GATEWAY_BURST=3x -> 100", in the order of the list,
// so that a single comparison covers variable, value, fallback and order.
std::vector<std::string> Refusals(const Config& config) {
  std::vector<std::string> out;
  for (const auto& r : config.refused)
    out.push_back(r.variable + "=" + r.value + " -> " + r.fallback);
  return out;
}

TEST(Config, Defaults) {
  const auto config = Load({});
  ASSERT_TRUE(config) << config.error().Message();
  // The default number of event loops depends on the machine, so the expected value is counted
  // here instead of written as a constant.
  const unsigned cpus = UsableCPUs().usable;
  EXPECT_EQ(config->addr, ":8081");
  EXPECT_EQ(config->upstream.buffer(), "http://127.0.0.1:8080");
  EXPECT_EQ(config->upstream_tls, nullptr);  // a plain router and no bundle
  EXPECT_EQ(config->postgres_dsn, "host=127.0.0.1");
  EXPECT_EQ(config->auth_kek, "kek");
  EXPECT_EQ(config->rate_per_second, 50);
  EXPECT_EQ(config->burst, 100);
  EXPECT_FALSE(config->limiter_redis);
  EXPECT_EQ(config->limiter_redis_url, "");
  EXPECT_EQ(config->log_level, tessivo::log::Level::Info);
  EXPECT_EQ(config->threads, cpus);
  // Four connections for each event loop: 8 usable CPUs give a bound of 32, and a single one gives
  // 4.
  EXPECT_EQ(config->postgres_max_conns, std::max<size_t>(4, 4 * size_t{cpus}));
  EXPECT_FALSE(config->access_log);
  EXPECT_EQ(config->metrics_addr, "");
  EXPECT_THAT(Refusals(*config), IsEmpty());
  // An https router is verified against the system's trust store without a bundle.
  EXPECT_NE(LoadWith("GATEWAY_UPSTREAM", "https://router.example").upstream_tls, nullptr);
}

// The address is trimmed of tabs and newlines as well as spaces. A blank one counts as unset, so
// it takes the default without being listed as refused.
TEST(Config, AddrTrims) {
  const struct {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {{std::nullopt, ":8081"},
               {"", ":8081"},
               {"   ", ":8081"},
               {" :9000 ", ":9000"},
               {"\t127.0.0.1:1\n", "127.0.0.1:1"}};
  for (const auto& c : cases) {
    const Config config = LoadWith("GATEWAY_ADDR", c.value);
    EXPECT_EQ(config.addr, c.want);
    EXPECT_THAT(Refusals(config), IsEmpty());
  }
}

// The rate is not trimmed, so " 10" and "10 " both fall back to 50. Hexadecimal floats are read:
// 0x1p-2 is 1 times 2 to the power -2, or 0.25. Values that parse but are not above zero fall back
// as well, and so does NaN. 1e999 is too large for a double and is refused instead of turning into
// infinity.
TEST(Config, RateLimit) {
  const struct {
    std::optional<std::string> value;
    double want;
  } cases[] = {{std::nullopt, 50}, {"", 50},         {"0", 50},     {"-5", 50},
               {"fast", 50},       {" 10", 50},      {"10 ", 50},   {"0.5", 0.5},
               {"1e3", 1000},      {"+2.5", 2.5},    {"1e999", 50}, {"NaN", 50},
               {"-inf", 50},       {"0x1p-2", 0.25}, {"--1", 50},   {"1_000", 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoadWith("GATEWAY_RATE_PER_SECOND", c.value).rate_per_second, c.want)
        << c.value.value_or("<unset>");
  }
  // Infinity has to be spelled out to be accepted, in any of these cases and with an optional plus
  // sign; "-inf" in the table above is refused because it is not above zero.
  for (const char* inf : {"inf", "Inf", "+INF", "infinity", "Infinity"}) {
    EXPECT_TRUE(std::isinf(LoadWith("GATEWAY_RATE_PER_SECOND", inf).rate_per_second)) << inf;
  }
}

// The capacity may use the whole positive range of int64_t: 9223372036854775807 is kept, and one
// more falls back to 100 instead of wrapping or being clamped. A plus sign is allowed, but white
// space, fractions and hexadecimal are not.
TEST(Config, Burst) {
  const struct {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {{std::nullopt, 100},
               {"", 100},
               {"0", 100},
               {"-1", 100},
               {"1.5", 100},
               {"7 ", 100},
               {"+7", 7},
               {"1", 1},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 100},
               {"0x10", 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoadWith("GATEWAY_BURST", c.value).burst, c.want) << c.value.value_or("<unset>");
  }
}

// Case does not matter but the spelling does, and nothing is trimmed: "warning" and " debug" both
// end at Info. Since Info is also the default, the "info" row alone cannot tell an accepted value
// from a refused one.
TEST(Config, LogLevel) {
  using tessivo::log::Level;
  const struct {
    std::optional<std::string> value;
    Level want;
  } cases[] = {{std::nullopt, Level::Info}, {"DEBUG", Level::Debug}, {"Debug", Level::Debug},
               {"warn", Level::Warn},       {"ERROR", Level::Error}, {"warning", Level::Info},
               {" debug", Level::Info},     {"trace", Level::Info},  {"info", Level::Info}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoadWith("GATEWAY_LOG_LEVEL", c.value).log_level, c.want)
        << c.value.value_or("<unset>");
  }
}

// The switch is trimmed and its case ignored, then compared as a whole word. Near misses such as
// "y" and "enable" leave it off, and "1 1" shows that inner white space is not dropped.
TEST(Config, AccessLog) {
  for (const char* on : {"1", "true", "YES", " on ", "On\t"}) {
    EXPECT_TRUE(LoadWith("GATEWAY_ACCESS_LOG", on).access_log) << on;
  }
  for (const char* off : {"", "0", "off", "false", "enable", "y", "1 1"}) {
    EXPECT_FALSE(LoadWith("GATEWAY_ACCESS_LOG", off).access_log) << off;
  }
}

// A number setting refused keeps its default and is listed with it, in the table's order. The
// defaults of the key store's bound follow the event loops actually run. A value of only white
// space is refused for the bound (read trimmed, it is no number) but unset for the address.
TEST(Config, RefusedSettingsAreListedWithTheDefaultUsed) {
  const std::string cpus = std::to_string(UsableCPUs().usable);
  // The same rule as for the default bound. The 4u keeps both arguments of std::max unsigned, as
  // its template needs one common type.
  const std::string four_per_cpu = std::to_string(std::max(4u, 4 * UsableCPUs().usable));
  const struct {
    Vars vars;
    std::vector<std::string> refused;
    std::string max_conns;
  } cases[] = {
      {{{"GATEWAY_THREADS", "abc"},
        {"GATEWAY_BURST", "3x"},
        {"GATEWAY_RATE_PER_SECOND", "5/s"},
        {"GATEWAY_POSTGRES_MAX_CONNS", "x"}},
       {"GATEWAY_RATE_PER_SECOND=5/s -> 50", "GATEWAY_BURST=3x -> 100",
        "GATEWAY_THREADS=abc -> " + cpus, "GATEWAY_POSTGRES_MAX_CONNS=x -> " + four_per_cpu},
       four_per_cpu},
      {{{"GATEWAY_THREADS", "3"}, {"GATEWAY_POSTGRES_MAX_CONNS", "0"}},
       {"GATEWAY_POSTGRES_MAX_CONNS=0 -> 12"},
       "12"},
      {{{"GATEWAY_THREADS", "1025"}, {"GATEWAY_POSTGRES_MAX_CONNS", "  "}},
       {"GATEWAY_THREADS=1025 -> " + cpus, "GATEWAY_POSTGRES_MAX_CONNS=   -> " + four_per_cpu},
       four_per_cpu},
      {{{"GATEWAY_THREADS", "1"}, {"GATEWAY_POSTGRES_MAX_CONNS", " 6 "}, {"GATEWAY_ADDR", "  "}},
       {},
       "6"},
      {{{"GATEWAY_THREADS", "1"}}, {}, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.vars));
    const auto config = Load(c.vars);
    ASSERT_TRUE(config) << config.error().Message();
    // ElementsAreArray compares in order. The first case gives GATEWAY_THREADS first yet expects
    // GATEWAY_RATE_PER_SECOND first, so the order has to come from LoadConfig and not from `vars`.
    EXPECT_THAT(Refusals(*config), ElementsAreArray(c.refused));
    // The fallback follows the event loops in use: 3 threads with a refused bound give 4 * 3 = 12.
    // In the case of 1025 threads, one above maxThreads, the thread count falls back to the CPUs
    // first and the bound is derived from that.
    EXPECT_EQ(std::to_string(config->postgres_max_conns), c.max_conns);
  }
}

// GATEWAY_LIMITER_REDIS_TIMEOUT is read only with a Redis URL: then a duration above 0 and at
// most 1s, anything else stops the gateway.
TEST(Config, RedisTimeout) {
  const std::string redis = "redis://127.0.0.1:6379";
  const struct {
    std::optional<std::string> value;
    std::chrono::nanoseconds want;  // zero: refused
  } cases[] = {{std::nullopt, 5ms}, {"  ", 5ms},       {"2ms", 2ms}, {" 500us ", 500us},
               {"1s", 1s},          {"1.5ms", 1500us}, {"0", 0ns},   {"0s", 0ns},
               {"-1ms", 0ns},       {"1001ms", 0ns},   {"5", 0ns},   {"soon", 0ns}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const auto config =
        Load({{"GATEWAY_LIMITER_REDIS_URL", redis}, {"GATEWAY_LIMITER_REDIS_TIMEOUT", c.value}});
    // Zero can mark a refused row because a timeout of zero is itself refused, so no accepted row
    // could want it.
    if (c.want == 0ns) {
      ASSERT_FALSE(config);
      // The message quotes the value after trimming. Reading *c.value needs each row that wants
      // zero to give a value; an unset one there would dereference an empty optional.
      EXPECT_EQ(config.error().Message(), "GATEWAY_LIMITER_REDIS_TIMEOUT " +
                                              tessivo::Quote(tessivo::TrimSpace(*c.value)) +
                                              ": a duration above 0 and at most 1s, like 5ms");
    } else {
      ASSERT_TRUE(config) << config.error().Message();
      EXPECT_EQ(config->limiter_redis_timeout, c.want);
      // The URL is kept as text beside the parsed target, so both are checked.
      EXPECT_EQ(config->limiter_redis_url, redis);
      EXPECT_EQ(config->limiter_redis->port, 6379);
    }
  }
  // Without a URL nothing of Redis is read.
  const Config alone = LoadWith("GATEWAY_LIMITER_REDIS_TIMEOUT", "soon");
  // The same "soon" stops the gateway when a Redis URL is set. Here it neither fails the load nor
  // appears among the refused settings.
  EXPECT_FALSE(alone.limiter_redis);
  EXPECT_THAT(Refusals(alone), IsEmpty());
}

// Each setting that stops the gateway says why. Of several, the first in the order start-up
// reads them is the one reported: each row below is refused while every row after it is too.
TEST(Config, SettingsThatStopTheGatewayInTheOrderRead) {
  // The order of the rows is itself under test: it has to match the order in which LoadConfig
  // reads the settings, so a new setting that can stop the load belongs at its place in that
  // order.
  const struct {
    const char* variable;
    const char* value;
    ::testing::Matcher<std::string> error;
  } rows[] = {
      {"GATEWAY_UPSTREAM", "http://[::1",
       R"(parse "http://[::1": missing "]" after the IPv6 address of the host)"},
      {"GATEWAY_UPSTREAM_CA_FILE", " /nonexistent/ca.pem ",
       "GATEWAY_UPSTREAM_CA_FILE: open /nonexistent/ca.pem: No such file or directory"},
      {"GATEWAY_METRICS_ADDR", "localhost",
       "GATEWAY_METRICS_ADDR: address localhost: missing port in address"},
      {"GATEWAY_LIMITER_REDIS_URL", "redis://:hunter2@cache:port",
       AllOf(StartsWith("GATEWAY_LIMITER_REDIS_URL: "), Not(HasSubstr("hunter2")))},
      {"GATEWAY_LIMITER_REDIS_TIMEOUT", "2s",
       R"(GATEWAY_LIMITER_REDIS_TIMEOUT "2s": a duration above 0 and at most 1s, like 5ms)"},
      {"GATEWAY_POSTGRES_DSN", "", "GATEWAY_POSTGRES_DSN is required: it is where the keys are"},
      {"GATEWAY_AUTH_KEK", "",
       "GATEWAY_AUTH_KEK: auth: a key encryption key is required to store secrets"},
  };
  // Round `first` gives the bad values of that row and of all later ones, and leaves the earlier
  // settings good. With first = 2 the upstream and the CA file are unset, and the metrics address
  // must be reported although the four rows after it are bad too.
  for (size_t first = 0; first < std::size(rows); ++first) {
    SCOPED_TRACE(rows[first].variable);
    // The timeout is read only with a Redis URL, so a good one is in place for the rounds that
    // start after the URL's own row. In the earlier rounds that row comes later in `vars` and
    // overwrites it.
    Vars vars = {{"GATEWAY_LIMITER_REDIS_URL", "redis://127.0.0.1"}};
    for (size_t i = first; i < std::size(rows); ++i)
      vars.emplace_back(rows[i].variable, rows[i].value);
    const auto config = Load(vars);
    ASSERT_FALSE(config);
    // A row given as plain text must match the whole message. The Redis URL row uses a looser
    // matcher, which also demands that the password in the URL does not show up in the error.
    EXPECT_THAT(config.error().Message(), rows[first].error);
  }
  // The DSN is taken as given: white space is for the PostgreSQL client to refuse.
  EXPECT_EQ(LoadWith("GATEWAY_POSTGRES_DSN", " ").postgres_dsn, " ");
}

// A malformed upstream is reported with the part that is wrong, not the parser's bare verdict.
TEST(Config, ParseUpstreamSaysWhatIsWrong) {
  // In the row with \x01 the text holds the real control byte, while the problem is a raw string
  // with the four characters backslash, x, 0, 1: the message has to show the byte escaped.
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
    // The input is quoted with the same Quote, so quotation marks and control bytes in it are
    // escaped alike on both sides.
    EXPECT_EQ(url.error().Message(), "parse " + tessivo::Quote(c.text) + ": " + c.problem);
  }
  for (const char* good : {"http://127.0.0.1:8080", "http://[::1]:8080/base/?a=1#f",
                           "https://user:pw@router.example/v1", "/relative", "http://h:/"}) {
    SCOPED_TRACE(good);
    const auto url = ParseUpstream(good);
    ASSERT_TRUE(url) << url.error().Message();
    // The text must come back unchanged, so parsing does not normalise. Only the syntax is judged
    // here: a relative reference and a port left empty after the colon both pass.
    EXPECT_EQ(url->buffer(), good);
  }
}

// A listen port is a decimal number from 0 to 65535: not a service name, nor a larger number
// that would be cut to 16 bits.
TEST(ListenAddr, PortIsADecimalNumberUpTo65535) {
  // The port is held in an int so that -1 can stand for an error outside the range of real ports.
  // Cut to 16 bits, 65536 would become 0 and 99999 would become 34463, which is why both must
  // fail. Leading zeros are fine, signs and spaces are not.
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
      // The error has to contain the address as it was given, so that whoever reads it can tell
      // which setting to correct.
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
