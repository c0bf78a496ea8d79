// earshot: transcribes a recorded call through the router and prints what it hears.
//
//   earshot [-use-case stt-realtime-fast|stt-realtime-accurate] [-staging]
//
// Run it in its own directory: it reads routers/, saturday_seven_thirty.wav and ../../../.env.
// EARSHOT_TIMEOUT (a duration, 30s unless set) bounds each call to the router.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "earshot.hpp"
#include "tessivo/flags.hpp"

int main(int argc, char** argv) {
  std::string useCase = "stt-realtime-fast";
  bool staging = false;

  tessivo::FlagSet flags("earshot");
  flags.String("use-case", &useCase,
               "the config to transcribe under: stt-realtime-fast or stt-realtime-accurate");
  flags.Bool("staging", &staging, "transcribe on the hosted router rather than a local one");
  if (auto exit_status = flags.ParseCommandLine(argc, argv)) return *exit_status;

  if (auto st = earshot::run(tessivo::Context{}, useCase, staging); !st) {
    const std::string line =
        earshot::FatalLine(std::chrono::system_clock::now(), st.error().Message());
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return 0;  // without waiting for the report thread: what it has not printed yet is dropped
}
