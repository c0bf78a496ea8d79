/*
 * Finds AWS credentials by trying the environment, the shared profile, a container endpoint and
 * the instance metadata service, in that order, and keeps the result until shortly before it
 * expires. CredentialChain::Get answers from the cache or calls Resolve, which walks the sources.
 * A source that is not configured yields nullopt and the walk goes on, while a configured
 * container endpoint that fails ends it with an error. LoadSharedConfig merges the two shared
 * files into the profile that the second step reads. The two network sources send their requests
 * through Fetch and share FromJSON for the answer.
 */
#include "credentials.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "curl.hpp"
#include "tessivo/syserror.hpp"
#include "tessivo/text.hpp"

namespace hoister {
namespace {

using std::chrono::system_clock;
using tessivo::Error;
using tessivo::Fail;
using tessivo::Result;

// Credentials are fetched again this long before they expire.
constexpr auto kRefreshAhead = std::chrono::minutes(5);
// The metadata service answers at once where it exists: waiting longer only delays the
// failure everywhere else.
constexpr long kMetadataTimeoutMs = 1000;
constexpr int kMetadataAttempts = 2;

// The variable wins over the default place under HOME. With neither set the path is empty, which
// ReadIfPresent takes as an absent file.
std::string HomeFile(const char* env, const char* relative) {
  if (std::string v = Env(env); !v.empty()) return v;
  const std::string home = Env("HOME");
  return home.empty() ? std::string() : home + "/" + relative;
}

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  if (path.empty()) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ENOTDIR means that a parent of the path is a plain file, so the file cannot exist either.
    // Other failures, such as a lack of permission, are reported, so that a file the user does
    // have is not silently passed over.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Fail(tessivo::SysError("open", path, errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(tessivo::SysError("read", path, errno));
  return std::optional<std::string>(text.str());
}

// RFC 3339 in UTC ("2026-12-15T13:05:37Z", fractions allowed) as a time point.
std::optional<system_clock::time_point> ParseTime(const std::string& text) {
  std::tm tm{};
  // Parsing stops after the seconds and the rest is not looked at: "13:05:37.9Z" gives 13:05:37.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return system_clock::from_time_t(timegm(&tm));
}

// Credentials from the JSON the container and metadata endpoints answer with.
Result<Credentials> FromJSON(const std::string& body, const std::string& source) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // next.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(source + ": the answer is not a JSON object");
  // A member that is missing or not a string reads as empty, so the checks below need to test for
  // emptiness alone.
  auto text = [&](const char* name) -> std::string {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Callers have already seen status 200, so a failure told in the body has to be caught here;
  // otherwise it would surface as a missing key without its reason. A body without Code passes.
  if (const std::string code = text("Code"); !code.empty() && code != "Success") {
    return Fail(source + ": " + code + " " + text("Message"));
  }
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), std::nullopt, source};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return Fail(source + ": the answer holds no access key");
  }
  // Without an Expiration, Expires stays empty and CredentialChain::Get does not fetch these
  // credentials again.
  if (const std::string exp = text("Expiration"); !exp.empty()) c.Expires = ParseTime(exp);
  return c;
}

// The id and the secret fall back to their second names independently. Half a pair counts as no
// source, so the chain moves on; the session token may be empty.
std::optional<Credentials> FromEnvironment() {
  std::string id = Env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = Env("AWS_ACCESS_KEY");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  if (id.empty() || secret.empty()) return std::nullopt;
  return Credentials{id, secret, Env("AWS_SESSION_TOKEN"), std::nullopt, "environment"};
}

std::optional<Credentials> FromProfile(const SharedConfig& shared) {
  if (!shared.profile) return std::nullopt;
  const Profile& p = *shared.profile;
  auto get = [&](const char* key) {
    const auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  Credentials c{get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token"),
                std::nullopt, "shared profile " + tessivo::Quote(shared.profile_name)};
  // A profile may hold only settings such as a region. That is no error, and the chain goes on to
  // the next source.
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return std::nullopt;
  return c;
}

// An IP address literal of a host: a dotted quad (libcurl writes every IPv4 form so) or, in
// brackets, an IPv6 address without a zone.
bool IsAddress(const std::string& host, int family, void* out) {
  if (family == AF_INET6) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
    // The brackets go before parsing, as inet_pton does not accept them: "[::1]" is read as "::1".
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), out) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), out) == 1;
}

