#pragma once

// The installer and the health check, run as owned processes bounded in time.

#include <string>
#include <vector>

#include "apputil/process.h"

namespace deploy {

/// How one installer run went, read from its output in the log.
struct InstallerRun {
  int status = 0;            ///< exit status (128 + signal when killed)
  bool complete = false;     ///< it reached its end ("install complete!!!", status 0)
  bool changed = false;      ///< it began changing the system (it wrote a status document)
  bool timed_out = false;    ///< ended by deploy at the time limit, with its group
  bool interrupted = false;  ///< deploy was stopped by a signal meanwhile; ended with its group
  std::vector<std::string> problems;  ///< its [Error] and [Failed] lines
  std::string fatal;                  ///< the line that says why it stopped
  std::string error;                  ///< it could not be started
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

struct Health {
  bool ok = true;
  bool interrupted = false;
  std::string why;
};

/// Runs `argv` from "/", output to the log, for at most `timeout` seconds; afterwards nothing of
/// its process group is left.
Health CheckHealth(const std::vector<std::string>& argv, int log, unsigned timeout, int interrupt);

}  // namespace deploy
