/*
 * Checks how object keys and bucket names become request URLs, how shared AWS config text is
 * parsed into profiles, and how the config and credentials files combine. The first three tests
 * only pass strings in and compare results. The last works through the process environment and
 * real files, so its fixture sets both up in a scratch directory and undoes them afterwards.
 */
#include "storage.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace hoister {
namespace {

TEST(Storage, KeysArePercentEncodedExceptSlashes) {
  // Encoding goes byte by byte with upper-case hex, so the two UTF-8 bytes c3 a9 become %C3%A9. A
  // space gives %20, not a plus.
  const struct {
    std::string key, want;
  } cases[] = {
      {"releases/r/1.4.0/router-linux-arm64", "releases/r/1.4.0/router-linux-arm64"},
      {"a b+c", "a%20b%2Bc"},
      {"~x_y.z-", "~x_y.z-"},
      {"dir//x?y#z", "dir//x%3Fy%23z"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeKey(c.key), c.want) << c.key;
}

TEST(Storage, ObjectURLs) {
  const Client aws("eu-west-1", std::nullopt, {});
  EXPECT_EQ(aws.ObjectURL("releases", "a/b c"),
            "https://releases.s3.eu-west-1.amazonaws.com/a/b%20c");
  // A bucket name that cannot be a host name goes in the path.
  EXPECT_EQ(aws.ObjectURL("my.releases", "k"), "https://s3.eu-west-1.amazonaws.com/my.releases/k");
  // The endpoint's trailing slash is dropped, but the key's leading slash belongs to the key and
  // stays, hence the two slashes after the bucket.
  const Client local("us-east-1", "http://127.0.0.1:9000/", {});
  EXPECT_EQ(local.ObjectURL("releases", "/abs/k"), "http://127.0.0.1:9000/releases//abs/k");
}

TEST(Storage, SharedFiles) {
  const std::string config =
      "# comment\n"
      "[default]\n"
      "region = eu-west-1\n"
      "[profile ops]\n"
      "aws_access_key_id = AKCONFIG\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "[sso-session corp]\n"
      "sso_region = us-east-1\n";
  auto sections = ParseSharedFile(config, true).value();
  EXPECT_EQ(sections.at("default").at("region"), "eu-west-1");
  EXPECT_EQ(sections.at("ops").at("aws_access_key_id"), "AKCONFIG");
  // The indented line is nested under s3 and must not surface as a setting of the profile itself.
  EXPECT_EQ(sections.at("ops").count("addressing_style"), 0u);
  EXPECT_EQ(sections.count("corp"), 0u);
  // In the credentials file a section is named by the profile alone.
  auto creds = ParseSharedFile("[ops]\nAWS_Secret_Access_Key=s = 1\n", false).value();
  // Setting names are lower-cased, and the line splits at its first equals sign, so the value
  // keeps its own.
  EXPECT_EQ(creds.at("ops").at("aws_secret_access_key"), "s = 1");
  EXPECT_FALSE(ParseSharedFile("[ops\n", false).has_value());
  EXPECT_FALSE(ParseSharedFile("[ops]\njust words\n", false).has_value());
}

class SharedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("hoister-shared-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Both files name a key id but only this one has a secret, which shows that they merge setting
    // by setting, not file by file.
    Write("config", "[profile ops]\naws_access_key_id = FROMCONFIG\naws_secret_access_key = c\n");
    Write("credentials", "[ops]\naws_access_key_id = FROMCREDENTIALS\n");
    ::setenv("AWS_CONFIG_FILE", (dir / "config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("AWS_CONFIG_FILE");
    ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
    ::unsetenv("AWS_PROFILE");
    std::filesystem::remove_all(dir);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  }
  std::filesystem::path dir;
};

TEST_F(SharedConfigTest, TheCredentialsFileWinsAndANamedProfileMustExist) {
  ::setenv("AWS_PROFILE", "ops", 1);
  auto shared = LoadSharedConfig().value();
  EXPECT_EQ(shared.profile->at("aws_access_key_id"), "FROMCREDENTIALS");
  EXPECT_EQ(shared.profile->at("aws_secret_access_key"), "c");

  ::setenv("AWS_PROFILE", "nobody", 1);
  EXPECT_EQ(LoadSharedConfig().error().Message(), "shared config profile \"nobody\" not found");
  // Without AWS_PROFILE a missing default profile is no error: other sources may have keys.
  ::unsetenv("AWS_PROFILE");
  EXPECT_FALSE(LoadSharedConfig().value().profile.has_value());
  // Neither does client() fail for it; a malformed file does.
  EXPECT_TRUE(client({}, "us-east-1").has_value());
  // Opening the stream truncates the file, so this replaces the good config.
  Write("config", "[broken\n");
  EXPECT_TRUE(client({}, "us-east-1")
                  .error()
                  .Message()
                  .starts_with("load aws config for us-east-1: parse "));
}

}  // namespace
}  // namespace hoister