// A host that a container agent listens on: a loopback address, localhost, or the agents' own
// link-local addresses.
bool ContainerAgentHost(const std::string& host) {
  if (tessivo::EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (IsAddress(host, AF_INET, &v4)) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0xA9FEAA02 /* 169.254.170.2 */ ||
           a == 0xA9FEAA17 /* 169.254.170.23 */;
  }
  in6_addr v6{}, agent{};
  ::inet_pton(AF_INET6, "fd00:ec2::23", &agent);
  return IsAddress(host, AF_INET6, &v6) &&
         (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_ARE_ADDR_EQUAL(&v6, &agent));
}

}  // namespace

// Accepts https with any host, and plain http only towards the hosts ContainerAgentHost knows. On
// success it returns the URL as libcurl writes it back, and FromContainer requests that string
// rather than the one it was given.
Result<std::string> CheckContainerURL(const std::string& url) {
  // Parsed by libcurl, the parser the request itself goes through, so that the host checked is
  // the host reached.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail("cannot parse a URL");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(std::string("the endpoint is not a URL: ") + curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    // libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
    // does not have makes the call fail and gives nullopt.
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  };
  const bool userinfo = part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS);
  // What a message may show: the URL without its user information.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  const std::string shown = part(CURLUPART_URL).value_or("");
  if (userinfo) {
    return Fail(
        tessivo::Quote(shown) +
        " with a user name or password is refused: the endpoint takes its token in a header");
  }
  const std::string scheme = part(CURLUPART_SCHEME).value_or("");
  const std::string host = part(CURLUPART_HOST).value_or("");
  // libcurl keeps an IPv6 zone apart from the host, so the host text alone would not reveal one;
  // it is asked for separately.
  const bool trusted = scheme == "https" ||
                       (scheme == "http" && !part(CURLUPART_ZONEID) && ContainerAgentHost(host));
  if (!trusted) {
    return Fail(tessivo::Quote(shown) +
                " is neither https nor a loopback or container-agent address");
  }
  return shown;
}

namespace {

// nullopt when no container endpoint is configured.
Result<std::optional<Credentials>> FromContainer(const tessivo::Context& ctx) {
  std::string given;
  // The relative form takes precedence: when both variables are set, the full URI is not read.
  if (const std::string rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    given = "http://169.254.170.2" + rel;
  } else if (const std::string full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    given = full;
  } else {
    return std::optional<Credentials>();
  }
  // The relative form too: what follows the address could still move the host ("@elsewhere").
  auto checked = CheckContainerURL(given);
  if (!checked) return Fail(Error::Wrap("container credentials", checked.error()));
  const std::string& url = *checked;
  Exchange ex{.url = url};
  std::string token = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // A token file overrides the token variable. It is read on each resolve, so a token replaced on
  // disk is picked up at the next refresh.
  if (const std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto text = ReadIfPresent(file);
    if (!text) return Fail(Error::Wrap("container credentials", text.error()));
    // Unlike a shared config file, a token file that was named explicitly must exist.
    if (!*text) return Fail("container credentials: no token file " + tessivo::Quote(file));
    token = std::string(tessivo::TrimSpace(**text));
  }
  if (!token.empty()) {
    // A line break inside the value would end the header and begin another one. The break that
    // usually ends a token file has been trimmed by now; a token from the variable is taken as it
    // is.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return Fail("container credentials: the authorization token holds a line break");
    }
    ex.headers.push_back("Authorization: " + token);
  }
  ex.timeout_ms = 5000;
  auto answer = Fetch(ctx, ex);
  if (!answer) return Fail(Error::Wrap("container credentials", answer.error()));
  if (answer->status != 200) {
    return Fail("container credentials: " + url + " answered " + std::to_string(answer->status));
  }
  auto c = FromJSON(answer->body, "container credentials");
  if (!c) return Fail(c.error());
  return std::optional<Credentials>(std::move(*c));
}

