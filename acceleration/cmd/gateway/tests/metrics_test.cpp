// The gateway binary's metrics listener, scraped as an operator would: promtool must accept the
// text, and a real Prometheus server that scrapes it must show the counts of known traffic.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "acceleration/internal/auth/apikey.hpp"
#include "testing/gateway.hpp"
#include "testing/pg.hpp"
#include "testing/process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tessivo::test::Env;
using tessivo::test::GatewayProcess;
using tessivo::test::IssueKey;
using tessivo::test::Key;
using tessivo::test::PgSchema;
using tessivo::test::Process;
using tessivo::test::Stream;
using tessivo::test::TokenFor;

constexpr char kKEK[] = "metrics test kek";
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  unsigned status = 0;
  std::string content_type, body;
};

// One request on a fresh connection to 127.0.0.1; status 0 when it failed.
Reply Fetch(unsigned short port, http::verb verb, const std::string& target,
            const Headers& headers = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  const auto& res = parser.get();
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

std::string Scrape(unsigned short port) {
  const Reply r = Fetch(port, http::verb::get, "/metrics");
  EXPECT_EQ(r.status, 200u) << r.body;
  return r.body;
}

// Sample lines, "name{labels}" as written to its value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

double Sample(const std::string& text, const std::string& series) {
  const auto samples = Samples(text);
  const auto it = samples.find(series);
  return it == samples.end() ? -1 : it->second;
}

std::string Outcome(const std::string& outcome) {
  return "gateway_requests_total{outcome=\"" + outcome + "\"}";
}

// Scrapes until `series` has `value`, for at most 10 s; the last scrape.
std::string ScrapeUntil(unsigned short port, const std::string& series, double value) {
  std::string text;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    text = Scrape(port);
    if (Sample(text, series) == value) break;
  }
  return text;
}

// promtool's verdict on the exposition `text`: its exit status 0 and what it said.
std::pair<int, std::string> PromtoolCheck(const std::string& text) {
  const auto file =
      std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << text;
  const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string said;
  char buf[512];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) said += buf;
  const int status = pipe ? ::pclose(pipe) : -1;
  std::filesystem::remove(file);
  return {status, said};
}

// A gateway whose metrics listen on a loopback port of their own; constructed once it serves.
class MeteredGateway : public GatewayProcess {
 public:
  explicit MeteredGateway(const std::string& upstream, Env changes = {})
      : GatewayProcess(upstream, With(std::move(changes))) {
    EXPECT_TRUE(WaitServing());
    const auto line = Process().WaitForLine(
        Stream::Stderr, [](std::string_view l) { return l.find("metrics listening") != l.npos; },
        10s);
    if (!line) {
      ADD_FAILURE() << "no \"metrics listening\" record";
      return;
    }
    metrics_port_ = static_cast<unsigned short>(
        std::stoi(tessivo::test::Get(tessivo::test::ParseRecord(*line), "port")));
  }
  unsigned short metrics_port() const { return metrics_port_; }

 private:
  static Env With(Env changes) {
    changes.insert(changes.begin(), {"GATEWAY_METRICS_ADDR", "127.0.0.1:0"});
    return changes;
  }
  unsigned short metrics_port_ = 0;
};

TEST(GatewayMetrics, ListenerServesOnlyGetMetricsInTheFormatPromtoolTakes) {
  auto upstream = tessivo::test::StartUpstream();
  MeteredGateway gateway(upstream.URL());
  ASSERT_EQ(Fetch(gateway.Port(), http::verb::get, "/health").status, 200u);
  // A well-formed key that cannot be looked up: the key store is not there.
  ASSERT_EQ(
      Fetch(gateway.Port(), http::verb::get, "/v1/x",
            {{"X-Api-Key", tessivo::auth::NewKey("test").value()}, {"Authorization", "Bearer x"}})
          .status,
      401u);

  const struct {
    http::verb verb;
    std::string target;
    unsigned status;
  } cases[] = {
      {http::verb::get, "/metrics", 200},
      {http::verb::get, "/metrics?x=1", 200},
      {http::verb::get, "/", 404},
      {http::verb::get, "/metrics/x", 404},
      {http::verb::post, "/metrics", 405},
      {http::verb::head, "/metrics", 405},
      {http::verb::delete_, "/metrics", 405},
  };
  for (const auto& c : cases) {
    const Reply r = Fetch(gateway.metrics_port(), c.verb, c.target);
    EXPECT_EQ(r.status, c.status) << c.verb << " " << c.target;
    if (c.status == 200) EXPECT_EQ(r.content_type, "text/plain; version=0.0.4");
  }

  const std::string text =
      ScrapeUntil(gateway.metrics_port(), "gateway_request_duration_seconds_count", 2);
  EXPECT_EQ(Sample(text, Outcome("passed")), 1) << text;
  EXPECT_EQ(Sample(text, Outcome("unauthorized")), 1) << text;
  EXPECT_EQ(Sample(text, "gateway_request_duration_seconds_count"), 2) << text;
  EXPECT_EQ(Sample(text, "gateway_upstream_response_seconds_count"), 1) << text;
  EXPECT_EQ(Sample(text, "gateway_requests_in_flight"), 0) << text;
  // The key store is unreachable: the lookup failed.
  EXPECT_GE(Sample(text, "gateway_keystore_pool_failures_total"), 1) << text;
  const auto [status, said] = PromtoolCheck(text);
  EXPECT_EQ(status, 0) << said << text;
}

