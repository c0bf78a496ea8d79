// The hoister binary against real peers on loopback: an S3 server behind a front that checks
// Signature V4, a fake of the container and instance-metadata credential endpoints, and, for
// the transfers that must be slow, a server of our own that trickles its bodies.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <random>
#include <sstream>
#include <thread>

#include "tessivo/syserror.hpp"
#include "hoister.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessivo::test::ExitStatus;
using tessivo::test::Process;
using tessivo::test::SpawnOptions;
using tessivo::test::Stream;

// The S3 peer is started with two sets of keys: this pair works alone, while the session pair
// below is refused with a 403 unless its token is sent along.
const std::string kAccess = "AKIDHOISTERTEST";
const std::string kSecret = "hoister-test-secret";
const std::string kSessionAccess = "ASIAHOISTERTEST";
const std::string kSessionSecret = "hoister-session-secret";
const std::string kSessionToken = "hoister-session-token";
// The tests pass no flag for this prefix, so it has to match what the binary uses by default. An
// object key is the prefix, the version, then router-linux- and the architecture.
const std::string kPrefix = "releases/r/Korvid/Tessivo";

// Writes two digits per byte, high half first, so 0xAF gives "af". Lower case matters: a sidecar
// holding the right digest in upper case is expected to be refused.
std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// A file that is missing reads as an empty string, so comparing with fixed text fails for an
// absent file too.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The write callback for libcurl, which may call it many times for one body. Returning a count
// other than the one it was given would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A plain HTTP exchange with a test peer; the status, or -1 when it failed.
long HTTP(const std::string& method, const std::string& url, const std::string& body = "",
          std::string* answer = nullptr) {
  CURL* e = curl_easy_init();
  std::string sink;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Only a PUT carries the body; CURLOPT_CUSTOMREQUEST keeps the verb, which POSTFIELDS alone
  // would turn into POST. libcurl does not copy these bytes, so body has to outlive the transfer,
  // and the explicit size lets it contain NUL bytes.
  if (method == "PUT") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
  // Without an answer to fill, the body goes to a local string and is dropped.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, answer ? answer : &sink);
  long status = -1;
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  return status;
}

// A peer script that prints "listening URL" once it serves.
struct Peer {
  std::unique_ptr<Process> process;
  std::string url;

  static Peer Start(std::vector<std::string> argv) {
    Peer p;
    p.process = std::make_unique<Process>(SpawnOptions{std::move(argv), {}, {}});
    auto line = p.process->WaitForLine(
        Stream::Stdout, [](std::string_view l) { return l.starts_with("listening "); }, 30s);
    if (!line) {
      std::string err;
      for (const auto& l : p.process->Lines(Stream::Stderr)) err += l + "\n";
      throw std::runtime_error("peer did not start: " + err);
    }
    p.url = line->substr(std::string("listening ").size());
    return p;
  }

  // Fetches the peer's own log of what it was asked, a list whose entries the tests read by path,
  // method and region. An answer that is not JSON makes parse throw.
  nlohmann::json Requests() const {
    std::string body;
    HTTP("GET", url + "/_peer/requests", "", &body);
    return nlohmann::json::parse(body);
  }
};

// Serves a sidecar at once and any other object slowly: the head, then a byte every few
// milliseconds of a body far too long to finish.
class Trickle {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last because Serve uses fd_ and sidecar_ without a lock.
  explicit Trickle(std::string sidecar) : sidecar_(std::move(sidecar)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ ends a body in progress at its next byte, and on Linux shutdown makes a blocked
  // accept return with an error. Serve has to leave its loop before join can return.
  ~Trickle() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts body bytes over the server's whole life, sidecars excluded. It is not reset between
  // connections, so a caller has to compare two readings.
  int bytes_sent() const { return sent_; }

 private:
  // Handles one connection at a time. A request for a .sha256 path is answered in full, after
  // which the next request, on this connection or a new one, gets the endless body. The path of
  // that second request on a reused connection is not looked at.
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A head may arrive in several pieces, so reading goes on until the blank line that ends it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Skips the four characters of "GET " and stops at the next space: "GET /a/b HTTP/1.1" gives
      // "/a/b".
      const std::string path = head.substr(4, head.find(' ', 4) - 4);
      if (path.ends_with(".sha256")) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(sidecar_.size()) + "\r\n\r\n" + sidecar_;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        // The same connection may be reused for the binary: keep reading it.
        head.clear();
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // Nothing more came, so the client has closed this connection. It may fetch the binary
        // over a new one, which the outer loop accepts.
        if (head.empty()) {
          ::close(c);
          continue;
        }
      }
      // At 5 ms or more per byte, this length would take at least 500,000 s, over five days, so a
      // run always ends first.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // MSG_NOSIGNAL turns a write to a client that has gone into a failed send, which ends the
      // loop; otherwise SIGPIPE would kill the whole test process.
      while (!stop_ && ::send(c, "x", 1, MSG_NOSIGNAL) == 1) {
        ++sent_;
        std::this_thread::sleep_for(5ms);
      }
      ::close(c);
    }
  }

  std::string sidecar_;
  int fd_ = -1;
  unsigned short port_ = 0;
  // The test thread and Serve share these two while both run, so they are atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Runs the built binary against one S3 peer shared by the suite, while each test gets a directory