// Sends one metadata request with short time limits, and tries again after a transport failure or
// a 5xx status. A status below 500 is final, since repeating the request would not change it. The
// last outcome is returned even if it is a 5xx, so callers must check the status themselves.
Result<Answer> Metadata(const tessivo::Context& ctx, Exchange ex) {
  ex.timeout_ms = kMetadataTimeoutMs;
  ex.connect_timeout_ms = kMetadataTimeoutMs;
  Result<Answer> answer = Fail("no attempt");
  for (int i = 0; i < kMetadataAttempts; ++i) {
    answer = Fetch(ctx, ex);
    // A cancelled context stops the retries, and the result of the attempt just made stands.
    if ((answer && answer->status < 500) || ctx.Done()) break;
  }
  return answer;
}

// Makes three requests, each needing the one before: a session token, the name of the instance's
// role, then the credentials of that role. Any status but 200 ends the sequence with an error
// saying which step failed.
Result<Credentials> FromInstanceMetadata(const tessivo::Context& ctx) {
  std::string base = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (base.ends_with('/')) base.pop_back();
  const std::string what = "instance metadata";

  // The token is asked to live 21600 s (6 hours), far longer than the two requests below need. It
  // is not kept: the next resolve asks for a new one.
  auto token = Metadata(ctx, {.method = "PUT",
                              .url = base + "/latest/api/token",
                              .headers = {"X-aws-ec2-metadata-token-ttl-seconds: 21600"}});
  if (!token) return Fail(Error::Wrap(what, token.error()));
  if (token->status != 200) {
    return Fail(what + ": the token request was answered " + std::to_string(token->status));
  }
  const std::string auth =
      "X-aws-ec2-metadata-token: " + std::string(tessivo::TrimSpace(token->body));
  const std::string roles_url = base + "/latest/meta-data/iam/security-credentials/";
  auto roles = Metadata(ctx, {.url = roles_url, .headers = {auth}});
  if (!roles) return Fail(Error::Wrap(what, roles.error()));
  if (roles->status != 200) {
    return Fail(what + ": no instance role (answered " + std::to_string(roles->status) + ")");
  }
  std::string role(tessivo::TrimSpace(roles->body));
  // Only the first line names the role used: "a\nb" gives "a". Without a line break find returns
  // npos and the whole text stays.
  role = role.substr(0, role.find('\n'));
  if (role.empty()) return Fail(what + ": no instance role");
  auto creds = Metadata(ctx, {.url = roles_url + role, .headers = {auth}});
  if (!creds) return Fail(Error::Wrap(what, creds.error()));
  if (creds->status != 200) {
    return Fail(what + ": the role's credentials were answered " + std::to_string(creds->status));
  }
  return FromJSON(creds->body, what);
}

}  // namespace

// An unset variable and an empty one look the same to callers, and both count as not configured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads the text line by line into the section that current points to, which is null before the
// first header and inside ignored sections. A section that appears twice is merged, the later
// value of a key winning. The first malformed line fails the whole file with its number.
Result<std::map<std::string, Profile>> ParseSharedFile(std::string_view text, bool config_file) {
  std::map<std::string, Profile> sections;
  Profile* current = nullptr;
  std::string last_key;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // Taken from the raw line, because trimming removes the indentation.
    const bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string_view line = tessivo::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // This also rejects a lone "[", so the line has at least two characters when its brackets
      // are cut off.
      if (line.back() != ']') return Fail("line " + std::to_string(line_no) + ": unclosed section");
      std::string name(tessivo::TrimSpace(line.substr(1, line.size() - 2)));
      if (config_file && name != "default") {
        if (!name.starts_with("profile ") && !name.starts_with("profile\t")) {
          current = nullptr;  // sso-session, services and other kinds of section
          continue;
        }
        // Drops the seven letters of "profile" and trims the separator: "[profile dev]" becomes
        // "dev", the form the credentials file uses, so both files share one key.
        name = std::string(tessivo::TrimSpace(std::string_view(name).substr(7)));
      }
      current = &sections[name];
      // Without this, an indented first key of the new section would be taken for a nested value
      // of the previous one.
      last_key.clear();
      continue;
    }
    if (indented && current && !last_key.empty()) continue;  // a nested value: not ours
    // Split at the first equals sign, so a value may contain more of them: "k = a=b" stores "a=b"
    // under "k".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail("line " + std::to_string(line_no) + ": expected key = value");
    }
    // Keys outside a wanted section are dropped only after the check above, so a line without an
    // equals sign can fail the file even there.
    if (!current) continue;
    // Lower case, to match the names FromProfile looks up.
    last_key = tessivo::ToLowerASCII(std::string(tessivo::TrimSpace(line.substr(0, eq))));
    (*current)[last_key] = std::string(tessivo::TrimSpace(line.substr(eq + 1)));
  }
  return sections;
}

