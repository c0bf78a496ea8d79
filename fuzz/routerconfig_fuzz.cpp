// A router configuration file with any content, read the way configuration sync reads it. The
// bytes go to an anonymous in-memory file named by its /proc path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "routerconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("routerconfig_fuzz.yaml", 0);
  if (fd < 0) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }

  auto options = quorvex::detail::readRouterConfig(path);
  if (!options) return 0;
  // Without a name the configuration is named after its file.
  if (options->Name.empty()) std::abort();
  (void)options->request();
  return 0;
}
