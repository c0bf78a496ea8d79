/*
 * Checks the API key format and the HS256 token functions. Keys are tested against literal check
 * parts as well as against NewKey, so that an error shared by making and checking would still
 * show. Tokens are tested against a fixture file, then at the edges of their time claims with a
 * fixed clock, then for damage to a token that verifies.
 */
#include "tessivo/crypto.hpp"
#include "tessivo/encoding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "acceleration/internal/auth/apikey.hpp"

namespace tessivo::auth {
namespace {

TEST(ValidKey, Format) {
  const struct {
    std::string key;
    bool want;
  } cases[] = {
      {"tsk_test_0000000000000000a2006b64", true},  // crc32("0000000000000000")
      {"tsk_live_0000000000000000a2006b64", true},
      {"tsk_live_0000000000000000A2006B64", false},  // upper-case check part
      {"TSK_live_0000000000000000a2006b64", false},
      {"Tsk_live_0000000000000000a2006b64", false},
      {"tsk_Live_0000000000000000a2006b64", false},
      {"tsk_prod_0000000000000000a2006b64", false},
      {"tsk_live_0000000000000000a2006b6", false},    // 23
      {"tsk_live_0000000000000000a2006b640", false},  // 25
      {"tsk_live_000000000000000ga2006b64", false},
      {"tsk_live_0000000000_00000a2006b64", false},   // four parts
      {"tsk__live_0000000000000000a2006b64", false},
      {"tsk_0000000000000000a2006b64", false},
      {"", false},
  };
  // The row with "tsk__live_" has an empty second part and a third underscore, so the part count
  // refuses it before any comparison.
  for (const auto& c : cases) EXPECT_EQ(ValidKey(c.key), c.want) << c.key;
}

TEST(ValidKey, CheckPartIsOverTheCharactersAsWritten) {
  // "ABCDEF0123456789" upper case: crc over the upper-case text is valid, over the lower-case
  // text invalid, and over the 8 decoded bytes invalid.
  EXPECT_TRUE(ValidKey("tsk_live_ABCDEF0123456789" "9d0f7339"));
  // Both refused values have the right length and digits, so only the CRC comparison can reject
  // them.
  EXPECT_FALSE(ValidKey("tsk_live_ABCDEF0123456789" "e24251d8"));
  EXPECT_FALSE(ValidKey("tsk_live_ABCDEF0123456789" "9fb3d300"));
  // The random part differs from run to run; even and odd rounds cover the two environments.
  for (int i = 0; i < 20; ++i) {
    auto key = NewKey(i % 2 ? "live" : "test");
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(ValidKey(*key)) << *key;
  }
  EXPECT_FALSE(NewKey("prod").has_value());
}

TEST(Token, AgreesWithAnIndependentImplementation) {
  std::ifstream in(TESTDATA_DIR "/pyjwt_tokens.json");
  ASSERT_TRUE(in.good());
  const auto fixture = nlohmann::json::parse(in);
  const std::string secret = fixture["secret"];
  // Read once, so that all tokens are judged at the same moment.
  const double now = UnixNow();
  for (const auto& c : fixture["tokens"]) {
    const auto got = VerifyHS256(c["token"].get<std::string>(), secret, now);
    EXPECT_EQ(got.has_value(), c["valid"].get<bool>())
        << c["name"] << (got ? "" : ": " + got.error().Message());
  }
}

TEST(Token, TimesHaveNoLeeway) {
  const std::string secret = "s";
  // A fixed time keeps the edges of one second and half a second exact, which the running clock
  // could not.
  const double now = 1'800'000'000;
  const struct {
    std::string claims;
    bool want;
  } cases[] = {
      {R"({"exp":1800000001})", true},
      {R"({"exp":1800000000})", false},  // exp equal to now is expired
      {R"({"exp":1799999999})", false},
      {R"({"exp":1800000000.5})", true},
      {R"({"exp":1800000060,"nbf":1800000000})", true},  // nbf equal to now is valid
      {R"({"exp":1800000060,"nbf":1800000060})", false},
      {R"({"exp":1800000060,"nbf":0})", true},
      {R"({"exp":1800000060,"iat":1900000000})", true},  // iat is ignored
      {R"({"exp":1800000060,"nbf":null})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyHS256(SignHS256(c.claims, secret), secret, now).has_value(), c.want) << c.claims;
  }
}

TEST(Token, MalformedTokens) {
  const std::string secret = "s";
  const std::string good = SignHS256(R"({"exp":4102444800})", secret);
  // Shows that the starting token verifies, so the refusals below come from the damage done to it.
  ASSERT_TRUE(VerifyHS256(good, secret, UnixNow()).has_value());
  // Header and signature are kept and only the payload changes, its exp one second later, so the
  // signature check has to refuse it.
  const std::string tampered_payload =
      good.substr(0, good.find('.') + 1) + Base64URLEncode(R"({"exp":4102444801})") +
      good.substr(good.rfind('.'));
  // The rows cover an empty text, two parts, four parts, padding, a changed payload, a shortened
  // signature and an empty one.
  for (const std::string& bad :
       {std::string(), std::string("a.b"), good + ".x", good + "=", tampered_payload,
        good.substr(0, good.size() - 2), std::string("e30.e30.")}) {
    EXPECT_FALSE(VerifyHS256(bad, secret, UnixNow()).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tessivo::auth
