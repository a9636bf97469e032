#pragma once

// deploy's run as a list of passes. Each is a free function in a file of its own
// (deploy/pass_NAME.cpp) taking the run's values; one that ends the run gives back the Outcome it
// ends with (Stop: an empty optional means "go on"), apputil's convention of a failure as a value.
// deploy/pipeline.cpp calls them in this order:
//
//   deploy PACKAGE.tar.gz                         deploy --rollback APP
//   Lock       root, state, host lock, store      Lock
//   Unpack     signed MANIFEST first, then each   OpenLog
//              entry as it says; the application
//   MendStore  a killed deploy's swap undone      MendStore
//   Verify     header, architecture, installer    VerifyTree, VerifyInstaller (APP.previous)
//   Decide     unchanged, again, new, refused     -
//   Conflicts  paths dpkg or another application  -
//              lists (new packages)
//   Stop       the installed package's stop       Stop
//   Install    the store's swap, the installer    Install (ExchangePackages, the installer),
//                                                 the configuration files, the newer .dist gone
//   Start      the installed package's start      Start
//   Check      health check, stale code           Check (the package's own health check)
//   Commit     or RollBack                        Commit
//              (RemoveAgain for a first install)
//
//   deploy --remove APP: Lock, OpenLog, MendStore, the owners of what it shipped, Stop, then
//   RemoveSteps takes it away (pass_remove.cpp).
//
// and after every way out once Stop ran, the start step of the package then installed
// (AfterStop). Finish keeps the record and the system log's line.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apputil/error.h"
#include "apputil/fd.h"
#include "apputil/paths.h"
#include "deploy/conffiles.h"
#include "deploy/console.h"
#include "deploy/options.h"
#include "deploy/outcome.h"
#include "deploy/run.h"
#include "deploy/stale.h"
#include "deploy/state.h"
#include "deploy/unpack.h"
#include "deploy/verify.h"

namespace deploy {

inline constexpr const char* kKeysDir = "/etc/deploy/keys";
using apputil::kUninstallDir;

/// How a pass ends the run; empty: the run goes on.
using Stop = std::optional<Outcome>;
/// What a pass made, or how it ended the run.
template <class T>
using Made = apputil::Result<T, Stop>;

/// The values of one deploy run, shared by its passes.
struct Run {
  Run(const Options& options, Console& console, int intr)
      : o(options), con(console), interrupt(intr) {}

  const Options& o;
  Console& con;
  int interrupt;  ///< readable once deploy is told to stop

  apputil::UniqueFd state, lock, store, work;
  std::string store_path, work_name;
  apputil::Clock::time_point deadline;  ///< of --wait
  bool locked = false;
  Log log;
  std::string app;
  std::optional<Record> old_record;
  bool touched = false;     ///< an installer run began (the record's healthy list is unknown)
  bool stop_ran = false;    ///< the installed package's stop step ran
  bool start_ran = false;   ///< a start step ran after it
  bool log_warned = false;  ///< a failed write to the log was told
  std::string record_line;  ///< the record's message when the final one ends with output
  std::vector<std::string> problems;  ///< the last installer run's [Error] and [Failed] lines
  std::vector<Conffile> conffiles;    ///< the new package's configuration, as the host had it
  std::vector<std::string> conffiles_kept;
  std::vector<StaleProcess> stale;  ///< the application's own processes running replaced code
  AppProcesses own;                 ///< what makes a process the application's
  // What lets a rollback undo a new package's run: the uninstall list as it was, and the paths
  // the new package ships that nothing had before.
  bool have_list_copy = false, list_existed = false;
  std::string list_copy;
  std::vector<std::string> fresh_paths;
  bool forget = false;  ///< the application was removed: its record went and none is written