// of its own. Objects stay in the peer from one test to the next, so a test that needs an object
// to be absent has to use a version that no other test publishes.
class HoisterTest : public ::testing::Test {
 protected:
  // curl is initialised here, before the first HTTP call and before a test starts threads of its
  // own, since global initialisation is not something to race.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    s3_ = new Peer(Peer::Start({"/usr/bin/python3", TESSIVO_S3_PEER, "--bucket", "tessivo-releases", "--bucket",
                                "tessivo-release-registry", "--key", kAccess + ":" + kSecret, "--key",
                                kSessionAccess + ":" + kSessionSecret + ":" + kSessionToken}));
  }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }

  // The process id and a counter keep the directory apart from those of other tests and parallel
  // runs; removing it first clears what an earlier process with the same id may have left. The
  // home inside is passed as HOME, so settings in the real user's home do not leak in.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("hoister-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    HTTP("POST", s3_->url + "/_peer/reset");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Publishes a release: the binary and its sidecar in the sum tool's format.
  std::string Publish(const std::string& version, const std::string& content,
                      const std::string& arch = "arm64") {
    const std::string key = kPrefix + "/" + version + "/router-linux-" + arch;
    const std::string digest = SHA256Hex(content);
    // These are EXPECT because ASSERT returns without a value and would not compile in a function
    // that returns a string.
    EXPECT_EQ(Put("tessivo-releases", key, content), 200);
    EXPECT_EQ(Put("tessivo-releases", key + ".sha256", digest + "  router-linux-" + arch + "\n"), 200);
    return digest;
  }
  // Goes through the peer's own /_peer/put path, which takes the object without a signature, so a
  // test can set up data independently of the credentials it is about to try out.
  static long Put(const std::string& bucket, const std::string& key, const std::string& body) {
    return HTTP("PUT", s3_->url + "/_peer/put/" + bucket + "/" + key, body);
  }

  struct Run {
    ExitStatus status;
    std::string err;
  };
  // Runs hoister with the environment of a host whose credentials are in the environment.
  Run Hoist(std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {}, const char* umask = "022") {
    // The defaults reach the S3 peer with the plain key pair and turn instance metadata off, so a
    // test that passes no env does not depend on that service.
    std::vector<std::pair<std::string, std::string>> set_env = {
        {"HOME", (dir / "home").string()},
        {"AWS_ENDPOINT_URL_S3", s3_->url},
        {"AWS_ACCESS_KEY_ID", kAccess},
        {"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    // An entry replaces the default of the same name. An empty value only removes it:
    // {"AWS_ACCESS_KEY_ID", ""} leaves that name out of set_env instead of setting it to an empty
    // string.
    for (auto& kv : env) {
      std::erase_if(set_env, [&](const auto& e) { return e.first == kv.first; });
      if (!kv.second.empty()) set_env.push_back(kv);
    }
    // The shell sets the mask in the child alone, leaving this process's mask as it is. The
    // binary's path arrives as $0 and the arguments as a quoted "$@", so they are not split again.
    // With exec the shell becomes hoister, and the exit status is hoister's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string("umask ") + umask + "; exec \"$0\" \"$@\"",
                                     TESSIVO_HOISTER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p({argv, set_env,
               {"AWS_ENDPOINT_URL", "AWS_REGION", "AWS_PROFILE", "AWS_SESSION_TOKEN",
                "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY", "AWS_SECRET_KEY",
                "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONFIG_FILE",
                "AWS_SHARED_CREDENTIALS_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT"}});
    auto status = p.WaitExit(60s);
    // If the process has not ended within 60 s, status holds a default ExitStatus, and err still
    // gets what was logged so far.
    Run r{status.value_or(ExitStatus{}), ""};
    // The newline is put back after each line, so a test can match the end of a record as well as
    // its text.
    for (const auto& l : p.Lines(Stream::Stderr)) r.err += l + "\n";
    return r;
  }

  // Requests the S3 front saw for the bucket.
  std::vector<std::string> Seen(const std::string& bucket) const {
    // Keeps the order of the peer's log and repeats, so comparing with a whole list also catches
    // an extra request.
    std::vector<std::string> out;
    for (const auto& r : s3_->Requests()) {
      const std::string path = r.value("path", "");
      if (path.starts_with("/" + bucket + "/")) out.push_back(path);
    }
    return out;
  }

  // Finds what an unfinished install would leave beside a destination named router: names that
  // begin with "router.", except the version record. The binary itself has no dot and does not
  // match. A directory that does not exist gives an empty list.
  std::vector<std::string> TempFiles(const fs::path& d) const {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string name = e.path().filename().string();
      if (name.find("router.") == 0 && name != "router.version") out.push_back(name);
    }
    return out;
  }

  fs::path dir;
  static Peer* s3_;
  static inline int counter_ = 0;
};

