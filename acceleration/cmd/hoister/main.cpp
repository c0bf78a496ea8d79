// hoister: installs one verified release binary from the release bucket.
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hoister.hpp"
#include "stop.hpp"
#include "tessivo/flags.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  hoister::options opts;
  int64_t mode = hoister::defaultMode;
  std::chrono::nanoseconds timeout = 5min;

  tessivo::FlagSet flags("hoister");
  flags.String("bucket", &opts.Bucket, "S3 bucket holding the releases");
  flags.String("prefix", &opts.Prefix, "key prefix under the bucket, before /<version>/");
  flags.String("binary", &opts.Binary, "binary to fetch");
  flags.String("version", &opts.Version, "release to pin; takes precedence over -version-key");
  flags.String("version-key", &opts.VersionKey, "registry pointer to resolve the version from");
  flags.String("version-bucket", &opts.VersionBucket, "bucket holding the version registry");
  flags.String("version-region", &opts.VersionRegion, "region of the version registry bucket");
  flags.String("arch", &opts.Arch, "target architecture");
  flags.String("dest", &opts.Dest, "path to install the binary at");
  flags.String("region", &opts.Region,
               "region for the release bucket; defaults to AWS_REGION then us-east-1");
  // Permission bits and the three special bits, nothing wider: -1 or 2^32 is a bad value, not
  // a mode that wraps.
  flags.FileMode("mode", &mode, "file mode for the installed binary");
  flags.Duration("timeout", &timeout, "overall timeout");

  if (auto exit_status = flags.ParseCommandLine(argc, argv)) return *exit_status;
  opts.Mode = static_cast<uint32_t>(mode);
  opts.Terminal = ::isatty(STDERR_FILENO) == 1;

  auto logger = tessivo::log::Logger::Stderr(tessivo::log::Level::Info);
  int exit_status = 0;
  int stopped_by = 0;
  {
    // Before any other thread starts (libcurl's name lookups run in threads of their own).
    hoister::SignalStop signals;
    tessivo::Context ctx{
        std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
        signals.Token()};
    if (auto st = hoister::run(ctx, logger, opts); !st) {
      stopped_by = signals.Received();
      if (stopped_by != 0) {
        const char* name = sigabbrev_np(stopped_by);
        logger->Error(
            "could not install the binary",
            {{"error", st.error()}, {"signal", std::string("SIG") + (name ? name : "?")}});
      } else {
        logger->Error("could not install the binary", {{"error", st.error()}});
      }
      exit_status = 1;
    }
  }
  // Stopped by a signal: the run has cleaned up, and the process ends as that signal would end it.
  if (stopped_by != 0) hoister::SignalStop::EndBy(stopped_by);
  return exit_status;
}