// An upgrade is counted once the tunnel opens; the tunnel counts as open until it closes and no
// longer as a request in flight. A router that cannot be reached counts as a 502.
TEST(GatewayMetrics, CountsUpgradesTunnelsAndAnUnreachableRouter) {
  auto upstream = tessivo::test::StartUpstream();
  MeteredGateway gateway(upstream.URL());
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), gateway.Port()});
    websocket::stream<tcp::socket&> ws(socket);
    ws.handshake("client.example", "/health?route=/ws");
    ws.text(true);
    ws.write(asio::buffer(std::string("hello")));
    beast::flat_buffer in;
    ws.read(in);
    const std::string text = Scrape(gateway.metrics_port());
    EXPECT_EQ(Sample(text, Outcome("upgraded")), 1) << text;
    EXPECT_EQ(Sample(text, Outcome("passed")), 0) << text;
    EXPECT_EQ(Sample(text, "gateway_tunnels_open"), 1) << text;
    EXPECT_EQ(Sample(text, "gateway_requests_in_flight"), 0) << text;
    ws.close(websocket::close_code::normal);
  }
  const std::string after = ScrapeUntil(gateway.metrics_port(), "gateway_tunnels_open", 0);
  EXPECT_EQ(Sample(after, "gateway_tunnels_open"), 0) << after;
  EXPECT_EQ(Sample(after, Outcome("upgraded")), 1) << after;

  const tessivo::test::PortReservation nobody;  // bound, not listening: connecting is refused
  MeteredGateway stranded("http://127.0.0.1:" + std::to_string(nobody.Port()));
  ASSERT_EQ(Fetch(stranded.Port(), http::verb::get, "/health").status, 502u);
  // Counted once the answer is written, which may be just after the client has read it.
  const std::string text = ScrapeUntil(stranded.metrics_port(), Outcome("bad_gateway"), 1);
  EXPECT_EQ(Sample(text, Outcome("bad_gateway")), 1) << text;
  EXPECT_EQ(Sample(text, "gateway_upstream_response_seconds_count"), 0) << text;
}

// A setting that cannot work stops the gateway at start with the reason; with none, there is no
// listener.
TEST(GatewayMetrics, TheSettingIsCheckedAtStart) {
  auto upstream = tessivo::test::StartUpstream();
  const tessivo::test::PortReservation taken;
  {
    // Bound and listening: the gateway cannot bind it.
    asio::io_context io;
    tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
    const struct {
      std::string value, error;
    } cases[] = {
        {"localhost", "GATEWAY_METRICS_ADDR: address localhost: missing port in address"},
        {"127.0.0.1:99999", "GATEWAY_METRICS_ADDR: address 127.0.0.1:99999: invalid port"},
        {busy_addr, "listen tcp " + busy_addr + ": bind: Address already in use"},
    };
    for (const auto& c : cases) {
      GatewayProcess gateway(upstream.URL(), {{"GATEWAY_METRICS_ADDR", c.value}});
      const auto status = gateway.Process().WaitExit(10s);
      ASSERT_TRUE(status) << c.value;
      EXPECT_EQ(*status, tessivo::test::ExitStatus::Code(1)) << c.value;
      const auto records = gateway.Records();
      ASSERT_FALSE(records.empty()) << c.value;
      EXPECT_EQ(tessivo::test::Get(records.back(), "msg"), "gateway stopped");
      EXPECT_EQ(tessivo::test::Get(records.back(), "error"), c.error);
    }
  }
  GatewayProcess plain(upstream.URL());
  ASSERT_TRUE(plain.WaitServing());
  EXPECT_EQ(Fetch(plain.Port(), http::verb::get, "/health").status, 200u);
  plain.Stop();
  for (const auto& line : plain.Lines()) EXPECT_EQ(line.find("metrics"), std::string::npos) << line;
}

unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A Prometheus server on loopback, scraping `target` every 200 ms into a temporary directory.
class PrometheusServer {
 public:
  explicit PrometheusServer(const std::string& target)
      : dir_(std::filesystem::temp_directory_path() / ("prometheus-" + std::to_string(::getpid()))),
        port_(FreePort()) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(dir_ / "prometheus.yml") << "global:\n"
                                              "  scrape_interval: 200ms\n"
                                              "  scrape_timeout: 200ms\n"
                                              "scrape_configs:\n"
                                              "  - job_name: gateway\n"
                                              "    static_configs:\n"
                                              "      - targets: ['"
                                           << target << "']\n";
    process_ = std::make_unique<Process>(tessivo::test::SpawnOptions{
        {"/usr/bin/prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir_ / "data").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        {},
        {}});
  }
  ~PrometheusServer() {
    process_->Signal(SIGTERM);
    process_->WaitExit(10s);
    process_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The instant query's result: each series' labels (less __name__, job and instance) as text to
  // its value; empty while Prometheus is not answering yet.
  std::map<std::string, double> Query(const std::string& expr) {
    const Reply r = Fetch(port_, http::verb::get, "/api/v1/query?query=" + expr);
    std::map<std::string, double> out;
    if (r.status != 200) return out;
    const auto json = nlohmann::json::parse(r.body);
    for (const auto& series : json["data"]["result"]) {
      std::string labels;
      for (const auto& [k, v] : series["metric"].items()) {
        if (k == "__name__" || k == "job" || k == "instance") continue;
        labels += k + "=" + v.get<std::string>() + ";";
      }
      out[labels] = std::stod(series["value"][1].get<std::string>());
    }
    return out;
  }

  // Queries until `until` holds for the answer, for at most 60 s; the last answer.
  std::map<std::string, double> QueryUntil(
      const std::string& expr,
      const std::function<bool(const std::map<std::string, double>&)>& until) {
    std::map<std::string, double> got;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      got = Query(expr);
      if (until(got)) break;
    }
    return got;
  }

  std::vector<std::string> Log() const { return process_->Lines(Stream::Stderr); }

 private:
  std::filesystem::path dir_;
  unsigned short port_;
  std::unique_ptr<Process> process_;
};

// Known traffic through a gateway with its key store, then what a Prometheus server that scraped
// the gateway shows: the requests by outcome and by app.
TEST(GatewayMetricsScrape, PrometheusShowsTheCountsOfKnownTraffic) {
  PgSchema db;
  auto upstream = tessivo::test::StartUpstream();
  // A bucket of three that does not refill within the test: the fourth keyed request is 429.
  MeteredGateway gateway(upstream.URL(), {{"GATEWAY_POSTGRES_DSN", db.DSN()},
                                          {"GATEWAY_AUTH_KEK", kKEK},
                                          {"GATEWAY_BURST", "3"},
                                          {"GATEWAY_RATE_PER_SECOND", "0.0001"}});
  const Key key = IssueKey(db, "app-m", "org-m", "s3cret", kKEK);
  const Headers good = {{"X-Api-Key", key.id}, {"Authorization", "Bearer " + TokenFor(key)}};
  const Headers bad = {{"X-Api-Key", key.id}, {"Authorization", "Bearer not-a-token"}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Fetch(gateway.Port(), http::verb::get, "/v1/x", good).status, 200u);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Fetch(gateway.Port(), http::verb::get, "/v1/x", bad).status, 401u);
  }
  ASSERT_EQ(Fetch(gateway.Port(), http::verb::get, "/v1/x", good).status, 429u);

  PrometheusServer prometheus("127.0.0.1:" + std::to_string(gateway.metrics_port()));
  const auto outcomes =
      prometheus.QueryUntil("gateway_requests_total", [](const auto& got) { return !got.empty(); });
  const std::map<std::string, double> want_outcomes = {
      {"outcome=passed;", 3},      {"outcome=unauthorized;", 2}, {"outcome=rate_limited;", 1},
      {"outcome=bad_gateway;", 0}, {"outcome=upgraded;", 0},     {"outcome=bad_request;", 0},
      {"outcome=client_gone;", 0},
  };
  EXPECT_EQ(outcomes, want_outcomes) << testing::PrintToString(prometheus.Log());
  // Only verified keys count by app: the three passed and the one refused for its rate.
  EXPECT_EQ(prometheus.Query("gateway_app_requests_total"),
            (std::map<std::string, double>{{"app=app-m;", 4}}));
  EXPECT_EQ(prometheus.Query("gateway_limiter_buckets"), (std::map<std::string, double>{{"", 1}}));
  EXPECT_EQ(prometheus.Query("gateway_request_duration_seconds_count"),
            (std::map<std::string, double>{{"", 6}}));
  // Prometheus took the scrape as healthy.
  EXPECT_EQ(prometheus.Query("up"), (std::map<std::string, double>{{"", 1}}));
}

}  // namespace
