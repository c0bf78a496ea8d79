#include "credentials.hpp"

#include <gtest/gtest.h>

namespace hoister {
namespace {

// The host checked is the host libcurl connects to, and user information never passes, nor
// shows in a message.
TEST(ContainerURL, OnlyTheRealHostCountsAndUserInformationIsRefused) {
  const struct {
    std::string url, want;  // want: the URL used, or the error
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/creds", "http://127.0.0.1:8080/creds", true},
      {"http://127.1/creds", "http://127.0.0.1/creds", true},
      {"http://LocalHost/creds", "http://LocalHost/creds", true},
      {"http://[::1]:80/creds", "http://[::1]:80/creds", true},
      {"http://169.254.170.2/v2/credentials/x", "http://169.254.170.2/v2/credentials/x", true},
      {"http://169.254.170.23/v1/credentials", "http://169.254.170.23/v1/credentials", true},
      {"http://[fd00:ec2::23]/creds", "http://[fd00:ec2::23]/creds", true},
      {"https://creds.example/x", "https://creds.example/x", true},
      {"http://127.0.0.1@192.0.2.2:9/creds",
       R"("http://192.0.2.2:9/creds" with a user name or password is refused: the endpoint takes its token in a header)",
       false},
      {"http://127.0.0.1\\@192.0.2.2/creds",
       R"("http://192.0.2.2/creds" with a user name or password is refused: the endpoint takes its token in a header)",
       false},
      {"https://user:hunter2@creds.example/x",
       R"("https://creds.example/x" with a user name or password is refused: the endpoint takes its token in a header)",
       false},
      {"http://:@127.0.0.1/creds",
       R"("http://127.0.0.1/creds" with a user name or password is refused: the endpoint takes its token in a header)",
       false},
      {"http://127.0.0.1.attacker.test/creds",
       R"("http://127.0.0.1.attacker.test/creds" is neither https nor a loopback or container-agent address)",
       false},
      {"http://169.254.170.2x/creds",
       R"("http://169.254.170.2x/creds" is neither https nor a loopback or container-agent address)",
       false},
      {"http://192.0.2.2#@127.0.0.1/",
       R"("http://192.0.2.2/#@127.0.0.1/" is neither https nor a loopback or container-agent address)",
       false},
      {"http://[fe80::1%25lo]/creds",
       R"("http://[fe80::1%25lo]/creds" is neither https nor a loopback or container-agent address)",
       false},
      {"file:///etc/creds",
       R"("file:///etc/creds" is neither https nor a loopback or container-agent address)", false},
      {"http://a b/", "the endpoint is not a URL: Bad hostname", false},
  };
  for (const auto& c : cases) {
    const auto got = CheckContainerURL(c.url);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace hoister
