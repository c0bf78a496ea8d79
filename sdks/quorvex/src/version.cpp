/*
 * Returns the version string that the QUORVEX_VERSION macro fixes at build time.
 */
#include "quorvex/version.hpp"

namespace quorvex {

const char* Version() { return QUORVEX_VERSION; }

}  // namespace quorvex