Peer* HoisterTest::s3_ = nullptr;

TEST_F(HoisterTest, APinnedVersionIsInstalledVerifiedAndThenLeftAlone) {
  const std::string content = "#!/bin/sh\necho router 1.4.0\n";
  const std::string digest = Publish("1.4.0", content);
  const fs::path dest = dir / "opt" / "tessivo" / "bin" / "router";  // none of it exists yet

  // Both a version and a pointer key are given, and the version has to win. The mask 077 would cut
  // a plain 0755 down to 0700, so the check on permissions below shows that the mode is applied in
  // spite of it.
  auto r = Hoist({"-version", "1.4.0", "-version-key", "pointers/stable", "-dest", dest.string(),
                  "-mode", "0755"},
                 {}, "077");
  ASSERT_EQ(r.status, ExitStatus::Code(0)) << r.err;
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));  // whatever the umask
  EXPECT_EQ(ReadFile(dest.string() + ".version"), "1.4.0");
  EXPECT_NE(r.err.find("msg=installed version=1.4.0 dest=" + dest.string() + " sha256=" + digest),
            std::string::npos)
      << r.err;
  // Before the download, a record names the object and its length; a quick one shows no more.
  EXPECT_NE(r.err.find("level=INFO msg=downloading key=" + kPrefix + "/1.4.0/router-linux-arm64 size=" +
                       std::to_string(content.size()) + "\n"),
            std::string::npos)
      << r.err;
  // find gives the first position of each, so this checks the order of the two records.
  EXPECT_LT(r.err.find("msg=downloading"), r.err.find("msg=installed"));
  EXPECT_EQ(r.err.find("download progress"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no terminal, no line drawn";
  EXPECT_EQ(r.err.find("resolved the version"), std::string::npos);
  EXPECT_TRUE(Seen("tessivo-release-registry").empty());  // a pinned version never reads the registry
  EXPECT_TRUE(TempFiles(dest.parent_path()).empty());

  // Identical now: nothing is fetched and the record is not rewritten.
  fs::remove(dest.string() + ".version");
  // Empties the request log but keeps the published objects, so the list checked below holds the
  // second run's requests alone.
  HTTP("POST", s3_->url + "/_peer/reset");
  r = Hoist({"-version", "1.4.0", "-dest", dest.string()});
  ASSERT_EQ(r.status, ExitStatus::Code(0)) << r.err;
  EXPECT_NE(r.err.find("msg=\"installed already, leaving it alone\" version=1.4.0"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dest.string() + ".version"));
  // The sidecar's digest is enough to tell that the file in place is the right one, so the binary
  // itself is not requested.
  EXPECT_EQ(Seen("tessivo-releases"),
            std::vector<std::string>{"/tessivo-releases/" + kPrefix + "/1.4.0/router-linux-arm64.sha256"});

  // Decimal 493 is 0755 too; decimal 755 is not.
  fs::remove(dest);
  // The binary was removed first: with matching content in place the run would stop at "installed
  // already", and the mode would not be put to use.
  ASSERT_EQ(Hoist({"-version", "1.4.0", "-dest", dest.string(), "-mode", "493"}).status,
            ExitStatus::Code(0));
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));
  fs::remove(dest);
  ASSERT_EQ(Hoist({"-version", "1.4.0", "-dest", dest.string(), "-mode", "755"}).status,
            ExitStatus::Code(0));
  // Decimal 755 is octal 1363. The expected value is 0363, so the bit above 0777 does not reach
  // the file.
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(755 & 0777));
}

