#pragma once

// Processes left running code that a run replaced or removed. Only the application's own
// processes running replaced code can hold an update back (--strict); any other account's
// process that maps a replaced file is told, never counted: no local user gets a veto.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace deploy {

struct StaleProcess {
  pid_t pid = 0;
  uid_t uid = 0;     ///< its real user id
  std::string name;  ///< its command name (/proc/PID/comm), as read
  std::string path;  ///< the replaced file it still runs or maps
};

/// What makes a process the application's own.
struct AppProcesses {
  std::set<pid_t> sessions;  ///< session ids of the steps deploy ran (each starts its own)
  std::set<pid_t> groups;    ///< process group ids of the steps deploy ran
  std::optional<uid_t> uid;  ///< the account the application runs as, when known
};

struct StaleFound {
  /// The application's processes running a replaced file (their executable or an executable
  /// mapping): what --strict counts.
  std::vector<StaleProcess> counted;
  /// Every other process mapping a replaced file: told as a warning only.
  std::vector<StaleProcess> warned;
};

/// Every process but this one whose executable or a mapped file is one of `paths` (absolute) and
/// is no longer the file at that path: removed or replaced (marked deleted in /proc/PID/exe or
/// /proc/PID/maps), or another file than the one now there. One entry per process and path, in
/// process order, sorted into counted and warned by `app`.
StaleFound FindStale(const std::set<std::string>& paths, const AppProcesses& app);

/// As above, every stale process in one list, counted or not (the older interface).
std::vector<StaleProcess> FindStale(const std::set<std::string>& paths);

/// "pid N (NAME) still runs the replaced PATH": a counted process, its name and path escaped.
std::string StaleLine(const StaleProcess& p);
/// "pid N (NAME, uid U) still maps the replaced PATH": a warned one, its name and path escaped.
std::string StaleWarning(const StaleProcess& p);

// ---- The decisions, apart from reading /proc (so that a table can test them).

/// One line of /proc/PID/maps that names a file.
struct Mapping {
  std::string path;  ///< without the kernel's " (deleted)" mark
  bool deleted = false;
  bool executable = false;  ///< its permissions hold x
};

/// The mapping a line of /proc/PID/maps describes ("ADDR PERMS OFFSET DEV INODE PATH"), or
/// nothing when it names no file.
std::optional<Mapping> ParseMapsLine(std::string_view line);

/// The process group and session ids from the text of /proc/PID/stat (whose command name, in
/// parentheses, may itself hold spaces and parentheses); false when the text is not one.
bool ParseStat(std::string_view text, pid_t& pgid, pid_t& sid);

/// What /proc says of one process.
struct ProcessView {
  pid_t pid = 0, pgid = 0, sid = 0;
  uid_t uid = 0;
  std::string name;
  std::string exe;            ///< the text of /proc/PID/exe ("" when unreadable)
  bool exe_moved = false;     ///< the file now at that path is not the one it runs
  std::vector<Mapping> maps;  ///< its file mappings of the paths asked about
};

/// Adds `p`'s stale entries for `paths` to `out`, counted or warned as `app` says.
void JudgeProcess(const ProcessView& p, const std::set<std::string>& paths, const AppProcesses& app,
                  StaleFound& out);

}  // namespace deploy
