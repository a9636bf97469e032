#pragma once

// What deploy keeps in /var/lib/deploy (root's, mode 0700), all reached through its descriptor:
//   lock                 the host-wide deploy lock (flock)
//   status/APP           the last deploy of APP: KEY=VALUE lines (version, previous_version,
//                        result, time, message, log, manifest_sha256)
//   log/APP-TIME.log     one log per deploy that did more than find the package unchanged, the
//                        last kKeptLogs per application; APP.log leads to the latest
//   log/APP-unchanged.log  a line for each unchanged run, the last kUnchangedLines

#include <optional>
#include <string>

#include "apputil/fd.h"
#include "apputil/process.h"

namespace deploy {

inline constexpr const char* kStateDir = "/var/lib/deploy";
inline constexpr int kKeptLogs = 5;
inline constexpr int kUnchangedLines = 100;

/// The state directory, checked and set to mode 0700; "" or why not.
std::string OpenState(apputil::UniqueFd& dir);

/// Takes the host lock, waiting until `deadline` (or a signal on `interrupt`); the descriptor
/// closes on exec, so nothing deploy starts holds it. "" or why not.
std::string TakeLock(int state, apputil::Clock::time_point deadline, int interrupt,
                     apputil::UniqueFd& lock);

/// True when an installer run holds the installer's own lock (/tmp/databack/lock); only a lock
/// that root alone can have made is looked at.
bool InstallerRunning();

struct Log {
  apputil::UniqueFd fd;
  std::string path;
};
/// A fresh log for a deploy of `app`, which APP.log then leads to. "" or why not.
std::string OpenLog(int state, const std::string& app, Log& out);
/// At the end of the run of `log`: an `unchanged` run's log becomes `line` in APP-unchanged.log
/// (log.path then names it) and APP.log leads again to the log before; any other run's log is
/// kept with the last kKeptLogs before it, older ones go. "" or why not (the log then stays).
std::string CloseLog(int state, const std::string& app, bool unchanged, const std::string& line,
                     Log& log);

struct Record {
  std::string version, previous_version, result, time, message, log, manifest_sha256;
  /// With result "in progress": the SHA-256 of the MANIFEST installed when the run began.
  std::string before_sha256;
  std::string stale_processes;  ///< a JSON array of processes running replaced code; "" for none
  /// Process groups the application's steps started that still ran when the record was written
  /// (decimal ids, space-separated): its daemons, for the next run's stale check.
  std::string groups;
};
/// Writes the record of `app` durably: a temporary name, flushed, renamed, the directory flushed.
std::string WriteRecord(int state, const std::string& app, const Record& r);
/// The record of `app`, when there is one.
std::optional<Record> ReadRecord(int state, const std::string& app);

/// deploy --status [APP] [--json]: the text to print, or a complaint.
struct StatusOut {
  std::string text;
  std::string complaint;
};
StatusOut ShowStatus(const std::string& app, bool json);

/// The time now, UTC: "YYYY-MM-DDThh:mm:ssZ".
std::string UtcStamp();

}  // namespace deploy