Result<SharedConfig> LoadSharedConfig() {
  SharedConfig shared;
  shared.profile_name = Env("AWS_PROFILE");
  const bool named = !shared.profile_name.empty();
  if (!named) shared.profile_name = "default";

  // The config file comes first and the credentials file is laid over it key by key: a key present
  // in just one file survives, and a key in both takes the second value.
  for (const bool config_file : {true, false}) {
    const std::string path = config_file
                                 ? HomeFile("AWS_CONFIG_FILE", ".aws/config")
                                 : HomeFile("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
    auto text = ReadIfPresent(path);
    if (!text) return Fail(text.error());
    if (!*text) continue;
    auto sections = ParseSharedFile(**text, config_file);
    if (!sections) return Fail(Error::Wrap("parse " + path, sections.error()));
    if (auto it = sections->find(shared.profile_name); it != sections->end()) {
      if (!shared.profile) shared.profile.emplace();
      for (auto& [k, v] : it->second) (*shared.profile)[k] = v;  // the credentials file wins
    }
  }
  // A profile asked for through AWS_PROFILE must be in at least one file. A missing "default" is
  // normal and leaves profile empty, which FromProfile skips.
  if (named && !shared.profile) {
    return Fail("shared config profile " + tessivo::Quote(shared.profile_name) + " not found");
  }
  return shared;
}

Result<Credentials> CredentialChain::Get(const tessivo::Context& ctx) {
  // Credentials that expire at 13:05:37 are served from the cache until just before 13:00:37, so a
  // caller has about five minutes left to use them.
  if (cached_ && (!cached_->Expires || system_clock::now() + kRefreshAhead < *cached_->Expires)) {
    return *cached_;
  }
  auto c = Resolve(ctx);
  // A failed refresh leaves the cache as it was, but the caller gets the error, and the next call
  // resolves again.
  if (c) cached_ = *c;
  return c;
}

Result<Credentials> CredentialChain::Resolve(const tessivo::Context& ctx) {
  if (auto c = FromEnvironment()) return *c;
  if (auto c = FromProfile(shared_)) return *c;
  auto container = FromContainer(ctx);
  // Stopping here keeps a broken container setup from being hidden by credentials of the instance,
  // which may belong to another role.
  if (!container) return Fail(container.error());
  if (*container) return **container;
  // Checked after the other sources, so it switches off the metadata step alone. Only "true", in
  // any case, counts.
  if (tessivo::EqualFoldASCII(Env("AWS_EC2_METADATA_DISABLED"), "true")) {
    return Fail("no credentials: none in the environment, in shared profile " +
                tessivo::Quote(shared_.profile_name) +
                " or from a container endpoint, and the instance metadata is disabled");
  }
  auto imds = FromInstanceMetadata(ctx);
  if (!imds) {
    // The message lists what was tried and ends with the metadata failure, whose error is passed
    // along as well.
    return Fail(Error("no credentials: none in the environment, in shared profile " +
                          tessivo::Quote(shared_.profile_name) + " or from a container endpoint; " +
                          imds.error().Message(),
                      imds.error()));
  }
  return imds;
}

}  // namespace hoister