  std::string Cur() const { return app; }
  std::string Prev() const { return app + ".previous"; }
  std::string PathOf(const std::string& name) const;
  /// True when deploy was told to stop, looked for up to `ms`.
  bool Signalled(int ms = 0) const;
};

/// The ends every pass uses.
Outcome Failed(std::string reason);   ///< deploy could not do its work
Outcome Refused(std::string reason);  ///< "refused: REASON"
Outcome Interrupted(const Run& run);
/// The first line of a reason without a trailing ':', and the rest with its line break.
std::string Head(const std::string& s);
std::string Rest(const std::string& s);
/// An outcome whose reason ends with a program's output: the record keeps its first line.
Outcome WithOutput(Ending e, std::string reason);

/// The log's copy of a program's output could not be written: "deploy: warning: LOG: REASON",
/// once a run; never a verdict. Nothing for an empty `why`.
void WarnLog(Run& run, const std::string& why);

/// Opens a directory below `dir`, never through a link.
apputil::UniqueFd OpenSub(int dir, const std::string& name);

// ---- pass_lock.cpp
/// Root, the state directory, the host lock (within --wait), the store, a work area.
Stop Lock(Run& run);
/// The application's log, and its last record.
Stop OpenLog(Run& run);
/// The SHA-256 of the MANIFEST of package directory `name` in the store ("" without one).
std::string ListSha(const Run& run, const std::string& name);
/// A record left "in progress" by a killed deploy: the store's swap undone before anything else.
Stop MendStore(Run& run);
/// Waits, within what is left of --wait, until no installer run holds the installer's lock.
Stop WaitInstallerLock(Run& run);
/// The record says this application's run is in progress, before anything changes.
Stop RecordInProgress(Run& run, const std::string& version);

// ---- pass_unpack.cpp
/// A tarball unpacked into the work area: the application's directory in it, and why it is
/// trusted.
struct Unpacked {
  apputil::UniqueFd tree, dir;  ///< the work area's "tree", and APP in it
  std::string shown;            ///< APP's path, for messages
  VerifiedPackage pkg;
};
Made<Unpacked> Unpack(Run& run, const std::string& tarball);

// ---- pass_verify.cpp
/// A package whose signature, MANIFEST and tree were checked.
struct Package {
  bool has_list = false;
  std::string list, sha;  ///< the MANIFEST's text and SHA-256 ("" without one)
  Manifest manifest;
  std::string version = "0";
};
Made<Package> Verify(Run& run, const std::string& tarball, const Unpacked& u);
/// The keys in kKeysDir: the directory, those above it and every key root's and closed to
/// others, or the run ends.
Made<TrustedKeys> LoadKeys();
/// The package directory `dir` (shown as `shown`) against its own MANIFEST, and its installer.
Stop VerifyTree(int dir, const std::string& shown, const Manifest& m);
Stop VerifyInstaller(int dir, const std::string& shown);

// ---- pass_decide.cpp
/// What a verified package asks of this host.
enum class Plan {
  kUnchanged,  ///< the same list, installed and healthy: nothing runs
  kAgain,      ///< the same list: its installer runs again
  kNew,        ///< another list: it is swapped in
  kDowngrade,  ///< older than the installed version, not allowed
};
struct Facts {
  bool same_list = false;  ///< the new MANIFEST is the installed package's, byte for byte
  bool healthy = false;    ///< the record names that list as installed and healthy
  bool force = false;      ///< --force
  bool installer_running = false;
  bool allow_downgrade = false;  ///< --allow-downgrade
  std::string version;           ///< the new package's
  std::string installed;         ///< the installed package's ("" for none)
};
Plan Decide(const Facts& f);

// ---- pass_conflicts.cpp
/// The files and links `m` ships that a Debian package or another application lists, leaving
/// out what `installed` (the installed version's MANIFEST) ships: refused (status 3) unless
/// --force-overwrite, which tells each and goes on.
Stop CheckConflicts(Run& run, const Manifest& m, const Manifest& installed);

// ---- pass_stop.cpp
/// The executable `name` (stop, start) at the root of package directory `dir` (shown as
/// `shown`), when there is one, bounded by --stop-timeout: "" or why it failed, with its last
/// lines of output. `interrupted` tells a signal stopped it.
std::string PackageStep(Run& run, int dir, const std::string& shown, const std::string& name,
                        bool& interrupted);
/// The installed package's stop step: a failure is told and the run goes on.
Stop StopInstalled(Run& run, int dir, const std::string& shown);

// ---- pass_install.cpp
/// Before the swap: what lets a rollback undo the new package's run.
void NoteForRollback(Run& run, int fresh, int cur);
/// The fresh package becomes the installed one, the installed one the previous.
Stop SwapIn(Run& run, Unpacked& u);
/// The installed package's installer run.
InstallerRun Install(Run& run);
/// After the installer's restore: each configuration file as Debian treats it; `back` for a
/// rollback, which writes no PATH.dist of the version it puts back (see OnRollback).
void DecideConffiles(Run& run, bool back = false);

// ---- pass_start.cpp
/// The installed package's start step: "" or why it failed.
std::string Start(Run& run, bool& interrupted);

// ---- pass_check.cpp
/// The health check (--health, or the package's own; `own`: the package's own whatever
/// --health says): "" or why it failed.
std::string HealthCheck(Run& run, bool own, bool& interrupted);
/// Processes still running replaced code, told; with --strict: "" or why they fail the run.
std::string FindStaleCode(Run& run);

// ---- pass_commit.cpp
/// Judges the installer run of the installed package; `swapped` when this deploy put it there
/// (a failure then rolls back).
Outcome Conclude(Run& run, const InstallerRun& r, bool swapped);
/// The run's [Error] and [Failed] lines, each after a line break, a failed script's output after
/// its line.
std::string ErrorLines(const InstallerRun& r);

// ---- pass_rollback.cpp
/// The previous package put back and installed again after the new one failed for `reason`.
Outcome RollBack(Run& run, const std::string& reason);
/// The store as it was before the swap (the new package into the work area).
Stop RestoreStore(Run& run);

// ---- pass_remove.cpp
/// deploy --remove APP after its checks: the stop step, what the installed package shipped,
/// its uninstall list and version marker, its store entries and its record.
Outcome RemoveSteps(Run& run);
/// A first install (nothing to roll back to) that failed for `reason`, stopped and removed
/// again as --remove removes it.
Outcome RemoveAgain(Run& run, const std::string& reason);

// ---- pass_back_conffiles.cpp
/// Before --rollback's swap: the configuration files of the package put back as the host has
/// them, against the installed version's; that (newer) version's MANIFEST, empty without one.
Manifest NoteBackConffiles(Run& run);
/// After --rollback's installer run: the configuration files decided (a deletion stays, an edit
/// stays), and the PATH.dist files the `newer` version left removed, each told.
void SettleBackConffiles(Run& run, const Manifest& newer);

// ---- pipeline.cpp
/// deploy PACKAGE.tar.gz, deploy --rollback APP and deploy --remove APP, pass by pass.
Outcome InstallPackage(Run& run, const std::string& tarball);
Outcome RollbackApp(Run& run);
Outcome RemoveApp(Run& run);
/// After the final message: the work area goes, the record and the system log get the outcome.
void Finish(Run& run, Outcome& outcome);

}  // namespace deploy
