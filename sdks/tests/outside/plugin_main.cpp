// Runs the customer's shared object.
#include <cstdio>

extern "C" const char* outside_plugin_run();

int main() {
  std::printf("%s\n", outside_plugin_run());
  return 0;
}
