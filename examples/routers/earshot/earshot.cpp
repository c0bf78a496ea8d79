#include "earshot.hpp"

#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "quorvex/backend.hpp"
#include "quorvex/client.hpp"
#include "quorvex/recorded.hpp"
#include "tessivo/flags.hpp"
#include "tessivo/text.hpp"

namespace earshot {

using tessivo::Fail;

tessivo::Status run(const tessivo::Context& ctx, const std::string& useCase, bool hosted) {
  LoadDotenv(kDotenvFile);
  const auto timeout = CallTimeout();
  if (!timeout) return Fail(timeout.error());

  // Left empty, the backend is the environment's business; the hosted router always wants the
  // key and a signed token. The HTTP client's time-out bounds each REST exchange and, lent to the
  // socket, its opening.
  quorvex::Backend backend;
  if (hosted) {
    backend.URL = quorvex::HostedURL;
    backend.Authenticate = true;
  }
  backend.HTTPClient = std::make_shared<acceleration::HttpClient>(*timeout);
  auto client = quorvex::NewClient(backend);
  if (!client) return Fail(client.error());

  // The recording first: a file that cannot be played leaves the router as it was.
  auto call = quorvex::RecordedCall(kRecording);
  if (!call) return Fail(call.error());

  if (auto synced = client->SyncRouters(ctx, kRoutersDir); !synced) return Fail(synced.error());

  auto opened = client->Router(useCase).STT().Realtime(ctx, std::nullopt);
  if (!opened) return Fail(opened.error());
  const std::unique_ptr<quorvex::Transcriber>& transcriber = *opened;
  // Nobody waits for the report thread; it holds the transcript stream, which outlives the
  // transcriber, so the process may end while it still prints.
  std::thread([transcripts = transcriber->Transcripts()] { report(transcripts, stdout); }).detach();

  std::optional<tessivo::Error> failed;
  call->Run([&](std::span<const std::byte> chunk) {
    auto sent = transcriber->Send(chunk);
    if (sent) return true;
    failed = sent.error();
    return false;
  });
  // A dead connection gets no settling time. (Leaving, the transcriber drops the socket anyway.)
  if (failed) return Fail(*failed);

  std::this_thread::sleep_for(settling);
  return transcriber->Close();
}

tessivo::Result<std::chrono::milliseconds> CallTimeout() {
  const char* text = ::getenv(kTimeoutVariable);
  if (!text || !*text) return std::chrono::milliseconds(kCallTimeout);
  auto d = tessivo::ParseDuration(text);
  if (!d) return Fail(tessivo::Error::Wrap(kTimeoutVariable, d.error()));
  if (d->count() <= 0) {
    return Fail(std::string(kTimeoutVariable) + ": " + tessivo::Quote(text) +
                " is not a duration above zero");
  }
  // Rounded up, so that a few microseconds do not become no limit at all.
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

void report(const quorvex::Receiver<quorvex::Transcript>& transcripts, std::FILE* out) {
  for (auto& t : transcripts) {
    const std::string text = block(t);
    if (text.empty()) continue;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);  // standard output may be a pipe, and the call goes on for a while
  }
}

std::string block(const quorvex::Transcript& t) {
  if (!t.Error.empty()) return "\nerror: " + t.Error + "\n";
  if (t.Final) return "\n" + t.Provider + "/" + t.Model + ": " + said(t) + t.Text + "\n";
  return "";
}

std::string said(const quorvex::Transcript& t) {
  return t.Speaker.empty() ? "" : "speaker " + t.Speaker + ": ";
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The body of a double-quoted value with its escapes read.
std::string Unescape(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    // \n, \r and \t are controls; \" \\ \$ and the like stand for the character itself.
    const char c = raw[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

// A bare value, from just after the =, ends where a # follows white space: "A= # note" assigns
// nothing, while a # inside a word ("A=x#y") belongs to the value.
std::string_view Bare(std::string_view value) {
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && Blank(value[i - 1])) return Trim(value.substr(0, i));
  }
  return Trim(value);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Left in, the mark would join the first key and the first line would assign nothing.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(at, eol - at);
    const size_t next = eol + 1;

    const std::string_view head = Trim(line);
    const size_t eq = line.find('=');
    if (head.empty() || head.front() == '#' || eq == std::string_view::npos) {
      at = next;
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    if (key.starts_with("export") && key.size() > 6 && Blank(key[6])) key = Trim(key.substr(7));
    if (!ValidKey(key)) {
      at = next;
      continue;
    }

    // The value starts after the = and its white space; a quoted one may run over several lines.
    size_t v = at + eq + 1;
    while (v < text.size() && Blank(text[v])) ++v;
    const char quote = v < text.size() ? text[v] : '\0';
    if (quote != '"' && quote != '\'') {
      out.emplace_back(key, Bare(text.substr(at + eq + 1, eol - (at + eq + 1))));
      at = next;
      continue;
    }
    size_t close = v + 1;
    while (close < text.size() && text[close] != quote) {
      close += (quote == '"' && text[close] == '\\') ? 2 : 1;
    }
    if (close >= text.size()) {  // never closed: not an assignment
      at = next;
      continue;
    }
    const std::string_view body = text.substr(v + 1, close - v - 1);
    out.emplace_back(key, quote == '"' ? Unescape(body) : std::string(body));
    // Whatever follows the closing quote on its line (a comment, say) is ignored.
    const size_t end = text.find('\n', close);
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return out;
}

void LoadDotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;

  std::map<std::string, std::string> last;
  for (auto& [key, value] : ParseDotenv(text.str())) last[key] = std::move(value);
  for (const auto& [key, value] : last) ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
}

std::string FatalLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  line += '\n';
  return line;
}

}  // namespace earshot
