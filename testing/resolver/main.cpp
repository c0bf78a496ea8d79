// silent_resolver PROGRAM ARG...: runs the program with name lookups that never get an answer
// (see silent.hpp). Exits 125 when the namespaces cannot be made, 127 when the program cannot be
// run.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "testing/resolver/silent.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: silent_resolver PROGRAM ARG...\n");
    return 2;
  }
  if (auto why = tessivo::test::EnterSilentResolver(); !why.empty()) {
    std::fprintf(stderr, "silent_resolver: %s\n", why.c_str());
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "silent_resolver: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
