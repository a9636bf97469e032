#pragma once

// The installer and the health check, run as owned processes bounded in time.

#include <map>
#include <string>
#include <vector>

#include "apputil/process.h"

namespace deploy {

/// How many of a program's last lines of output a failure message carries.
inline constexpr size_t kTailLines = 20;

/// How one installer run went, read from its output in the log.
struct InstallerRun {
  int status = 0;            ///< exit status (128 + signal when killed)
  bool complete = false;     ///< it reached its end ("install complete!!!", status 0)
  bool changed = false;      ///< it began changing the system (it wrote a status document)
  bool timed_out = false;    ///< ended by deploy at the time limit, with its group
  bool interrupted = false;  ///< deploy was stopped by a signal meanwhile; ended with its group
  std::vector<std::string> problems;  ///< its [Error] and [Failed] lines
  /// For each "[Error] exec SCRIPT: ..." line among them: the script's last kTailLines lines of
  /// output (its standard error as it wrote it, then its standard output).
  std::map<std::string, std::string> script_tails;
  std::string fatal;  ///< the line that says why it stopped
  std::string error;  ///< it could not be started
};

struct RunRequest {
  std::string installer;  ///< the package's installer, by its path in the store
  std::string app;
  int log = -1;  ///< the log, open for appending
  unsigned timeout = 1800;
  int interrupt = -1;    ///< readable when deploy is told to stop
  std::string progress;  ///< the progress script to draw a bar on the terminal, or ""
};

InstallerRun RunInstaller(const RunRequest& req);

/// How one run of a package step (stop, start, a health check) went.
struct Step {
  int status = 0;            ///< exit status (128 + signal when killed)
  bool timed_out = false;    ///< ended by deploy at its time limit, with its group
  bool interrupted = false;  ///< deploy was stopped by a signal meanwhile
  std::string error;         ///< it could not be started
  std::string tail;          ///< its last kTailLines lines of output
};

/// Runs `argv` from "/", output to the log, until `deadline`; past it the whole process group is
/// killed. With `keep_rest` what the step left running in its group stays (a start step's
/// daemon), else it goes with it.
Step RunStep(const std::vector<std::string>& argv, int log, apputil::Clock::time_point deadline,
             int interrupt, bool keep_rest);

/// The last `n` lines of `text`, joined by newlines ("" for none).
std::string LastLines(const std::string& text, size_t n);

struct Health {
  bool ok = true;
  bool interrupted = false;
  std::string why;  ///< why it failed, ending with the failing run's last lines of output
};

/// Runs the check `argv` until it passes, every `interval` seconds, for at most `timeout`
/// seconds in all; afterwards nothing of its process group is left.
Health CheckHealth(const std::vector<std::string>& argv, int log, unsigned timeout,
                   unsigned interval, int interrupt);

}  // namespace deploy
