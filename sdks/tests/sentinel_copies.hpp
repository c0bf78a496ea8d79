// Copies of the libraries' sentinel errors, and their messages, taken by namespace-scope statics
// in a translation unit of their own while the program's statics are initialised: what a
// customer's static may do. The test binary lists this file ahead of the libraries, so with the
// static libraries these statics are initialised before any of the libraries' own.
#pragma once

#include <string>

#include "tessivo/error.hpp"

namespace sentinel_copies {

struct Copy {
  tessivo::Error error;
  std::string message;  // read from the sentinel during static initialisation
};

extern const Copy kNoCredential;
extern const Copy kSocketClosed;
extern const Copy kCanceled;
extern const Copy kDeadlineExceeded;
extern const Copy kForked;

}  // namespace sentinel_copies
