/*
 * Runs the gateway binary as a child process on a loopback port and gives tests what they need to
 * talk to it. A GatewayProcess first reserves a port, then lays the caller's changes over a
 * default environment and spawns the binary. WaitServing follows the log until the gateway reports
 * that it listens, and then probes the port. ParseRecord turns logged lines into maps. IssueKey
 * stores a sealed secret and returns the plain one, which TokenFor signs with.
 */
#include "testing/gateway.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "acceleration/internal/auth/apikey.hpp"
#include "acceleration/internal/auth/sealer.hpp"
#include "tessivo/crypto.hpp"

namespace tessivo::test {

using namespace std::chrono_literals;

PortReservation::PortReservation() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the initialiser, so the kernel picks a free port, which
  // getsockname reads back below.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may change errno, so the bind error is saved first.
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

PortReservation::~PortReservation() { ::close(fd_); }

bool Listening(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

GatewayProcess::GatewayProcess(const std::string& upstream, const Env& changes) {
  Env env = {
      {"GATEWAY_ADDR", "127.0.0.1:" + std::to_string(port_.port())},
      {"GATEWAY_UPSTREAM", upstream},
      {"GATEWAY_POSTGRES_DSN", "host=127.0.0.1 port=1 dbname=keys"},
      {"GATEWAY_AUTH_KEK", "a test key encryption key"},
      {"GATEWAY_RATE_PER_SECOND", std::nullopt},
      {"GATEWAY_BURST", std::nullopt},
      {"GATEWAY_LOG_LEVEL", std::nullopt},
      {"GATEWAY_METRICS_ADDR", std::nullopt},
      {"GATEWAY_UPSTREAM_CA_FILE", std::nullopt},
  };
  // A later change to a name replaces the earlier one, so env keeps one entry per name.
  for (const auto& [name, value] : changes) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (it != env.end()) {
      it->second = value;
    } else {
      env.emplace_back(name, value);
    }
  }
  SpawnOptions options;
  options.argv = {TESSIVO_GATEWAY_BINARY};
  for (const auto& [name, value] : env) {
    if (value) {
      options.set_env.emplace_back(name, *value);
    } else {
      // An unset name has to be passed on, since the child would otherwise inherit the variable
      // from the test's own environment.
      options.unset_env.push_back(name);
    }
  }
  process_ = std::make_unique<Process>(std::move(options));
}

// If the gateway outlasts the 10 s, the Process destructor kills it. process_ is declared after
// port_ and so is destroyed first: the port stays reserved until the process is gone.
GatewayProcess::~GatewayProcess() { (void)Stop(SIGTERM, 10s); }

std::optional<std::string> GatewayProcess::WaitListening(std::chrono::milliseconds timeout) {
  return process_->WaitForLine(
      Stream::Stderr,
      [](std::string_view l) { return l.find("msg=\"gateway listening\"") != l.npos; }, timeout);
}

bool GatewayProcess::WaitServing(std::chrono::milliseconds timeout) {
  if (!WaitListening(timeout)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Listening(port())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Signal's result is ignored because a gateway that has already ended is no error here: WaitExit
// then returns its status.
std::optional<ExitStatus> GatewayProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  (void)process_->Signal(sig);
  return process_->WaitExit(timeout);
}

// Reads key=value pairs from left to right: level=info msg="a b" gives info under level and a b
// under msg. A repeated key keeps its last value, and text with no further = ends the parse.
Record ParseRecord(std::string_view line) {
  Record r;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char c = line[++i];
          // The character after a backslash cannot end the value: n, t and r become control
          // characters, and others, such as a quote, stand for themselves.
          value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
          value += line[i];
        }
      }
      // Steps over the closing quote; after an unterminated value i lands past the end, which
      // stops the outer loop.
      ++i;
    } else {
      // find gives npos for the last value on the line, which min turns into the line's end.
      const size_t end = std::min(line.find(' ', i), line.size());
      value = line.substr(i, end - i);
      i = end;
    }
    r[std::move(key)] = std::move(value);
  }
  return r;
}

std::vector<Record> ParseRecords(const std::vector<std::string>& lines) {
  std::vector<Record> out;
  for (const auto& l : lines) out.push_back(ParseRecord(l));
  return out;
}

std::string Get(const Record& r, std::string_view key) {
  auto it = r.find(key);
  return it == r.end() ? "<absent>" : it->second;
}

Key IssueKey(PgSchema& db, const std::string& app, const std::string& org,
             const std::string& secret, const std::string& kek) {
  const Key key{tessivo::auth::NewKey("test").value(), secret};
  const std::string sealed = tessivo::auth::NewSealer(kek).value().Seal(secret).value();
  db.Query("INSERT INTO apps (id, organization_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
           {app, org});
  db.Query(
      "INSERT INTO api_keys (id, app_id, environment, secret_sealed, last4) "
      "VALUES ($1, $2, 'test', $3::bytea, 'last')",
      {key.id, app, ByteaLiteral(sealed)});
  return key;
}

std::string TokenFor(const Key& key, const std::string& extra_claims) {
  const auto exp = static_cast<long long>(tessivo::UnixNow()) + 3600;
  // With extra_claims "sub":"u", the signed payload is {"sub":"u","exp":N}; with none it is
  // {"exp":N}.
  return tessivo::SignHS256("{" + extra_claims + "\"exp\":" + std::to_string(exp) + "}",
                            key.secret);
}

}  // namespace tessivo::test
