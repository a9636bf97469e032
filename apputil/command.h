#pragma once

#include <string>
#include <vector>

namespace apputil {

/// Runs `argv` (argv[0] looked up through PATH, no shell) with standard input on the null device
/// and standard error hidden, and returns everything it wrote to standard output. The exit status
/// is not looked at; a program that cannot be started gives "". After the program has exited,
/// output is read only until end of file or until none has come for about a second, so a
/// background process that keeps the output open cannot hold the caller.
std::string Mexecv(const std::vector<std::string>& argv);

/// What a program wrote to standard output and how it ended: its exit code, 128 + the signal
/// that ended it, or -1 when it could not be run at all (127 when it could not be started).
struct Captured {
  std::string out;
  int status = -1;
};

/// Mexecv that also gives the exit status.
Captured Capture(const std::vector<std::string>& argv);

/// `cmd` run by "/bin/sh -c", with the capture rules of Mexecv.
std::string Mexec(const std::string& cmd);

/// The output of "pidof NAME" through the shell, or "" without running anything when `name` is "".
std::string Mpidof(const std::string& name);

}  // namespace apputil