TEST_F(HoisterTest, TheUsageShowsTheModeInOctal) {
  // Asking for help counts as success, and the text goes to stderr, the stream that Run collects.
  auto r = Hoist({"-h"});
  EXPECT_EQ(r.status, ExitStatus::Code(0));
  EXPECT_NE(r.err.find("\n  -mode int\n    \tfile mode for the installed binary (default 0755)\n"),
            std::string::npos)
      << r.err;
}

// On a terminal the download is a line redrawn in place, not records, and the line is gone
// before the next record begins.
TEST_F(HoisterTest, OnATerminalProgressIsALineClearedBeforeTheNextRecord) {
  // 4 << 20 is 4,194,304 bytes, which the progress line has to show as exactly 4.0 MiB.
  const std::string content(4 << 20, 'p');
  Publish("1.4.0", content);
  const fs::path dest = dir / "router";
  const std::vector<std::string> args = {TESSIVO_HOISTER_BINARY, "-version", "1.4.0", "-dest",
                                         dest.string()};
  const std::vector<std::string> env = {
      "HOME=" + (dir / "home").string(), "AWS_ENDPOINT_URL_S3=" + s3_->url,
      "AWS_ACCESS_KEY_ID=" + kAccess, "AWS_SECRET_ACCESS_KEY=" + kSecret,
      "AWS_EC2_METADATA_DISABLED=true"};
  // Everything the child needs is made before the fork: this process has threads.
  std::vector<char*> argv, envp;
  // execve wants arrays of plain char pointers that end in a null. They point into args and env,
  // which therefore must not change or go away before the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int terminal = -1;  // the pseudo-terminal's controlling side, ours to close
  // The child gets the pseudo-terminal as its stdin, stdout and stderr, which a pipe could not
  // stand in for here. After the fork it calls nothing but execve and _exit, since another thread
  // may have held a lock at that moment.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pollfd p{terminal, POLLIN, 0};
    // The time left is worked out again on every turn, so steady output cannot stretch the wait
    // past 60 s in total.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program has ended and closed its side
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code may only be read after WIFEXITED, as a child killed by a signal has none.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  EXPECT_EQ(ReadFile(dest), content);

  // The order wanted in the stream is the downloading record, the progress line drawn one or more
  // times, the erase sequence, then the installed record. The erase sequence is four characters, a
  // carriage return, ESC, [ and K, which is the 4 added to cleared further down to reach the next
  // record.
  const size_t started = out.find("level=INFO msg=downloading key=");
  const size_t line = out.find("\rdownloading ");
  const size_t last_line = out.rfind("\rdownloading ");
  const size_t cleared = out.rfind("\r\x1b[K");
  const size_t installed = out.find("level=INFO msg=installed version=1.4.0");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(line, std::string::npos) << out;
  ASSERT_NE(cleared, std::string::npos) << out;
  ASSERT_NE(installed, std::string::npos) << out;
  EXPECT_LT(started, line);
  EXPECT_LT(last_line, cleared);
  // Takes the first drawing of the line, from its carriage return up to the next escape character.
  EXPECT_THAT(out.substr(line, out.find('\x1b', line) - line),
              ::testing::MatchesRegex("\rdownloading [0-9.]+ [KMG]?i?B of 4\\.0 MiB, .*/s.*"));
  // The record after the line starts on a clean line of its own.
  EXPECT_EQ(out.substr(cleared + 4, 5), "time=") << out;
  EXPECT_LT(cleared, installed);
  EXPECT_EQ(out.find("download progress"), std::string::npos) << out;
}

