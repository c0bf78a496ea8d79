#include "hoister.hpp"

#include <cstdlib>

#include "install.hpp"
#include "release.hpp"

namespace hoister {

using tessivo::Error;
using tessivo::Fail;

tessivo::Result<Installed> download(const tessivo::Context& ctx, Client& c,
                                    const std::string& bucket, const std::string& key,
                                    const std::string& dest, std::string_view expected, mode_t mode,
                                    const std::shared_ptr<tessivo::log::Logger>& logger,
                                    Progress::Options progress) {
  auto object = c.GetObject(ctx, bucket, key);
  if (!object) return Fail(Error::Wrap("get " + key, object.error()));
  auto st = [&] {
    // Gone, and its terminal line cleared, before whatever is logged next.
    Progress shown(logger, key, (*object)->Size(), std::move(progress));
    const Source body = [&](char* buf, size_t cap) {
      auto n = (*object)->Read(buf, cap);
      if (n) shown.Add(*n);
      return n;
    };
    return install(body, dest, expected, mode);
  }();
  object->reset();  // closed on every path
  if (!st) return Fail(Error::Wrap("install " + key, st.error()));
  return st;
}

tessivo::Status run(const tessivo::Context& ctx,
                    const std::shared_ptr<tessivo::log::Logger>& logger, options opts) {
  if (opts.Binary.empty() || opts.Dest.empty()) {
    return Fail("a binary and a destination are required");
  }
  if (opts.Version.empty() && opts.VersionKey.empty()) {
    return Fail("either a version or a version key is required");
  }
  // A pinned version is held to the same rule as one a pointer names, before any request.
  if (!opts.Version.empty()) {
    if (auto st = CheckVersion(opts.Version); !st) return st;
  }
  // The binary goes where the destination's links lead; its temporary files are made there.
  auto target = InstallPath(opts.Dest);
  if (!target) return Fail(Error::Wrap("follow the destination's links", target.error()));
  // Runs stopped before they could clean up (a kill, a power loss) leave their temporary files.
  const Swept swept = RemoveStaleTemporaries(*target);
  for (const auto& path : swept.removed) {
    logger->Info("removed a stale temporary file", {{"path", path}});
  }
  for (const auto& [path, why] : swept.failed) {
    logger->Warn("could not remove a stale temporary file", {{"path", path}, {"error", why}});
  }
  std::string region = opts.Region;
  if (region.empty()) {
    const char* env = std::getenv("AWS_REGION");
    region = env && *env ? env : "us-east-1";
  }
  auto release = client(ctx, region);
  if (!release) return Fail(release.error());

  std::string version = opts.Version;
  if (version.empty()) {
    std::shared_ptr<Client> registry = *release;
    if (opts.VersionRegion != region) {
      auto second = client(ctx, opts.VersionRegion);
      if (!second) return Fail(second.error());
      registry = *second;
    }
    auto resolved = resolve(ctx, *registry, opts.VersionBucket, opts.VersionKey);
    if (!resolved) return Fail(Error::Wrap("resolve " + opts.VersionKey, resolved.error()));
    version = *resolved;
    logger->Info("resolved the version to install",
                 {{"version", version}, {"pointer", opts.VersionKey}});
  }

  const std::string key = BinaryKey(opts.Prefix, version, opts.Binary, opts.Arch);
  auto digest = checksum(ctx, **release, opts.Bucket, SidecarKey(key));
  if (!digest) return Fail(Error::Wrap("read the checksum for " + key, digest.error()));

  if (auto have = hashOf(*target); have && SameDigest(*have, *digest)) {
    logger->Info("installed already, leaving it alone",
                 {{"version", version}, {"dest", opts.Dest}});
    return {};
  }

  const mode_t mode = static_cast<mode_t>(opts.Mode & 0777);
  auto installed = download(ctx, **release, opts.Bucket, key, *target, *digest, mode, logger,
                            {.terminal = opts.Terminal});
  if (!installed) return Fail(installed.error());
  if (installed->unflushed) {
    logger->Warn("could not flush the destination directory",
                 {{"dest", opts.Dest}, {"error", *installed->unflushed}});
  }
  if (auto st = WriteVersion(opts.Dest, version); !st) {
    return Fail(Error::Wrap("record the version", st.error()));
  }
  if (*target != opts.Dest) {
    logger->Info(
        "installed",
        {{"version", version}, {"dest", opts.Dest}, {"target", *target}, {"sha256", *digest}});
  } else {
    logger->Info("installed", {{"version", version}, {"dest", opts.Dest}, {"sha256", *digest}});
  }
  return {};
}

}  // namespace hoister
