#include "testing/router/recogniser.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace tessivo::test {

std::string SpeechModel::Name() const {
  std::filesystem::path path(dir);
  if (!path.has_filename()) path = path.parent_path();
  return path.filename().string();
}

namespace {

// pocketsphinx writes a great deal to stderr, where the router's request log goes. Its logging
// is process-wide, so it is switched off once, before the first decoder is made.
void SilenceOnce() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

std::expected<std::unique_ptr<Recogniser>, std::string> Recogniser::Load(const SpeechModel& model) {
  SilenceOnce();
  namespace fs = std::filesystem;
  const fs::path dir(model.dir);
  const std::string hmm = (dir / "en-us").string();
  const std::string lm = (dir / "en-us.lm.bin").string();
  const std::string dict = (dir / "cmudict-en-us.dict").string();
  // pocketsphinx aborts the process on some unreadable files rather than failing, so look first.
  std::error_code ec;
  for (const auto& [path, what] :
       {std::pair{hmm, "acoustic model"}, std::pair{lm, "language model"},
        std::pair{dict, "dictionary"}}) {
    if (!fs::exists(path, ec))
      return std::unexpected("speech model: no " + std::string(what) + " at " + path);
  }
  // -fwdflat no leaves out the second, flat-lexicon search over each utterance: it costs about a
  // fifth of the CPU and, on espeak-ng's voices, made the words no better (often worse).
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                  dict.c_str(), "-fwdflat", "no", "-maxhmmpf", "5000", nullptr);
  if (config == nullptr) return std::unexpected("speech model: bad decoder settings");
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);  // the decoder holds its own reference
  if (decoder == nullptr) return std::unexpected("speech model: cannot load " + model.dir);
  return std::unique_ptr<Recogniser>(new Recogniser(decoder));
}

Recogniser::~Recogniser() {
  if (in_utterance_) ps_end_utt(decoder_);
  ps_free(decoder_);
}

std::expected<void, std::string> Recogniser::Start() {
  if (in_utterance_) ps_end_utt(decoder_);
  in_utterance_ = false;
  if (ps_start_utt(decoder_) < 0) return std::unexpected("recogniser: cannot start an utterance");
  in_utterance_ = true;
  return {};
}

std::expected<void, std::string> Recogniser::Process(std::span<const std::int16_t> samples) {
  if (!in_utterance_) return std::unexpected("recogniser: audio outside an utterance");
  if (samples.empty()) return {};
  if (ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE) < 0) {
    return std::unexpected("recogniser: decoding failed");
  }
  return {};
}

std::string Recogniser::Partial() {
  if (!in_utterance_) return "";
  const char* hyp = ps_get_hyp(decoder_, nullptr);
  return hyp ? hyp : "";
}

std::expected<std::string, std::string> Recogniser::End() {
  if (!in_utterance_) return std::unexpected("recogniser: no utterance to end");
  in_utterance_ = false;
  if (ps_end_utt(decoder_) < 0) return std::unexpected("recogniser: cannot end the utterance");
  const char* hyp = ps_get_hyp(decoder_, nullptr);
  return hyp ? hyp : "";
}

unsigned DecodeTurns::Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

DecodeTurns::DecodeTurns(unsigned at_once) : free_(std::max(1u, at_once)) {}

DecodeTurns::Turn DecodeTurns::Take(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool mine =
      changed_.wait(lock, stop, [&] { return free_ > 0 && waiting_.front() == ticket; });
  if (!mine) {
    // Stopped: leave the line, and let whoever was behind this ticket see it has gone.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    changed_.notify_all();
    return Turn();
  }
  waiting_.pop_front();
  --free_;
  // A place may still be free for the next in line.
  changed_.notify_all();
  return Turn(this);
}

std::size_t DecodeTurns::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void DecodeTurns::Give() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  changed_.notify_all();
}

std::expected<std::unique_ptr<Recogniser>, std::string> RecogniserLoader::Load() {
  std::lock_guard lock(mutex_);
  return Recogniser::Load(model_);
}

}  // namespace tessivo::test
