#pragma once

#include <string>
#include <vector>

namespace apputil {

/// Most of a program's output that is kept; the rest is read and dropped.
inline constexpr size_t kKeptOutput = 4 << 20;

/// Ends the kept output of a program that wrote more than kKeptOutput bytes.
inline constexpr const char* kOutputCut = "[output cut at 4 MiB: the rest was left out]";

/// Runs `argv` (argv[0] looked up through PATH, no shell) with standard input on the null device
/// and standard error hidden, and returns everything it wrote to standard output. The exit status
/// is not looked at; a program that cannot be started gives "". After the program has exited,
/// output is read only until end of file or until none has come for about a second, so a
/// background process that keeps the output open cannot hold the caller. Of longer output the
/// first kKeptOutput bytes are kept, then a line of kOutputCut.
/// The program gets default signal dispositions and an empty signal mask. A file without an
/// interpreter line is run by /bin/sh, as execvp would.
std::string Mexecv(const std::vector<std::string>& argv);

/// What a program wrote to standard output and how it ended.
struct Captured {
  std::string out;
  /// Its exit code, 128 + the signal that ended it, 127 when it could not be started, or -1 when
  /// nothing was run (no program named, or no pipe for its output).
  int status = -1;
  int signal = 0;  ///< the signal that ended it
  int error = 0;   ///< the errno that kept it from starting (pipe, spawn or exec)
};

/// Mexecv that also tells how the program ended. `input`, when not -1, is the program's
/// standard input in place of the null device (read from its current offset); `output`, when not
/// -1, its standard output (written from its current offset), and nothing is captured; `error`,
/// when not -1, its standard error in place of the null device.
Captured Capture(const std::vector<std::string>& argv, int input = -1, int output = -1,
                 int error = -1);

/// "" when the program ran and exited with 0; else "exit status N", "killed by signal N", or the
/// text of the error that kept it from starting, such as "permission denied".
std::string Failure(const Captured& run);

/// In a child between fork and exec, where only async-signal-safe calls are made: every signal
/// back to its default action and none blocked, whatever the parent had set.
void DefaultSignals();

}  // namespace apputil
