/*
 * Pins down how a Backend turns the caller's fields, the environment and defaults into request
 * headers, signed tokens and socket addresses. Most cases build a Backend, call Resolve, then
 * Credentials on the result, and compare the outcome with literal values. The environment belongs
 * to the whole process, so the fixture empties the variables around each test. Tokens are checked
 * both against stored fixtures and by decoding their claims.
 */
#include "quorvex/backend.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "acceleration/json.hpp"
#include "token.hpp"

namespace quorvex {
namespace {

// Clear walks this list, so a variable that a test sets but that is not named here would stay set
// for the tests after it.
const char* const kVars[] = {"QUORVEX_ACCELERATION_URL", "QUORVEX_ACCELERATION_CUSTOMER_ID",
                             "QUORVEX_API_KEY", "QUORVEX_API_SECRET"};

// Runs with exactly the given library variables set.
class BackendTest : public ::testing::Test {
 protected:
  // Clearing before as well as after keeps out values inherited from the shell that started the
  // tests.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kVars) ::unsetenv(v);
  }
  static void Set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

// Maps the URL alphabet back to the standard one and restores the padding that EVP_DecodeBlock
// needs: it reads whole groups of four characters.
std::string Base64URLDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  // Larger than needed, as four characters give at most three bytes; the resize below cuts it.
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YQ" becomes "YQ==", which decodes to 3
  // bytes; taking off the two '=' leaves the 1 real byte.
  out.resize(static_cast<size_t>(n) - std::count(s.end() - 2, s.end(), '='));
  return out;
}

// The claims stand between the first and the last dot: for "h.p.s" these are at 1 and 3, which
// gives "p". The signature is not checked here.
std::string Claims(const std::string& token) {
  const size_t a = token.find('.'), b = token.rfind('.');
  return Base64URLDecode(token.substr(a + 1, b - a - 1));
}

TEST_F(BackendTest, CallerBeatsEnvironmentBeatsDefault) {
  // A customer id alone means the local way: the key and secret are not even looked at.
  Set("QUORVEX_ACCELERATION_CUSTOMER_ID", "c1");
  Set("QUORVEX_ACCELERATION_URL", "http://127.0.0.1:8080/");
  Set("QUORVEX_API_KEY", "k-env");
  Set("QUORVEX_API_SECRET", "s-env");
  auto local = Backend{}.Resolve().value();
  EXPECT_EQ(local.URL, "http://127.0.0.1:8080");
  EXPECT_FALSE(local.Authenticate);
  EXPECT_EQ(local.APIKey, "");
  EXPECT_EQ(local.Credentials().value(), (Header{{"X-Customer-Id", {"c1"}}}));

  // The caller's values win; one trailing slash goes.
  Backend given{.URL = "https://r.example//", .CustomerID = "c2", .Authenticate = true, .APIKey = "k"};
  // The secret is the one field here that the caller left empty and the environment fills; the key
  // "k" wins over "k-env".
  auto b = given.Resolve().value();
  EXPECT_EQ(b.URL, "https://r.example/");
  EXPECT_EQ(b.CustomerID, "c2");
  EXPECT_EQ(b.APISecret, "s-env");
  auto h = b.Credentials().value();
  EXPECT_EQ(h.size(), 3u);  // the three authentication headers, no customer id
  EXPECT_EQ(h.at("Api_key"), std::vector<std::string>{"k"});
  EXPECT_EQ(h.at("Quorvex-Auth-Type"), std::vector<std::string>{"jwt"});
  EXPECT_EQ(h.count("Authorization"), 1u);

  // Nothing anywhere: the hosted router, and no credential for it.
  Clear();
  EXPECT_TRUE(Backend{}.Resolve().error().SameAs(ErrNoCredential));
  Set("QUORVEX_API_KEY", "k");
  EXPECT_TRUE(Backend{}.Resolve().error().SameAs(ErrNoCredential));  // a key alone is not enough
  Set("QUORVEX_API_SECRET", "s");
  auto hosted = Backend{}.Resolve().value();
  EXPECT_EQ(hosted.URL, HostedURL);
  EXPECT_TRUE(hosted.Authenticate);
}

TEST_F(BackendTest, AReadyMadeTokenStandsInForTheSecretButNotForTheKey) {
  // No secret is given and the environment is empty, so only the token can make this resolve.
  Backend b{.APIKey = "k", .Token = "ready.made.token", .ActingFor = "u9"};
  auto r = b.Resolve().value();
  // The second pass shows that asking again hands out the same token.
  for (int i = 0; i < 2; ++i) {
    auto h = r.Credentials().value();
    EXPECT_EQ(h.at("Authorization"), std::vector<std::string>{"ready.made.token"});
    EXPECT_EQ(h.at("X-Quorvex-User-Id"), std::vector<std::string>{"u9"});
  }
  // Changes b alone; r was resolved earlier and is not used again.
  b.APIKey.clear();
  EXPECT_TRUE(b.Resolve().error().SameAs(ErrNoCredential));

  Backend local{.CustomerID = "c1", .ActingFor = "u9"};
  EXPECT_EQ(local.Resolve().value().Credentials().value(),
            (Header{{"X-Customer-Id", {"c1"}}, {"X-Quorvex-User-Id", {"u9"}}}));
}

TEST_F(BackendTest, SignedTokensMatchAnIndependentImplementation) {
  std::ifstream in(QUORVEX_TESTDATA "/pyjwt_tokens.json");
  const auto fixtures = nlohmann::json::parse(in);
  for (const auto& f : fixtures.at("tokens")) {
    // Compares whole strings, so the header, the order of the claims and the signature must all
    // match byte for byte.
    EXPECT_EQ(detail::signToken(f.at("secret").get<std::string>(), f.at("user_id").get<std::string>(),
                                f.at("iat").get<int64_t>()),
              f.at("token").get<std::string>());
  }
  // Tokens signed now carry exactly these claims, an hour apart, in whole seconds.
  for (const char* user : {"", "u1"}) {
    // An empty user id yields a "server" claim and a set one a "user_id" claim; with "iat" and
    // "exp" that makes three either way.
    Backend b{.APIKey = "k", .APISecret = "s", .UserID = user};
    const auto claims = nlohmann::json::parse(Claims(b.Resolve().value().Credentials().value().at("Authorization")[0]));
    EXPECT_EQ(claims.at("exp").get<int64_t>() - claims.at("iat").get<int64_t>(), 3600);
    EXPECT_TRUE(claims.at("iat").is_number_integer());
    if (*user) {
      EXPECT_EQ(claims.size(), 3u);
      EXPECT_EQ(claims.at("user_id"), "u1");
    } else {
      EXPECT_EQ(claims.size(), 3u);
      EXPECT_EQ(claims.at("server"), true);
    }
  }
  // Covers the escapes for HTML characters, quote, backslash and control characters. The bytes e2
  // 80 a8 are U+2028, and the lone ff is not UTF-8, so it comes out as U+FFFD.
  EXPECT_EQ(acceleration::EncodeJsonString("a<b>&\"\\\n\x01\xe2\x80\xa8\xff"), "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\u2028\\ufffd\"");
}

TEST_F(BackendTest, SocketURLs) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"https://h", "wss://h/v1/stt/stream"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/stt/stream"},
      {"HTTPS://h", "HTTPS://h/v1/stt/stream"},
      {"ws://h", "ws://h/v1/stt/stream"},
  };
  // The scheme is matched by case: "https" turns into "wss" and "http" into "ws", while "HTTPS"
  // and a ready "ws" pass through as they are.
  for (const auto& c : cases) EXPECT_EQ(Backend{.URL = c.url}.SocketURL("/v1/stt/stream"), c.want);
  // Only a hyphen starts a new capital, so the letter after the underscore stays small.
  EXPECT_EQ(CanonicalHeaderKey("api_key"), "Api_key");
  EXPECT_EQ(CanonicalHeaderKey("x-CUSTOMER-id"), "X-Customer-Id");
}

}  // namespace
}  // namespace quorvex
