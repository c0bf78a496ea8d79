// A name server that never answers, for tests of deadlines that a name lookup must not overrun.
//
// EnterSilentResolver moves the calling process into mount and network namespaces of its own
// (and a user namespace when it is not root): loopback is up and nothing else is reachable, a UDP
// socket bound to 127.0.0.1:53 takes every query and answers none, and /etc/resolv.conf names it
// with a 30 s time-out and one attempt. Every lookup of a name that /etc/hosts does not hold then
// waits 30 s before it fails. Nothing outside the process is changed: the mounts are private to
// the new namespace. Call it in a process with a single thread (a child just forked, or a program
// before it starts any); the socket stays open for the life of the process.
#pragma once

#include <functional>
#include <string>

namespace tessivo::test {

// Empty on success, else why the namespaces could not be made.
std::string EnterSilentResolver();

// Forks; the child enters the silent resolver and returns body()'s value as its exit status
// (125 when the namespaces could not be made, with the reason on standard error). Blocks until
// the child ends; its exit status, or 128 + the signal that killed it.
int RunWithSilentResolver(const std::function<int()>& body);

// A name that only a name server could answer.
inline constexpr const char* kUnansweredName = "router.unanswered.test";

}  // namespace tessivo::test