// A mode outside 0 to 07777 is a bad flag value, however it is written: nothing is installed,
// and nothing wraps round to a mode that would be applied.
TEST_F(HoisterTest, AModeOutsideThePermissionBitsIsABadFlagValue) {
  Publish("1.4.0", "#!/bin/sh\n");
  const fs::path dest = dir / "bin" / "router";
  // The range ends at 07777, which is 4095, so 010000 and 4096 are the first value beyond it. The
  // large ones would pass if cut to 32 bits: 4294967296 becomes 0, while 0x1000001ed and
  // -4294966803 both become 493, which is 0755.
  for (const char* mode : {"-1", "010000", "4096", "4294967296", "0x1000001ed", "-4294966803"}) {
    auto r = Hoist({"-version", "1.4.0", "-dest", dest.string(), "-mode", mode});
    EXPECT_EQ(r.status, ExitStatus::Code(2)) << mode << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("invalid value \"" + std::string(mode) +
                                  "\" for flag -mode: value out of range\nUsage of hoister:"))
        << r.err;
    // The flag is refused before the work starts, so not even the directory for the binary is
    // made.
    EXPECT_FALSE(fs::exists(dest.parent_path())) << mode;
  }
  // Both ends of the range are valid. The file is removed after each run so that the next one
  // installs again; that needs write access to the directory, not to the file, and so works for
  // mode 0 too.
  for (const char* mode : {"0", "07777"}) {
    auto r = Hoist({"-version", "1.4.0", "-dest", dest.string(), "-mode", mode});
    EXPECT_EQ(r.status, ExitStatus::Code(0)) << mode << "\n" << r.err;
    fs::remove(dest);
  }
}

// Under umask 000 the directories made for the binary are still 0755: nobody but their owner
// may swap the binary inside.
TEST_F(HoisterTest, DirectoriesMadeUnderAnEmptyMaskAreNotWorldWritable) {
  Publish("1.4.0", "#!/bin/sh\n");
  const fs::path dest = dir / "opt" / "tessivo" / "router";
  // With mask 000 nothing is taken off a requested mode, so the permissions found afterwards are
  // the ones the binary asked for.
  auto r = Hoist({"-version", "1.4.0", "-dest", dest.string()}, {}, "000");
  ASSERT_EQ(r.status, ExitStatus::Code(0)) << r.err;
  for (const auto& made : {dir / "opt", dir / "opt" / "tessivo"}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0755)) << made;
  }
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest.string() + ".version").permissions(), fs::perms(0644));
}

// The flow in this process, with the flush of the directory failing after the rename (no real
// directory can be made to fail it on demand): the binary is installed, so the version is
// recorded, the run succeeds, and the failed flush is a warning.
TEST_F(HoisterTest, AFailedDirectoryFlushAfterTheRenameStillRecordsTheVersion) {
  const std::string content = "#!/bin/sh\necho router 1.4.0\n";
  const std::string digest = Publish("1.4.0", content);
  const fs::path dest = dir / "router";
  const std::vector<std::pair<const char*, std::string>> env = {
      {"HOME", (dir / "home").string()},
      {"AWS_ENDPOINT_URL_S3", s3_->url},
      {"AWS_ACCESS_KEY_ID", kAccess},
      {"AWS_SECRET_ACCESS_KEY", kSecret},
      {"AWS_EC2_METADATA_DISABLED", "true"}};
  // run is called in this process and reads its settings from the environment, so the variables
  // that Hoist would hand to a child are set here.
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  // The logger's callback holds its own reference, so the lines live as long as either the test or
  // the logger needs them.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto logger = std::make_shared<tessivo::log::Logger>(
      tessivo::log::Level::Info, [lines](std::string_view line) { lines->emplace_back(line); });
  const auto real = hoister::syncDirectory;
  // Stands in for the real flush and reports EIO for the directory it is given, whose text
  // "input/output error" is looked for in the warning below.
  hoister::syncDirectory = [](const std::string& d) -> tessivo::Status {
    return tessivo::Fail(tessivo::SysError("sync", d, EIO));
  };
  // Only two fields are set. The others keep their defaults, which have to match what Publish
  // stored: the arm64 binary under kPrefix.
  hoister::options opts;
  opts.Version = "1.4.0";
  opts.Dest = dest.string();
  const auto st =
      hoister::run(tessivo::Context{std::chrono::steady_clock::now() + 60s, {}}, logger, opts);
  // The real function and the environment are put back before the first assertion, because a
  // failing ASSERT returns at once and would leave both changed for later tests.
  hoister::syncDirectory = real;
  for (const auto& [name, value] : env) ::unsetenv(name);

  std::string log;
  for (const auto& l : *lines) log += l + "\n";
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << log;
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_EQ(ReadFile(dest.string() + ".version"), "1.4.0");
  // Exactly three records are expected, in this order: downloading, the warning, installed. The
  // install must not be reported as a failure as well.
  ASSERT_EQ(lines->size(), 3u) << log;
  EXPECT_NE((*lines)[0].find("level=INFO msg=downloading key="), std::string::npos) << log;
  EXPECT_NE(
      (*lines)[1].find("level=WARN msg=\"could not flush the destination directory\" dest=" +
                       dest.string() + " error=\"sync " + dir.string() + ": input/output error\""),
      std::string::npos)
      << log;
  EXPECT_NE((*lines)[2].find("level=INFO msg=installed version=1.4.0"), std::string::npos) << log;
}

