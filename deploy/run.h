#pragma once

// The installer and the health check, run as owned processes bounded in time.

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/process.h"

namespace deploy {

/// How many of a program's last lines of output a failure message carries, and how much of each.
inline constexpr size_t kTailLines = 20;
inline constexpr size_t kLineCut = 4096;

/// The last kTailLines lines of a program's output, each cut at kLineCut bytes: all of its
/// output deploy keeps, however much it prints.
class Tail {
 public:
  void Add(std::string_view line);
  void Clear() { lines_.clear(); }
  /// The lines joined by line feeds ("" for none).
  std::string Text() const;

 private:
  std::deque<std::string> lines_;
};

/// A program's output as it comes through a pipe, split into lines (each cut at kLineCut
/// bytes, a carriage return before its line feed dropped, empty ones left out) for `each`; a
/// copy goes to the log, whose first failed write is kept in `log_error`
/// ("" while it writes).
class OutputLines {
 public:
  OutputLines(int log, std::function<void(std::string_view)> each)
      : log_(log), each_(std::move(each)) {}
  void Feed(std::string_view chunk);
  /// The last line, when it has no line feed.
  void End();
  std::string log_error;

 private:
  void Emit();
  int log_;
  std::function<void(std::string_view)> each_;
  std::string partial_;
  bool cutting_ = false;
};

/// How one installer run went: its exit status, and its output read through a pipe (the log
/// gets a copy).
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
  std::string fatal;      ///< the line that says why it stopped
  std::string error;      ///< it could not be started
  std::string log_error;  ///< the log's copy failed: why ("" when it was written)
  pid_t pid = 0;          ///< its process id: its session and process group's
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
  std::string log_error;     ///< the log's copy failed: why
  pid_t pid = 0;             ///< its process id: its session and process group's
};

/// Runs `argv` from "/" until `deadline`; past it the whole process group is killed. Its output
/// comes through a pipe, a copy to the log. With `keep_rest` what the step left running in its
/// group stays (a start step's daemon), and writes to the log itself, which the tail is then read
/// back from (its last bytes only): a daemon's output must not end at a pipe nobody reads.
Step RunStep(const std::vector<std::string>& argv, int log, apputil::Clock::time_point deadline,
             int interrupt, bool keep_rest);

struct Health {
  bool ok = true;
  bool interrupted = false;
  std::string why;        ///< why it failed, ending with the failing run's last lines of output
  std::string log_error;  ///< the log's copy failed: why
};

/// Runs the check `argv` until it passes, every `interval` seconds, for at most `timeout`
/// seconds in all; afterwards nothing of its process group is left.
Health CheckHealth(const std::vector<std::string>& argv, int log, unsigned timeout,
                   unsigned interval, int interrupt);

}  // namespace deploy
