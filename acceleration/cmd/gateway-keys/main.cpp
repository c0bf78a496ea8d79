// gateway-keys: the operator's tool for the gateway's key store. Creates the schema, issues keys
// (printing the secret once), revokes them, lists them, and signs test tokens.
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "acceleration/internal/auth/apikey.hpp"
#include "acceleration/internal/auth/sealer.hpp"
#include "acceleration/internal/store/store.hpp"
#include "tessivo/crypto.hpp"
#include "tessivo/encoding.hpp"
#include "tessivo/flags.hpp"
#include "tessivo/run_sync.hpp"
#include "tessivo/text.hpp"

namespace {

namespace asio = boost::asio;
using tessivo::Fail;
using tessivo::Result;
using tessivo::Status;

constexpr char kUsage[] =
    "usage: gateway-keys COMMAND [flags]\n"
    "\n"
    "commands:\n"
    "  migrate                      create the key store's tables if missing\n"
    "  issue -app ID -org ID        issue a key for an app (created if new); prints the key and\n"
    "        [-env live|test] [-name TEXT] [-by WHO] [-expires DURATION]\n"
    "                               its secret once; ids are 1-128 visible ASCII characters,\n"
    "                               -expires at least 1s (0, the default: never)\n"
    "  revoke [-by WHO] KEY         revoke a key\n"
    "  list [-app ID]               list keys (never secrets)\n"
    "  token [-ttl DURATION] KEY    sign an access token with the key's secret, read from stdin;\n"
    "                               -ttl at least 1s (default 1h)\n"
    "\n"
    "environment: GATEWAY_POSTGRES_DSN (all but token), GATEWAY_AUTH_KEK (issue)\n";

// Given to each store call separately, so issue, which makes two, can wait up to 60 s on them in
// all.
constexpr auto kTimeout = std::chrono::seconds(30);

// App and organization ids go into header values of every request the gateway forwards for
// the key: visible ASCII only (no space, no control character), 1 to kMaxIdBytes bytes.
constexpr size_t kMaxIdBytes = 128;

// Why `id` cannot be an app or organization id, or empty when it can.
std::string IdProblem(std::string_view id) {
  if (id.empty()) return "is required";
  if (id.size() > kMaxIdBytes) return "is longer than " + std::to_string(kMaxIdBytes) + " bytes";
  // Bytes of 0x80 and above are refused whether char is signed or not: they compare as negative in
  // the first case and as above 0x7e in the second.
  for (const char c : id) {
    if (c < 0x21 || c > 0x7e) {
      return tessivo::Quote(id) + " holds " + tessivo::Quote(std::string_view(&c, 1)) +
             ": only visible ASCII characters (no space) are allowed";
    }
  }
  return "";
}

using tessivo::RunSync;

// Holds an absolute point in time, so it is made afresh in the argument list of each store call;
// one kept across calls would leave the second only what the first had not used.
tessivo::Context Deadline() { return {std::chrono::steady_clock::now() + kTimeout, {}}; }

// A variable that is set but empty counts as missing, so the operator reads its name instead of a
// connection error.
Result<std::shared_ptr<tessivo::store::Store>> OpenStore() {
  const char* dsn = std::getenv("GATEWAY_POSTGRES_DSN");
  if (dsn == nullptr || *dsn == '\0')
    return Fail("GATEWAY_POSTGRES_DSN is required: it is where the keys are");
  auto store = tessivo::store::Store::Open(dsn, {1});
  if (!store) return Fail(tessivo::Error::Wrap("open postgres", store.error()));
  return store;
}

// UTC in whole seconds, 20 characters for a four-digit year. With the fields at fixed width and
// the largest unit first, comparing two such texts as strings compares the times, which List
// relies on.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Only the starting value of -by in issue and revoke; the flag replaces it.
std::string OperatorName() {
  const char* user = std::getenv("USER");
  return user && *user ? user : "operator";
}

// Parses the flags of one command; returns an exit status when the command must stop here.
std::optional<int> ParseFlags(tessivo::FlagSet& fs, const std::vector<std::string>& args) {
  // Help that was asked for goes to standard output with status 0; a bad flag goes to standard
  // error with status 2, the status for wrong usage throughout this tool.
  switch (fs.Parse(args)) {
    case tessivo::FlagSet::Outcome::kOk:
      return std::nullopt;
    case tessivo::FlagSet::Outcome::kHelp:
      std::cout << kUsage << fs.Usage();
      return 0;
    case tessivo::FlagSet::Outcome::kError:
      std::cerr << fs.ErrorText() << "\n" << kUsage << fs.Usage();
      return 2;
  }
  // Reached only by a value outside the three cases; without it such a value would run off the end
  // of the function.
  return 2;
}

Status Migrate() {
  auto store = OpenStore();
  if (!store) return Fail(store.error());
  return RunSync((*store)->Migrate(Deadline()));
}

// Works in two stages: the ids and the lifetime are checked first and end with status 2 before the
// store is opened, then run does the work, where any failure ends with status 1.
int Issue(const std::vector<std::string>& args) {
  std::string app, org, env = "live", name, by = OperatorName();
  std::chrono::nanoseconds expires{0};
  tessivo::FlagSet fs("gateway-keys issue");
  fs.String("app", &app, "app the key belongs to (required)");
  fs.String("org", &org, "organization of the app (required)");
  fs.String("env", &env, "environment word of the key: live or test");
  fs.String("name", &name, "a name for the key");
  fs.String("by", &by, "who issues the key");
  fs.Duration("expires", &expires, "lifetime of the key; 0 for none");
  if (auto rc = ParseFlags(fs, args)) return *rc;
  // The pairs point at the parsed strings instead of copying them. -app comes first, so it is the
  // one reported when both are wrong.
  for (const auto& [flag, id] : {std::pair{"-app", &app}, std::pair{"-org", &org}}) {
    if (const std::string problem = IdProblem(*id); !problem.empty()) {
      std::cerr << "issue: " << flag << " " << problem << "\n";
      return 2;
    }
  }
  // The expiry is stored in whole seconds: a shorter lifetime would be born expired.
  if (expires < std::chrono::nanoseconds::zero() ||
      (expires > std::chrono::nanoseconds::zero() && expires < std::chrono::seconds(1))) {
    // Negative lifetimes and those such as 500ms end here; 0 passes and later leaves the row
    // without an expiry.
    std::cerr << "issue: -expires " << tessivo::FormatDuration(expires)
              << ": a lifetime is at least 1s (0 for a key that never expires)\n";
    return 2;
  }
  // The order matters. The sealer, the key and the sealed secret are ready before the store is
  // opened, so a bad GATEWAY_AUTH_KEK leaves nothing behind in the database. The secret is printed
  // only after the insert succeeded, so a printed key is a stored one.
  auto run = [&]() -> Status {
    const char* kek = std::getenv("GATEWAY_AUTH_KEK");
    // getenv answers null for an unset variable, which must not be turned into a string; NewSealer
    // gets empty text instead, and an error of its own is reported under the variable's name.
    auto sealer = tessivo::auth::NewSealer(kek ? kek : "");
    if (!sealer) return Fail(tessivo::Error::Wrap("GATEWAY_AUTH_KEK", sealer.error()));
    auto key = tessivo::auth::NewKey(env);
    if (!key) return Fail(key.error());
    unsigned char raw[32];
    // RAND_bytes returns 1 only on success; after any other answer the buffer must not become a
    // secret.
    if (RAND_bytes(raw, sizeof raw) != 1) return Fail("secret: the system's random source failed");
    // This text, not the 32 raw bytes, is what gets sealed, printed and later used by token as the
    // signing key. It holds no line break, so token can read it back as one line.
    const std::string secret =
        tessivo::Base64URLEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    auto sealed = sealer->Seal(secret);
    if (!sealed) return Fail(sealed.error());
    auto store = OpenStore();
    if (!store) return Fail(store.error());
    // Comes before the insert because the key's row names the app.
    if (auto st = RunSync((*store)->EnsureApp(Deadline(), app, org)); !st) return st;
    // The values are positional and must follow the order NewAPIKey expects. The key's last four
    // characters are passed on their own; substr needs a key of at least four, since with three
    // the subtraction wraps around and substr throws.
    tessivo::store::NewAPIKey row{*key, app, name, env, *sealed, key->substr(key->size() - 4), by};
    // For example, 1s asked at 12:00:00.4 ends at 12:00:01.4 and is stored as 12:00:02; cutting
    // off the fraction would store 12:00:01 and take 0.4 s from the key.
    if (expires.count() > 0) {
      // Rounded up to the second: the key lives at least as long as asked.
      row.ExpiresAt = RFC3339(std::chrono::ceil<std::chrono::seconds>(
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(expires)));
    }
    if (auto st = RunSync((*store)->InsertAPIKey(Deadline(), row)); !st) return st;
    // Only these two lines go to standard output, so redirecting it captures the key and secret
    // without the notice below.
    std::cout << "key=" << *key << "\nsecret=" << secret << "\n";
    std::cerr << "issued a key for app " << app << "; the secret is shown only this once\n";
    return {};
  };
  if (auto st = run(); !st) {
    std::cerr << "issue: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

int Revoke(const std::vector<std::string>& args) {
  std::string by = OperatorName();
  tessivo::FlagSet fs("gateway-keys revoke");
  fs.String("by", &by, "who revokes the key");
  if (auto rc = ParseFlags(fs, args)) return *rc;
  if (fs.Args().size() != 1) {
    std::cerr << "revoke: exactly one key expected\n";
    return 2;
  }
  auto store = OpenStore();
  if (!store) {
    std::cerr << "revoke: " << store.error().Message() << "\n";
    return 1;
  }
  // The result has two layers: an error means the call failed, while a false value means it ran
  // but found no live key to revoke. Both end with status 1, under different messages.
  auto revoked = RunSync((*store)->RevokeAPIKey(Deadline(), fs.Args()[0], by));
  if (!revoked) {
    std::cerr << "revoke: " << revoked.error().Message() << "\n";
    return 1;
  }
  if (!*revoked) {
    std::cerr << "revoke: no live key " << tessivo::Quote(fs.Args()[0]) << "\n";
    return 1;
  }
  std::cerr << "revoked " << fs.Args()[0] << "\n";
  return 0;
}

int List(const std::vector<std::string>& args) {
  std::string app;
  tessivo::FlagSet fs("gateway-keys list");
  fs.String("app", &app, "only the keys of this app");
  if (auto rc = ParseFlags(fs, args)) return *rc;
  auto store = OpenStore();
  if (!store) {
    std::cerr << "list: " << store.error().Message() << "\n";
    return 1;
  }
  auto keys = RunSync((*store)->ListAPIKeys(Deadline(), app));
  if (!keys) {
    std::cerr << "list: " << keys.error().Message() << "\n";
    return 1;
  }
  // The widths repeat those of the row format below and must change together with them. They are
  // minimums: a longer id pushes its row to the right and is not cut.
  std::printf("%-34s %-16s %-16s %-4s %-20s %-20s %s\n", "KEY", "APP", "ORGANIZATION", "ENV",
              "CREATED", "LAST USED", "STATE");
  // Taken once, so all rows are judged against the same instant, and as text because the expiry
  // test below compares strings. That test holds only while the store returns ExpiresAt in the
  // form RFC3339 writes.
  const auto now = RFC3339(std::chrono::system_clock::now());
  for (const auto& k : *keys) {
    // Revocation is tested first, so a key both revoked and expired shows as revoked. An expiry
    // equal to the current second already counts as expired.
    std::string state = "live";
    if (k.RevokedAt)
      state = "revoked " + *k.RevokedAt;
    else if (k.ExpiresAt && *k.ExpiresAt <= now)
      state = "expired " + *k.ExpiresAt;
    else if (k.ExpiresAt)
      state = "live until " + *k.ExpiresAt;
    // The temporary string from value_or lives until the end of this statement, so its c_str()
    // stays valid for the call.
    std::printf("%-34s %-16s %-16s %-4s %-20s %-20s %s\n", k.ID.c_str(), k.AppID.c_str(),
                k.OrganizationID.c_str(), k.Env.c_str(), k.CreatedAt.c_str(),
                k.LastUsedAt.value_or("-").c_str(), state.c_str());
  }
  return 0;
}

// Works without the store. KEY is checked for its form only and enters neither the claims nor the
// signature, so giving the secret that belongs to it is up to the operator.
int Token(const std::vector<std::string>& args) {
  std::chrono::nanoseconds ttl = std::chrono::hours(1);
  tessivo::FlagSet fs("gateway-keys token");
  fs.Duration("ttl", &ttl, "how long the token is valid");
  if (auto rc = ParseFlags(fs, args)) return *rc;
  // "exp" counts whole seconds: a shorter lifetime would make a token that is expired already.
  if (ttl < std::chrono::seconds(1)) {
    std::cerr << "token: -ttl " << tessivo::FormatDuration(ttl) << ": a token lives at least 1s\n";
    return 2;
  }
  if (fs.Args().size() != 1 || !tessivo::auth::ValidKey(fs.Args()[0])) {
    std::cerr << "token: one well-formed key expected\n";
    return 2;
  }
  std::string secret;
  // Takes the first line without its newline. Other trailing characters, a space or a carriage
  // return, stay part of the secret and change the signature.
  std::getline(std::cin, secret);
  if (secret.empty()) {
    std::cerr << "token: the key's secret is read from standard input\n";
    return 2;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A fractional lifetime is rounded up: with now at 1000, a -ttl of 1500ms counts as 2 and gives
  // an exp of 1002.
  const auto exp = now + std::chrono::ceil<std::chrono::seconds>(ttl).count();
  // The JSON is put together by hand, which needs no escaping because only two integers go in.
  std::cout << tessivo::SignHS256(
                   "{\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(now) + "}",
                   secret)
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The empty test must come first, as the others read args[0]. A missing command is a usage error
  // with status 2; help that was asked for is a success.
  if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help" ||
      args[0] == "help") {
    (args.empty() ? std::cerr : std::cout) << kUsage;
    return args.empty() ? 2 : 0;
  }
  // A copy, because the erase below moves the next argument into args[0].
  const std::string command = args[0];
  args.erase(args.begin());
  // Migrate returns a Status, so its messages and exit status are made here; the other commands
  // print their own and return the exit status.
  if (command == "migrate") {
    if (auto st = Migrate(); !st) {
      std::cerr << "migrate: " << st.error().Message() << "\n";
      return 1;
    }
    std::cerr << "the key store's schema is in place\n";
    return 0;
  }
  if (command == "issue") return Issue(args);
  if (command == "revoke") return Revoke(args);
  if (command == "list") return List(args);
  if (command == "token") return Token(args);
  std::cerr << "unknown command " << tessivo::Quote(command) << "\n" << kUsage;
  return 2;
}
