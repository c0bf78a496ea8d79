/*
 * These tests check the in-memory cookie jar purely through its interface: Set-Cookie values go in
 * with the URL of the response, and the Cookie header for a request URL comes out. They cover
 * which hosts, paths and schemes a cookie is sent to, when it expires, the order within the
 * header, and URLs the jar cannot use. A jar keeps state between calls, so each table row starts
 * with a new one. Expiry is measured against the system clock, so the dates used lie far in the
 * past or future.
 */
#include "acceleration/cookies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace acceleration {
namespace {

// One later request to the same jar; an empty want means that no cookie may be sent there.
struct Sent {
  std::string url;
  std::string want;  // the Cookie header value
};

TEST(CookieJar, SendsEachCookieOnlyWhereItApplies) {
  const struct {
    const char* name;
    std::string from;        // the URL of the response
    std::string set_cookie;  // one Set-Cookie value
    std::vector<Sent> sent;
  } cases[] = {
      {"host-only",
       "http://Example.COM/",
       "a=1",
       {{"http://example.com/x", "a=1"}, {"http://www.example.com/", ""}}},
      {"domain cookie, leading dot and case ignored",
       "http://www.example.com/",
       "a=1; Domain=.Example.com",
       {{"http://example.com/", "a=1"},
        {"http://deep.www.example.com/", "a=1"},
        {"http://notexample.com/", ""}}},
      {"foreign domain refused",
       "http://www.example.com/",
       "a=1; Domain=other.com",
       {{"http://other.com/", ""}, {"http://www.example.com/", ""}}},
      {"a domain that only ends like the host's refused",
       "http://www.example.com/",
       "a=1; Domain=ample.com",
       {{"http://ample.com/", ""}, {"http://www.example.com/", ""}}},
      {"a subdomain of the host refused",
       "http://example.com/",
       "a=1; Domain=www.example.com",
       {{"http://www.example.com/", ""}, {"http://example.com/", ""}}},
      {"public suffix refused",
       "http://example.com/",
       "a=1; Domain=com",
       {{"http://other.com/", ""}, {"http://example.com/", ""}}},
      {"a dotless Domain naming the host itself is host-only",
       "http://localhost:8080/",
       "a=1; Domain=localhost",
       {{"http://localhost/", "a=1"}, {"http://www.localhost/", ""}}},
      {"an IP address as Domain: only the host's own",
       "http://127.0.0.1/",
       "a=1; Domain=127.0.0.1",
       {{"http://127.0.0.1:9000/", "a=1"}}},
      {"the tail of an IP address refused",
       "http://10.0.0.1/",
       "a=1; Domain=0.0.1",
       {{"http://10.0.0.1/", ""}}},
      {"another IP address refused",
       "http://10.0.0.1/",
       "a=1; Domain=10.0.0.2",
       {{"http://10.0.0.2/", ""}, {"http://10.0.0.1/", ""}}},
      {"IPv6 host",
       "http://[::1]:8080/",
       "a=1",
       {{"http://[::1]/", "a=1"}, {"http://127.0.0.1/", ""}}},
      {"default path: the directory of the request, query aside",
       "http://h.test/docs/page?next=/a/b",
       "a=1",
       {{"http://h.test/docs", "a=1"},
        {"http://h.test/docs/other/x", "a=1"},
        {"http://h.test/docsx", ""},
        {"http://h.test/", ""}}},
      {"default path at the top",
       "http://h.test/page",
       "a=1",
       {{"http://h.test/", "a=1"}, {"http://h.test/any/where", "a=1"}, {"http://h.test", "a=1"}}},
      {"Path matches whole segments",
       "http://h.test/",
       "a=1; Path=/docs",
       {{"http://h.test/docs", "a=1"},
        {"http://h.test/docs/x", "a=1"},
        {"http://h.test/docsx", ""},
        {"http://h.test/", ""}}},
      {"Path ending in a slash",
       "http://h.test/",
       "a=1; Path=/docs/",
       {{"http://h.test/docs/x", "a=1"}, {"http://h.test/docs", ""}}},
      {"a Path not starting with a slash gives the default",
       "http://h.test/docs/page",
       "a=1; Path=elsewhere",
       {{"http://h.test/docs/x", "a=1"}, {"http://h.test/elsewhere", ""}}},
      {"Secure only over https",
       "https://h.test/",
       "a=1; Secure; HttpOnly",
       {{"https://h.test/", "a=1"}, {"http://h.test/", ""}}},
      {"HttpOnly alone changes nothing",
       "http://h.test/",
       "a=1; httponly",
       {{"http://h.test/", "a=1"}, {"https://h.test/", "a=1"}}},
      {"white space trimmed, the value keeps its '=' and quotes",
       "http://h.test/",
       " a = \"x=y\" ;Path = /p ",
       {{"http://h.test/p", "a=\"x=y\""}}},
      {"no '=' ignored", "http://h.test/", "lonely; Path=/", {{"http://h.test/", ""}}},
      {"empty name ignored", "http://h.test/", "=v", {{"http://h.test/", ""}}},
      {"control character ignored", "http://h.test/", "a=1\r\nX: y", {{"http://h.test/", ""}}},
      {"not http", "ftp://h.test/", "a=1", {{"http://h.test/", ""}}},
  };
  for (const auto& c : cases) {
    auto jar = NewCookieJar();
    jar->SetCookies(c.from, {c.set_cookie});
    // Asking removes only expired cookies, so the URLs of a row can share one jar without
    // affecting each other.
    for (const auto& s : c.sent) EXPECT_EQ(jar->Cookies(s.url), s.want) << c.name << ": " << s.url;
  }
}

TEST(CookieJar, ExpiresAndMaxAgeDecideWhetherACookieStays) {
  // An attribute that cannot be read is ignored and leaves a session cookie, so those rows are
  // kept. A Max-Age too large for 64 bits still counts by its sign: the negative one expires at
  // once, the positive one is capped at 2^40 seconds. Max-Age beats Expires in whichever order
  // they come.
  const struct {
    std::string attributes;
    bool kept;
  } cases[] = {
      {"", true},  // a session cookie
      {"Max-Age=3600", true},
      {"Max-Age=0", false},
      {"Max-Age=-1", false},
      {"Max-Age=-99999999999999999999999", false},
      {"Max-Age=99999999999999999999999", true},
      {"Max-Age=soon", true},  // ignored
      {"Expires=Sun, 06 Nov 1994 08:49:37 GMT", false},
      {"Expires=Sunday, 06-Nov-94 08:49:37 GMT", false},
      {"Expires=Sun Nov  6 08:49:37 1994", false},
      {"Expires=Thu, 01 Jan 1970 00:00:00 GMT", false},
      {"Expires=Fri, 31 Dec 2100 23:59:59 GMT", true},
      {"Expires=Friday, 31-Dec-60 23:59:59 GMT", true},  // two digits under 70: 2060
      {"Expires=Fri Dec 31 23:59:59 2100", true},
      {"Expires=Sun, 30 Feb 1994 08:49:37 GMT", true},  // no such day: ignored
      {"Expires=yesterday", true},
      {"Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=3600", true},  // Max-Age wins
      {"Max-Age=3600; Expires=Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Max-Age=0; Expires=Fri, 31 Dec 2100 23:59:59 GMT", false},
  };
  for (const auto& c : cases) {
    auto jar = NewCookieJar();
    jar->SetCookies("http://h.test/", {"k=old"});
    // Storing over an existing "k" separates three outcomes: "k=new" when the cookie is kept,
    // nothing when an expired one removes the old, and "k=old" if the new value were wrongly
    // ignored. With no attributes the text ends in "; ", which reads as one blank attribute and is
    // skipped.
    jar->SetCookies("http://h.test/", {"k=new; " + c.attributes});
    EXPECT_EQ(jar->Cookies("http://h.test/"), c.kept ? "k=new" : "") << c.attributes;
  }
}

TEST(CookieJar, LongerPathsComeFirstThenOlderCookiesAndAReplacementKeepsItsPlace) {
  auto jar = NewCookieJar();
  // Creation numbers are 0 for a, 1 for b and 2 for c. The "a=4" set next gets the default path
  // "/docs" and number 3.
  jar->SetCookies("http://h.test/", {"a=1", "b=2; Path=/docs", "c=3"});
  jar->SetCookies("http://h.test/docs/x", {"a=4"});  // same name, other path: a new cookie
  // Both "/docs" cookies come first because their path is longer, b (1) before a=4 (3); then the
  // "/" cookies follow, a=1 (0) before c (2).
  EXPECT_EQ(jar->Cookies("http://h.test/docs/page"), "b=2; a=4; a=1; c=3");

  // Both replace: a domain cookie for the host itself has the domain of its host-only namesake.
  jar->SetCookies("http://h.test/", {"c=5", "a=6; Domain=h.test"});
  // The replacements take over numbers 0 and 2, so a=6 still precedes c=5 although c was set first
  // this time.
  EXPECT_EQ(jar->Cookies("http://h.test/docs/page"), "b=2; a=4; a=6; c=5");
  // The Domain attribute made a=6 valid for subdomains, while c=5 is still host-only.
  EXPECT_EQ(jar->Cookies("http://sub.h.test/"), "a=6");
}

TEST(CookieJar, IgnoresWhatIsNotAnHttpUrl) {
  auto jar = NewCookieJar();
  // Neither string parses as an absolute URL, so there is no host to file the cookie under and the
  // call returns without storing anything.
  jar->SetCookies("not a url", {"a=1"});
  jar->SetCookies("", {"a=1"});
  EXPECT_EQ(jar->Cookies("not a url"), "");
  // A path alone has no scheme or host, so the lookup ends before any cookie is considered.
  EXPECT_EQ(jar->Cookies("/relative"), "");
}

}  // namespace
}  // namespace acceleration