TEST_F(HoisterTest, TheVersionComesFromTheRegistryPointer) {
  const std::string content(300000, 'r');
  Publish("2.0.1", content, "amd64");
  // The spaces and the newline around the version have to be trimmed, or they would end up in the
  // object key.
  ASSERT_EQ(Put("tessivo-release-registry", "pointers/stable", "  2.0.1\n"), 200);
  const fs::path dest = dir / "router";
  WriteFile(dest.string() + ".version", "1.999.999-old");

  auto r = Hoist({"-version-key", "pointers/stable", "-arch", "amd64", "-dest", dest.string()},
                 {{"AWS_REGION", "eu-central-1"}});
  ASSERT_EQ(r.status, ExitStatus::Code(0)) << r.err;
  // Each bucket is read with a client of its own region, and the requests are signed for it.
  for (const auto& q : s3_->Requests()) {
    const std::string path = q.value("path", "");
    // AWS_REGION moves only the releases bucket; the registry keeps its own default region.
    const std::string want = path.starts_with("/tessivo-release-registry/") ? "us-east-1" : "eu-central-1";
    EXPECT_EQ(q.value("region", ""), want) << path;
  }
  EXPECT_NE(r.err.find("msg=\"resolved the version to install\" version=2.0.1 pointer=pointers/stable"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_EQ(ReadFile(dest.string() + ".version"), "2.0.1");  // the longer old text is gone
}

TEST_F(HoisterTest, FailuresLeaveTheDestinationAsItWas) {
  const std::string content = "the real binary";
  const std::string digest = Publish("1.0.0", content);
  // The sidecar is well formed but names the digest of other content, so the mismatch shows only
  // once the binary has been downloaded.
  ASSERT_EQ(Put("tessivo-releases", kPrefix + "/3.0.0/router-linux-arm64", "tampered"), 200);
  ASSERT_EQ(Put("tessivo-releases", kPrefix + "/3.0.0/router-linux-arm64.sha256", digest + "\n"), 200);
  // 64 characters, the right length, but g is not a hex digit. No binary is put for 4.0.0: the run
  // has to stop at the sidecar.
  ASSERT_EQ(Put("tessivo-releases", kPrefix + "/4.0.0/router-linux-arm64.sha256",
                std::string(63, 'a') + "g  router-linux-arm64\n"),
            200);
  // The right digest for the right content, only in upper case. It is still refused, so the
  // comparison is exact.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_EQ(Put("tessivo-releases", kPrefix + "/5.0.0/router-linux-arm64", content), 200);
  ASSERT_EQ(Put("tessivo-releases", kPrefix + "/5.0.0/router-linux-arm64.sha256", upper), 200);
  ASSERT_EQ(Put("tessivo-release-registry", "pointers/blank", " \n\n"), 200);

  const fs::path dest = dir / "router";
  const std::string key = kPrefix + "/3.0.0/router-linux-arm64";
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  } cases[] = {
      {{"-version", "3.0.0"}, {},
       "install " + key + ": is " + SHA256Hex("tampered") + ", not the " + digest +
           " its sidecar names"},
      {{"-version", "5.0.0"}, {}, "not the " + upper + " its sidecar names"},
      {{"-version", "4.0.0"}, {},
       "read the checksum for " + kPrefix + "/4.0.0/router-linux-arm64: \\\"" + std::string(63, 'a') +
           "g\\\" is not a sha256: "},
      {{"-version", "9.9.9"}, {},
       "read the checksum for " + kPrefix + "/9.9.9/router-linux-arm64: S3 GetObject s3://tessivo-releases/" +
           kPrefix + "/9.9.9/router-linux-arm64.sha256: HTTP 404: NoSuchKey"},
      {{"-version-key", "pointers/blank"}, {},
       "resolve pointers/blank: the pointer is empty"},
      {{"-version", "1.0.0"}, {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}},
       "HTTP 403: SignatureDoesNotMatch"},
      {{"-version", "1.0.0"}, {{"AWS_ACCESS_KEY_ID", "AKIDNOBODY"}}, "HTTP 403: InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    // Written anew for every case, so each one shows by itself that the old file survives.
    WriteFile(dest, "old binary");
    auto args = c.args;
    args.insert(args.end(), {"-dest", dest.string()});
    auto r = Hoist(args, c.env);
    // Code 1 is a run that failed; a bad flag value ends with 2 instead.
    EXPECT_EQ(r.status, ExitStatus::Code(1)) << c.want;
    EXPECT_NE(r.err.find("msg=\"could not install the binary\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dest), "old binary") << c.want;
    EXPECT_TRUE(TempFiles(dir).empty()) << c.want;
  }

  // A destination that is a directory is not skipped, and cannot be replaced.
  fs::remove(dest);
  // The object and its checksum are good here, so the failure comes only when the file is put in
  // place. The finished download must still be cleaned up.
  fs::create_directories(dest);
  auto r = Hoist({"-version", "1.0.0", "-dest", dest.string()});
  EXPECT_EQ(r.status, ExitStatus::Code(1));
  EXPECT_NE(r.err.find("install " + kPrefix + "/1.0.0/router-linux-arm64: install at " + dest.string() + ": "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(TempFiles(dir).empty());
}

TEST_F(HoisterTest, TheRunEndsAtItsDeadlineAndAKilledRunLeavesTheOldBinary) {
  // The body never ends, so this digest is never compared; it only has to be a valid one to get
  // the run as far as the download.
  const std::string sidecar = SHA256Hex("never") + "  router-linux-arm64\n";
  Trickle slow(sidecar);
  const fs::path dest = dir / "router";
  WriteFile(dest, "old binary");
  // The sidecar comes at once, so the 700 ms run out during the binary, and the error names the
  // download step.
  auto r = Hoist({"-version", "1.0.0", "-dest", dest.string(), "-timeout", "700ms"},
                 {{"AWS_ENDPOINT_URL_S3", slow.URL()}});
  EXPECT_EQ(r.status, ExitStatus::Code(1));
  EXPECT_NE(r.err.find("install " + kPrefix + "/1.0.0/router-linux-arm64: download: context deadline exceeded"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(dest), "old binary");
  EXPECT_TRUE(TempFiles(dir).empty());

  // Killed outright mid-transfer: the old binary stays whole at its path.
  std::vector<std::string> argv = {TESSIVO_HOISTER_BINARY, "-version", "1.0.0", "-dest", dest.string()};
  Process p({argv,
             {{"HOME", (dir / "home").string()}, {"AWS_ENDPOINT_URL_S3", slow.URL()},
              {"AWS_ACCESS_KEY_ID", kAccess}, {"AWS_SECRET_ACCESS_KEY", kSecret},
              {"AWS_EC2_METADATA_DISABLED", "true"}},
             {}});
  // The first run has sent bytes too, so progress is measured from here. Waiting for 20 more, for
  // about 2 s at most, makes sure that the second run is in the middle of its transfer when it is
  // killed.
  const int before = slow.bytes_sent();
  for (int i = 0; i < 200 && slow.bytes_sent() < before + 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(slow.bytes_sent(), before + 20);
  // SIGKILL cannot be caught, so the program gets no chance to clean up. That is why only the old
  // binary is checked after this, not the temporary files.
  p.Signal(SIGKILL);
  p.WaitExit(10s);
  EXPECT_EQ(ReadFile(dest), "old binary");
}

// In a log, a download that is still running after 10 s says how far it is, once per 10 s: a
// peer that trickles a body far too long to finish, and a run that ends at 14 s, between the
// first record and the second.
TEST_F(HoisterTest, ASlowDownloadInALogGetsAProgressRecordEvery10s) {
  Trickle slow(SHA256Hex("never") + "  router-linux-arm64\n");
  const fs::path dest = dir / "router";
  auto r = Hoist({"-version", "1.0.0", "-dest", dest.string(), "-timeout", "14s"},
                 {{"AWS_ENDPOINT_URL_S3", slow.URL()}});
  EXPECT_EQ(r.status, ExitStatus::Code(1));
  EXPECT_NE(r.err.find("level=INFO msg=downloading key=" + kPrefix +
                       "/1.0.0/router-linux-arm64 size=100000000\n"),
            std::string::npos)
      << r.err;
  std::vector<std::string> seen;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("msg=\"download progress\"") != std::string::npos) seen.push_back(line);
  }
  ASSERT_EQ(seen.size(), 1u) << r.err;
  // The byte count may not be zero. At 200 bytes a second or less, the time left comes to 138
  // hours or more, so the pattern has to allow for hours.
  EXPECT_THAT(seen[0], ::testing::MatchesRegex(".* level=INFO msg=\"download progress\" bytes=[1-9][0-9]* "
                                              "size=100000000 rate=[0-9.]+[KMG]?i?B/s left=[0-9hms]+"));
  EXPECT_LT(r.err.find("msg=downloading"), r.err.find("download progress"));
  EXPECT_LT(r.err.find("download progress"), r.err.find("could not install the binary"));
}

TEST_F(HoisterTest, CredentialsComeFromTheStandardChain) {
  Publish("1.0.0", "binary");
  ASSERT_EQ(Put("tessivo-release-registry", "pointers/stable", "1.0.0"), 200);
  // This peer hands out the session keys, which the S3 peer also knows, so an install that
  // succeeds through it shows that the token was passed on. The container token is what its
  // container endpoint asks for.
  Peer meta = Peer::Start({"/usr/bin/python3", TESSIVO_METADATA_PEER, "--key",
                           kSessionAccess + ":" + kSessionSecret + ":" + kSessionToken,
                           "--container-token", "container-secret"});
  const fs::path creds = dir / "home" / "credentials";
  WriteFile(creds, "[ops]\naws_access_key_id = " + kAccess + "\naws_secret_access_key = " + kSecret + "\n");
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Hoist drops a variable whose value is empty. Without this the keys in its default environment
  // would be found, and the later sources would not be tried.
  const Env no_keys = {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}};
  auto with = [&](Env more) {
    Env env = no_keys;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  const struct {
    const char* name;
    Env env;
    std::string fails_with;  // empty: installs
  } cases[] = {
      {"environment, with a session token",
       {{"AWS_ACCESS_KEY_ID", kSessionAccess}, {"AWS_SECRET_ACCESS_KEY", kSessionSecret},
        {"AWS_SESSION_TOKEN", kSessionToken}},
       ""},
      {"environment, a session key without its token",
       {{"AWS_ACCESS_KEY_ID", kSessionAccess}, {"AWS_SECRET_ACCESS_KEY", kSessionSecret}},
       "HTTP 403"},
      {"shared credentials file", with({{"AWS_SHARED_CREDENTIALS_FILE", creds.string()}, {"AWS_PROFILE", "ops"}}),
       ""},
      {"container endpoint",
       with({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", meta.url + "/creds"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret"}}),
       ""},
      {"container endpoint, wrong token",
       with({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", meta.url + "/creds"},
             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "guess"}}),
       "container credentials: "},
      {"instance metadata",
       with({{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", meta.url}}), ""},
      {"nothing anywhere", no_keys, "no credentials: "},
  };
  for (const auto& c : cases) {
    const fs::path dest = dir / "router";
    // A matching binary left by the case before would count as installed already, and success
    // would then say nothing about reading the object.
    fs::remove(dest);
    auto r = Hoist({"-version", "1.0.0", "-dest", dest.string()}, c.env);
    if (c.fails_with.empty()) {
      EXPECT_EQ(r.status, ExitStatus::Code(0)) << c.name << "\n" << r.err;
      EXPECT_EQ(ReadFile(dest), "binary") << c.name;
    } else {
      EXPECT_EQ(r.status, ExitStatus::Code(1)) << c.name;
      EXPECT_NE(r.err.find(c.fails_with), std::string::npos) << c.name << "\n" << r.err;
    }
  }

  // Each client walks the chain once: a second one is built only for a registry in another
  // region, even one that differs only in case.
  auto token_requests = [&] {
    // The instance metadata exchange begins with a PUT for a token, so counting those requests
    // counts how many clients went looking for credentials.
    int n = 0;
    for (const auto& q : meta.Requests()) {
      n += q.value("method", "") == "PUT" && q.value("path", "") == "/latest/api/token";
    }
    return n;
  };
  const Env imds = with({{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", meta.url}});
  for (const auto& [region, clients] : std::vector<std::pair<std::string, int>>{
           {"us-east-1", 1}, {"eu-west-1", 2}, {"US-EAST-1", 2}}) {
    // The metadata peer's log keeps growing from run to run, so each run is judged by the
    // difference.
    const int before = token_requests();
    fs::remove(dir / "router");
    auto r = Hoist({"-version-key", "pointers/stable", "-region", region,
                    "-version-region", "us-east-1", "-dest", (dir / "router").string()},
                   imds);
    EXPECT_EQ(r.status, ExitStatus::Code(0)) << region << "\n" << r.err;
    EXPECT_EQ(token_requests() - before, clients) << region;
  }
}

}  // namespace
