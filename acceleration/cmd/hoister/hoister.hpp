// The install flow: which version, its published digest, the skip check, the verified
// download, the version record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "install.hpp"
#include "progress.hpp"
#include "storage.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace hoister {

// rwxr-xr-x
inline constexpr uint32_t defaultMode = 0755;

// The buckets the operators' deployment provides.
inline constexpr char kDefaultBucket[] = "tessivo-releases";
inline constexpr char kDefaultVersionBucket[] = "tessivo-release-registry";
inline constexpr char kDefaultPrefix[] = "releases/r/Korvid/Tessivo";

struct options {
  std::string Bucket = kDefaultBucket;
  std::string Prefix = kDefaultPrefix;
  std::string Binary = "router";
  std::string Version;
  std::string VersionKey;
  std::string VersionBucket = kDefaultVersionBucket;
  std::string VersionRegion = "us-east-1";
  std::string Arch = "arm64";
  std::string Dest;
  std::string Region;
  uint32_t Mode = defaultMode;
  // Standard error is a terminal: the download's progress is a line redrawn there.
  bool Terminal = false;
};

// Fetches the object (bucket, key) into `dest`, verified against `expected`, with the
// permission bits of `mode`, telling `logger` (or the terminal) how it goes.
tessivo::Result<Installed> download(const tessivo::Context& ctx, Client& c,
                                    const std::string& bucket, const std::string& key,
                                    const std::string& dest, std::string_view expected, mode_t mode,
                                    const std::shared_ptr<tessivo::log::Logger>& logger,
                                    Progress::Options progress);

tessivo::Status run(const tessivo::Context& ctx,
                    const std::shared_ptr<tessivo::log::Logger>& logger, options opts);

}  // namespace hoister
