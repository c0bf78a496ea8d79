// earshot: plays a recorded call into a realtime speech-to-text session of the router and prints
// what the router hears. One run: credentials from the environment (or a dotenv file), the
// configurations of routers/ pushed to the router, the call played at real-time pace, the final
// transcripts and error reports printed as they come.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/channel.hpp"
#include "quorvex/router.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace earshot {

// Paths relative to the working directory; started in examples/routers/earshot, the dotenv file is
// the repository's own.
inline constexpr char kDotenvFile[] = "../../../.env";
inline constexpr char kRoutersDir[] = "routers";
inline constexpr char kRecording[] = "saturday_seven_thirty.wav";

// How long to keep listening after the last chunk, for the router's late results.
inline constexpr std::chrono::seconds settling{3};

// How long each call to the router may take: each REST exchange, and opening the socket. A router
// that accepts and never answers ends the run with an error this long after, instead of never.
inline constexpr std::chrono::seconds kCallTimeout{30};
// The environment variable (or dotenv line) that replaces kCallTimeout: a duration such as "30s",
// "1m" or "500ms", more than zero.
inline constexpr char kTimeoutVariable[] = "EARSHOT_TIMEOUT";

// kCallTimeout, or the duration that kTimeoutVariable holds when it is set and not empty; an error
// naming the variable when that is not a duration above zero.
tessivo::Result<std::chrono::milliseconds> CallTimeout();

// The whole flow: check the recording, sync the configurations, open the socket under `useCase`,
// play the call, settle, close. The first failure is returned unchanged. On the hosted router
// (`hosted`) the API key and secret are required whatever else the environment holds.
tessivo::Status run(const tessivo::Context& ctx, const std::string& useCase, bool hosted);

// Prints the transcripts as they arrive until the stream ends, flushing after each block.
void report(const quorvex::Receiver<quorvex::Transcript>& transcripts, std::FILE* out);

// What one transcript prints: "\nerror: ...\n" for an error report, "\nPROVIDER/MODEL: ...\n" for
// a final result, nothing for anything else.
std::string block(const quorvex::Transcript& t);

// "speaker S: " when the transcript names a speaker, else empty.
std::string said(const quorvex::Transcript& t);

// The assignments of a dotenv file, in file order: KEY=VALUE lines, blank lines and # comments,
// an optional "export " prefix, values bare (an inline comment needs white space before the #),
// in single quotes (literal) or in double quotes (with \n, \t, \r, \", \\ escapes; both quoted
// forms may span lines). Lines that assign nothing usable are skipped; nothing is expanded. A
// UTF-8 byte-order mark at the start of the text, as some editors save one, is not part of it.
std::vector<std::pair<std::string, std::string>> ParseDotenv(std::string_view text);

// Puts the assignments of the dotenv file at `path` into the environment, except for variables
// the environment already has (even empty ones). Within the file the last assignment wins. A
// missing or unreadable file changes nothing and is not reported.
void LoadDotenv(const std::string& path);

// The line the program dies with: local time as "YYYY/MM/DD HH:MM:SS ", the message, "\n".
std::string FatalLine(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace earshot
