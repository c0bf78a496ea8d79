// The gateway binary as a test peer: started with a chosen environment on a reserved loopback
// port, watched until it reports that it listens, stopped with a signal; and the keys it takes,
// issued into a test schema and signed for as a client would.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/pg.hpp"
#include "testing/process.hpp"

namespace tessivo::test {

// A loopback port held for a server under test: bound (with SO_REUSEADDR, as the gateway binds)
// but not listening, so nobody else takes it meanwhile and connecting to it is refused until the
// server listens. Owns its descriptor and closes it on destruction; nothing blocks.
class PortReservation {
 public:
  PortReservation();  // throws std::system_error when no port can be bound
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  unsigned short Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Environment changes: a value sets the variable, nullopt removes it.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// True when something accepts connections on 127.0.0.1:`port`. Blocks for one connect.
bool Listening(unsigned short port);

// One log record, key to value; a quoted value comes back unquoted.
using Record = std::map<std::string, std::string, std::less<>>;
Record ParseRecord(std::string_view line);
std::vector<Record> ParseRecords(const std::vector<std::string>& lines);
// The value under `key`, or "<absent>".
std::string Get(const Record& r, std::string_view key);

// One gateway process. It belongs to the thread that made it: that thread calls everything here,
// and the process's output is read by the Process's own reader threads. WaitListening,
// WaitServing, Stop and the destructor block (each at most for its timeout); the destructor
// stops a gateway that still runs with SIGTERM and, if it is not gone within 10 s, kills it.
class GatewayProcess {
 public:
  // Starts the binary with a complete set of variables (listening on the reserved port, the
  // upstream `upstream`, a key store that is not there, no rate or log settings), `changes`
  // applied on top in order. Throws std::system_error when the binary cannot be started.
  explicit GatewayProcess(const std::string& upstream, const Env& changes = {});
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  tessivo::test::Process& Process() { return *process_; }
  unsigned short Port() const { return port_.Port(); }

  // The record "gateway listening", waiting up to `timeout` for it; nullopt when it did not come.
  std::optional<std::string> WaitListening(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the record "gateway listening" and then for the port to take connections.
  bool WaitServing(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends `sig` (when the gateway still runs) and waits up to `timeout` for it to end.
  std::optional<ExitStatus> Stop(int sig = SIGTERM,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // What the gateway has written to its standard error, one record a line.
  std::vector<std::string> Lines() const { return process_->Lines(Stream::Stderr); }
  std::vector<Record> Records() const { return ParseRecords(Lines()); }

 private:
  PortReservation port_;
  std::unique_ptr<tessivo::test::Process> process_;
};

// An API key as its holder has it.
struct Key {
  std::string id, secret;
};

// Writes an app (unless there) and a key row for it into `db` the way the operator tool does:
// a fresh key id, `secret` sealed under `kek`. Fails the test when a query fails.
Key IssueKey(PgSchema& db, const std::string& app, const std::string& org,
             const std::string& secret, const std::string& kek);

// A token for `key` that expires in an hour: HS256 over {<extra_claims>"exp":...}, so that
// `extra_claims`, when given, ends with a comma.
std::string TokenFor(const Key& key, const std::string& extra_claims = "");

}  // namespace tessivo::test
