// A router configuration file with any content, read the way configuration sync reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memfile.hpp"
#include "routerconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::AsFile(data, size);

  auto options = quorvex::detail::readRouterConfig(path);
  if (!options) return 0;
  // Without a name the configuration is named after its file.
  if (options->Name.empty()) std::abort();
  (void)quorvex::detail::ConfigRequest(*options);
  return 0;
}
