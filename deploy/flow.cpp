#include "deploy/flow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "apputil/dir.h"
#include "apputil/listfile.h"
#include "apputil/path.h"
#include "deploy/conffiles.h"
#include "deploy/dirs.h"
#include "deploy/run.h"
#include "deploy/stale.h"
#include "deploy/state.h"
#include "deploy/store.h"
#include "deploy/unpack.h"
#include "deploy/verify.h"

namespace deploy {

using apputil::UniqueFd;

namespace {

constexpr const char* kKeysDir = "/etc/deploy/keys";
constexpr const char* kUninstallDir = "/usr/local/uninstall";

// How a deploy ends before its natural end: the record's word, the exit status, the message.
struct End {
  std::string result;
  int status;
  std::string message;
  bool warn = true;
  /// The message ends with a program's output: the record keeps its first line.
  bool output = false;
};

// The first line of a reason, and the rest (with its leading newline).
// "WHY:\nOUTPUT" gives "WHY" and ":\nOUTPUT".
std::string Head(const std::string& s) {
  std::string h = s.substr(0, s.find('\n'));
  if (h.ends_with(':')) h.pop_back();
  return h;
}
std::string Rest(const std::string& s) {
  const size_t nl = s.find('\n');
  if (nl == std::string::npos) return "";
  std::string rest = s.substr(nl);
  if (nl > 0 && s[nl - 1] == ':') rest.insert(rest.begin(), ':');
  return rest;
}

End Stop(std::string message) { return {"failed", 1, std::move(message)}; }
End Refuse(std::string message) { return {"refused", 3, "refused: " + message}; }

std::string Octal(mode_t m) {
  char buf[16];
  snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m & 07777));
  return buf;
}

UniqueFd OpenSub(int dir, const std::string& name) {
  return UniqueFd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

struct Flow::Impl {
  const Options& o;
  Console& con;
  int interrupt;

  UniqueFd state, lock, store, work;
  std::string store_path, work_name;
  Log log;
  std::string app;
  bool locked = false;
  bool touched = false;  // an installer run began (the record's healthy list is then unknown)
  std::optional<Record> old_record;
  std::vector<std::string> problems;
  std::string record_line;          // the record's message when the final one ends with output
  std::vector<Conffile> conffiles;  // the new package's configuration, as the host had it
  std::vector<std::string> conffiles_kept;
  std::vector<StaleProcess> stale;

  // The rollback's clean-up: the uninstall list as it was before the new run, and the paths the
  // new package ships that nothing had before it ran.
  bool have_list_copy = false, list_existed = false;
  std::string list_copy;
  std::vector<std::string> fresh_paths;

  Impl(const Options& options, Console& console, int intr)
      : o(options), con(console), interrupt(intr) {}

  std::string Cur() const { return app; }
  std::string Prev() const { return app + ".previous"; }
  std::string PathOf(const std::string& name) const { return apputil::PathJoin(store_path, name); }
  apputil::Clock::time_point deadline;

  std::optional<End> NeedRoot() {
    if (geteuid() != 0) return Stop("must run as root");
    return std::nullopt;
  }

  std::optional<End> Begin() {
    deadline = apputil::Clock::now() + std::chrono::seconds(o.wait);
    if (std::string why = OpenState(state); !why.empty()) return Stop(why);
    if (std::string why = TakeLock(state.Get(), deadline, interrupt, lock); !why.empty()) {
      return Signalled() ? Interrupted() : Stop(why);
    }
    locked = true;
    SafeDir s = UseDir(o.dir, 0755);
    if (!s.fd.Valid()) return Stop(s.complaint);
    store = std::move(s.fd);
    store_path = apputil::PathClean(o.dir);
    RemoveLeftovers(store.Get(), "");
    return std::nullopt;
  }

  std::optional<End> MakeWork() {
    if (auto err = NewWork(store.Get(), work_name, work)) {
      return Stop(store_path + ": cannot create a directory");
    }
    return std::nullopt;
  }

  std::optional<End> StartLog() {
    if (std::string why = OpenLog(state.Get(), app, log); !why.empty()) return Stop(why);
    con.SetLog(log.fd.Get());
    old_record = ReadRecord(state.Get(), app);
    return std::nullopt;
  }

  // Waits, within what is left of --wait, until no installer run holds the installer's lock.
  std::optional<End> WaitRunLock() {
    while (InstallerRunning()) {
      if (apputil::Clock::now() >= deadline) {
        return Stop("another installer run is in progress (/tmp/databack/lock)");
      }
      if (Signalled(100)) return Interrupted();
    }
    return std::nullopt;
  }

  // The trusted keys: the directory, those above it and every key root's and closed to others.
  std::optional<End> Keys(std::vector<std::pair<std::string, SignifyKey>>& keys) {
    struct stat st;
    if (stat(kKeysDir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    SafeDir d = UseDir(kKeysDir, 0, false);
    if (!d.fd.Valid()) return Stop(d.complaint);
    apputil::Dir dir(std::move(d.fd));
    std::vector<apputil::DirEntry> entries;
    dir.List(entries);
    for (const auto& e : entries) {
      if (!e.name.ends_with(".pub")) continue;
      const std::string path = std::string(kKeysDir) + "/" + e.name;
      struct stat ks;
      if (fstatat(dir.Get(), e.name.c_str(), &ks, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(ks.st_mode)) {
        return Stop(path + ": not a regular file; refusing to trust it");
      }
      if (ks.st_uid != 0) {
        return Stop(path + ": owned by uid " + std::to_string(ks.st_uid) +
                    ", not root; refusing to trust it");
      }
      if (ks.st_mode & 022) {
        return Stop(path + ": writable by group or others (mode " + Octal(ks.st_mode) +
                    "); refusing to trust it");
      }
      std::string text;
      SignifyKey key;
      if (ReadFileAt(dir.Get(), e.name, text) && !ParsePublicKey(text, key)) {
        keys.emplace_back(path, key);
      }
    }
    return std::nullopt;
  }

  // The tree of package directory `dir` against its list: the differences as the lines of
  // each, "<" listed, ">" found.
  std::optional<End> CheckAgainst(int dir, const Manifest& m) {
    auto err = CheckTree(dir, m);
    if (!err) return std::nullopt;
    if (err->op == "check") {
      return Refuse("the package's files do not match its checksum list:\n" + err->reason);
    }
    return Refuse("the package's files cannot be listed: " + err->Text());
  }

  std::optional<End> CheckInstaller(int dir, const std::string& shown) {
    const std::string f = shown + "/installer";
    UniqueFd fd(openat(dir, "installer", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) {
      return Refuse(f + ": missing or not executable");
    }
    const std::string built = ElfArch(fd.Get());
    if (built.empty()) return Refuse(f + ": not an ELF executable");
    if (!HostRuns(built))
      return Refuse(f + " is built for " + built + "; this machine is " + HostMachine());
    return std::nullopt;
  }

  // ---- the record

  Record MakeRecord(const std::string& result) {
    Record r;
    r.version = PackageVersion(store.Get(), Cur());
    r.previous_version = PackageVersion(store.Get(), Prev());
    r.result = result;
    r.time = UtcStamp();
    r.message = record_line.empty() ? con.LastLine() : record_line;
    r.log = log.path;
    return r;
  }

  std::string CurListSha() {
    UniqueFd cur = OpenSub(store.Get(), Cur());
    std::string text;
    if (!cur.Valid() || !ReadFileAt(cur.Get(), "MANIFEST", text)) return "";
    return Sha256Hex(text);
  }

  // Before the run changes anything: this list's run is in progress, on disk.
  std::optional<End> RecordInProgress(const std::string& version) {
    touched = true;
    Record r = MakeRecord("in progress");
    r.message = "deploy: " + app + " " + version + ": in progress";
    if (std::string why = WriteRecord(state.Get(), app, r); !why.empty()) return Stop(why);
    return std::nullopt;
  }

  // ---- runs

  InstallerRun RunCur() {
    for (const char* d : {kUninstallDir, "/usr/local/version"}) {
      SafeDir sd = UseDir(d, 0755);
      if (!sd.fd.Valid()) {
        InstallerRun r;
        r.status = 1;
        r.error = sd.complaint;
        r.fatal = sd.complaint;
        return r;
      }
    }
    const std::string cur = PathOf(Cur());
    con.Say("installing " + app + " from " + cur + " (log " + log.path + ")");
    RunRequest req;
    req.installer = cur + "/installer";
    req.app = app;
    req.log = log.fd.Get();
    req.timeout = o.timeout;
    req.interrupt = interrupt;
    if (isatty(1) && !o.json) {
      auto exe = apputil::ReadLinkAt(AT_FDCWD, "/proc/self/exe");
      if (exe.Ok()) {
        const std::string& self = exe.value;
        const std::string bar = apputil::PathJoin(apputil::PathDir(self), "progress");
        struct stat st;
        if (stat(bar.c_str(), &st) == 0 && S_ISREG(st.st_mode)) req.progress = bar;
      }
    }
    InstallerRun r = RunInstaller(req);
    problems = r.problems;
    return r;
  }

  // The health check: --health, or the package's executable "health"; true when none. `own`:
  // the package's own check whatever --health says (a package rolled back to).
  Health RunHealth(bool own = false) {
    std::vector<std::string> argv;
    if (!o.health.empty() && !own) {
      argv = {"/bin/sh", "-c", o.health};
      con.Say("checking health: sh -c " + o.health);
    } else {
      UniqueFd cur = OpenSub(store.Get(), Cur());
      struct stat st;
      if (!cur.Valid() || fstatat(cur.Get(), "health", &st, 0) != 0 || !S_ISREG(st.st_mode) ||
          !(st.st_mode & 0111)) {
        return {};
      }
      argv = {PathOf(Cur()) + "/health"};
      con.Say("checking health: " + argv[0]);
    }
    return CheckHealth(argv, log.fd.Get(), o.health_timeout, o.health_interval, interrupt);
  }

  // The executable `name` (stop, start) at the root of package directory `dir` (shown as
  // `shown`), when there is one, run as an owned process bounded by --stop-timeout: "" or why it
  // failed, with its last lines of output. A start step's daemon stays when the step ends.
  bool step_interrupted = false;
  std::string PackageStep(int dir, const std::string& shown, const std::string& name) {
    struct stat st;
    if (dir < 0 || fstatat(dir, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & 0111)) {
      return "";
    }
    const std::string path = shown + "/" + name;
    con.Say((name == "stop" ? "stopping " : "starting ") + app + ": " + path);
    const Step s =
        RunStep({path}, log.fd.Get(), apputil::Clock::now() + std::chrono::seconds(o.stop_timeout),
                interrupt, name == "start");
    std::string why;
    if (s.interrupted) {
      step_interrupted = true;
      return "stopped by a signal";
    } else if (!s.error.empty()) {
      return "the " + name + " step cannot be started: " + s.error;
    } else if (s.timed_out) {
      why = "the " + name + " step did not end within " + std::to_string(o.stop_timeout) + " s";
    } else if (s.status != 0) {
      why = "the " + name + " step failed (exit status " + std::to_string(s.status) + ")";
    } else {
      return "";
    }
    return s.tail.empty() ? why : why + ":\n" + s.tail;
  }

  // The installed package's stop step, before its installer's run: a failure is told and the
  // run goes on (the installer stops what it replaces its own way).
  std::optional<End> StopInstalled(int dir, const std::string& shown) {
    const std::string why = PackageStep(dir, shown, "stop");
    if (step_interrupted) return Interrupted();
    if (!why.empty()) con.Warn(app + ": " + why + "; going on");
    return std::nullopt;
  }

  // A problem line of the run, and when a script failed, its last lines of output after it.
  static std::string WithTail(const InstallerRun& r, const std::string& problem) {
    auto t = r.script_tails.find(problem);
    return t == r.script_tails.end() || t->second.empty() ? problem : problem + "\n" + t->second;
  }

  // Processes still running what this run replaced or removed, told; with --strict they fail the
  // run: "" or why.
  std::string FindStaleCode() {
    std::set<std::string> paths;
    for (int dir : {store.Get(), work.Get()}) {
      UniqueFd pkg = OpenSub(dir, dir == store.Get() ? Prev() : "older");
      if (dir == store.Get()) {
        UniqueFd cur = OpenSub(store.Get(), Cur());
        for (const std::string& rel : ShippedPaths(cur.Get())) paths.insert("/" + rel);
      }
      if (!pkg.Valid()) continue;
      for (const std::string& rel : ShippedPaths(pkg.Get())) paths.insert("/" + rel);
    }
    stale = FindStale(paths);
    std::string first;
    for (const StaleProcess& p : stale) {
      const std::string line = "pid " + std::to_string(p.pid) + " (" + apputil::Shown(p.name) +
                               ") still runs the replaced " + apputil::Shown(p.path);
      con.Warn(line);
      if (first.empty()) first = line;
    }
    if (!o.strict || first.empty()) return "";
    return "processes run replaced code (--strict): " + first;
  }

  // After the installer's restore: each configuration file as Debian treats it.
  void DecideConffiles() {
    if (conffiles.empty()) return;
    UniqueFd cur = OpenSub(store.Get(), Cur());
    ConffileOutcome c = ApplyConffiles(conffiles, cur.Get());
    for (const auto& line : c.said) con.Say(line);
    for (const auto& why : c.failed) con.Warn(app + ": " + why);
    conffiles_kept = c.kept;
  }

  // After a completed installer run: the current package's start step, then its health check
  // (the package's own with `own`). "" when both pass, else why not.
  std::string StartAndCheck(bool own, bool& interrupted) {
    UniqueFd cur = OpenSub(store.Get(), Cur());
    std::string why = PackageStep(cur.Get(), PathOf(Cur()), "start");
    interrupted = step_interrupted;
    if (!why.empty()) return why;
    Health h = RunHealth(own);
    interrupted = h.interrupted;
    return h.ok ? "" : h.why;
  }

  // ---- the store

  // The previous package current again, the one before it previous again; the new one goes
  // into the work area (as "failed").
  std::optional<End> RestoreStore() {
    if (Move(store.Get(), Cur().c_str(), work.Get(), "failed") != 0) {
      return Stop(PathOf(Cur()) + ": cannot be moved aside");
    }
    if (IsDir(store.Get(), Prev()) &&
        Move(store.Get(), Prev().c_str(), store.Get(), Cur().c_str()) != 0) {
      return Stop(PathOf(Prev()) + ": cannot be put back");
    }
    if (IsDir(work.Get(), "older") && Move(work.Get(), "older", store.Get(), Prev().c_str()) != 0) {
      return Stop(PathOf(Prev()) + ": cannot be put back");
    }
    (void)fsync(store.Get());
    return std::nullopt;
  }

  // Before the new package's run: what lets a rollback undo it.
  void NoteForRollback(int fresh, int cur) {
    SafeDir un = UseDir(kUninstallDir, 0755);
    if (un.fd.Valid()) {
      list_existed = Present(un.fd.Get(), app);
      have_list_copy = !list_existed || ReadFileAt(un.fd.Get(), app, list_copy);
    }
    const std::vector<std::string> had = ShippedPaths(cur);
    const std::set<std::string> had_set(had.begin(), had.end());
    for (const std::string& rel : ShippedPaths(fresh)) {
      if (had_set.count(rel)) continue;
      // Only what is not on the system now is the new version's own.
      const std::string path = apputil::PathJoin("/", rel);
      UniqueFd parent = std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(path)).value);
      if (parent.Valid() && Present(parent.Get(), apputil::PathBase(path))) continue;
      fresh_paths.push_back(path);
    }
  }

  // The uninstall list back as it was before the failed run.
  void PutListBack() {
    if (!have_list_copy) return;
    SafeDir un = UseDir(kUninstallDir, 0755);
    if (!un.fd.Valid()) return;
    if (!list_existed) {
      (void)unlinkat(un.fd.Get(), app.c_str(), 0);
      return;
    }
    const std::string tmp = "." + app + ".deploy";
    (void)unlinkat(un.fd.Get(), tmp.c_str(), 0);
    UniqueFd fd(openat(un.fd.Get(), tmp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) return;
    (void)fchmod(fd.Get(), 0644);
    if (!apputil::WriteAll(fd.Get(), list_copy) && fsync(fd.Get()) == 0) {
      (void)renameat(un.fd.Get(), tmp.c_str(), un.fd.Get(), app.c_str());
    } else {
      (void)unlinkat(un.fd.Get(), tmp.c_str(), 0);
    }
  }

  // What the failed version put where nothing was, and the package now installed does not
  // ship, goes; configuration named in either back_list stays as the restore put it.
  void RemoveFailedOnly() {
    std::vector<std::string> kept;
    for (int dir : {store.Get(), work.Get()}) {
      UniqueFd pkg = OpenSub(dir, dir == store.Get() ? Cur() : "failed");
      std::string text;
      if (!pkg.Valid() || !ReadFileAt(pkg.Get(), "back_list", text)) continue;
      for (const std::string& e : apputil::SplitList(text)) {
        std::string p = apputil::PathClean(e.starts_with("/") ? e : "/" + e);
        if (p != "/") kept.push_back(p);
      }
    }
    std::set<std::string> now;
    if (UniqueFd cur = OpenSub(store.Get(), Cur()); cur.Valid()) {
      for (const std::string& rel : ShippedPaths(cur.Get()))
        now.insert(apputil::PathJoin("/", rel));
    }
    for (const std::string& p : fresh_paths) {
      if (now.count(p)) continue;
      const bool config = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
        return p == k || p.starts_with(k + "/");
      });
      if (config) continue;
      UniqueFd parent = std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(p)).value);
      struct stat st;
      const std::string base = apputil::PathBase(p);
      if (parent.Valid() && fstatat(parent.Get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode)) {
        (void)unlinkat(parent.Get(), base.c_str(), 0);
      }
    }
  }

  End Interrupted() {
    return {"stopped", 130, (app.empty() ? "" : app + ": ") + "stopped by a signal"};
  }

  // True when deploy was told to stop (SIGTERM, SIGINT, SIGHUP), looked for up to `ms`.
  bool Signalled(int ms = 0) {
    struct pollfd p = {interrupt, POLLIN, 0};
    return interrupt >= 0 && poll(&p, 1, ms) > 0;
  }

  // The run of the new package went wrong after it began changing the system: the previous
  // package is put back and installed again.
  End RollBack(const std::string& reason) {
    if (!IsDir(store.Get(), Prev())) {
      End e{"stopped", 1,
            app + ": " + Head(reason) + "; there is no previous package to roll back to" +
                Rest(reason)};
      e.output = !Rest(reason).empty();
      return e;
    }
    con.Warn(app + ": " + Head(reason) + "; rolling back");
    if (auto end = RestoreStore()) {
      end->result = "stopped";
      return *end;
    }
    const std::string back = PackageVersion(store.Get(), Cur());
    {
      UniqueFd failed = OpenSub(work.Get(), "failed");
      if (auto e = StopInstalled(failed.Get(), PathOf(work_name) + "/failed")) return *e;
    }
    PutListBack();
    InstallerRun r = RunCur();
    RemoveFailedOnly();
    UndoConffiles(conffiles);
    conffiles_kept.clear();
    if (r.interrupted) return Interrupted();
    if (!r.complete) {
      return {"stopped", 1,
              app + ": the rollback to " + back + " stopped too (exit status " +
                  std::to_string(r.status) + "):\n" + r.fatal};
    }
    // The package rolled back to must work: its start step and its own health check.
    bool stopped = false;
    const std::string sick = StartAndCheck(true, stopped);
    if (stopped) return Interrupted();
    if (!sick.empty()) {
      End e{"rolled back", 5,
            app + " rolled back to " + back + ", which fails its health check too: " + sick};
      e.output = !Rest(sick).empty();
      return e;
    }
    End e{"rolled back", 4, app + " rolled back to " + back + ": " + reason};
    e.output = !Rest(reason).empty();
    return e;
  }

  // Judges the run of the installer of the current package; `swapped` when this deploy put it
  // there (a failure then puts the previous package back).
  End Conclude(const InstallerRun& r, bool swapped) {
    if (r.interrupted) return Interrupted();
    if (!r.complete && !r.changed && !r.timed_out) {
      if (swapped) {
        if (auto end = RestoreStore()) {
          end->result = "stopped";
          return *end;
        }
      }
      return {"stopped", 1,
              app + ": the installer stopped (exit status " + std::to_string(r.status) +
                  ") before changing anything; " + app + " is as it was:\n" + r.fatal};
    }
    std::string reason;
    if (r.timed_out) {
      reason = "the installer did not end within " + std::to_string(o.timeout) + " s";
    } else if (!r.complete) {
      reason = "the installer stopped (exit status " + std::to_string(r.status) + "): " + r.fatal;
    } else if (!r.problems.empty() && o.strict) {
      reason = "the run printed error lines (--strict): " + WithTail(r, r.problems.front());
    } else {
      DecideConffiles();
      bool stopped = false;
      reason = StartAndCheck(false, stopped);
      if (stopped) return Interrupted();
      if (reason.empty()) reason = FindStaleCode();
    }
    if (!reason.empty()) {
      if (swapped) return RollBack(reason);
      End e{"stopped", 1, app + ": " + reason};
      e.output = !Rest(reason).empty();
      return e;
    }
    (void)RemoveTree(work.Get(), "older");
    if (!r.problems.empty()) {
      std::string lines;
      for (const auto& p : r.problems) lines += "\n" + WithTail(r, p);
      return {"installed with errors", 2, app + ": installed with errors:" + lines};
    }
    return {"installed", 0, app + " installed", false};
  }

  // ---- deploy PACKAGE.tar.gz

  std::optional<End> InstallSteps(const std::string& tarball) {
    if (auto e = Begin()) return e;
    if (auto e = MakeWork()) return e;
    if (mkdirat(work.Get(), "tree", 0700) != 0)
      return Stop(PathOf(work_name) + ": cannot be written");
    UniqueFd tree = OpenSub(work.Get(), "tree");
    // The list and its signature first: nothing is written before they pass, and then only
    // what the list names.
    TrustedKeys keys{kKeysDir, {}};
    if (auto e = Keys(keys.keys)) return e;
    UnpackLimits limits;
    limits.allow_unsigned = o.allow_unsigned;
    VerifiedPackage pkg;
    auto unpacked = UnpackVerified(tarball, tree.Get(), keys, limits, pkg);
    app = pkg.app;
    if (!app.empty()) {
      if (auto e = StartLog()) return e;
    }
    if (unpacked && unpacked->op == "refuse") return Refuse(tarball + ": " + unpacked->reason);
    if (unpacked && unpacked->op == "space") return Stop(tarball + ": " + unpacked->reason);
    if (unpacked) return Refuse(tarball + ": cannot be unpacked: " + unpacked->Text());
    UniqueFd fresh = OpenSub(tree.Get(), app);
    const std::string shown = PathOf(work_name) + "/tree/" + app;
    const bool has_list = pkg.has_list;
    const std::string& list = pkg.list;
    const Manifest& m = pkg.manifest;
    if (!pkg.key.empty()) {
      con.Say("signature good (key " + pkg.key + ")");
    } else {
      con.Say("warning: " + tarball + " is not signed; installed because of --allow-unsigned");
    }
    std::string version = "0";
    if (has_list && m.has_header) {
      if (m.app != app)
        return Refuse(tarball + ": its MANIFEST is for application " + m.app + ", not " + app);
      version = m.version;
      if (!ValidVersion(version))
        return Refuse(tarball + ": bad version '" + version + "' in its MANIFEST");
      if (!HostRuns(m.arch)) {
        return Refuse(tarball + ": built for " + m.arch + "; this machine is " + HostMachine());
      }
    }
    if (has_list) {
      size_t n = 0;
      for (const auto& e : m.entries) n += e.kind == 'f' || e.kind == 'l' || e.kind == 'd';
      con.Say("checksums good (" + std::to_string(n) + " entries)");
    } else {
      con.Say("warning: " + tarball + " has no MANIFEST: its files are not checked");
    }
    if (auto e = CheckInstaller(fresh.Get(), shown)) return e;
    const std::string sha = has_list ? Sha256Hex(list) : "";

    // The same list as the current package's: unchanged when its last run completed healthy,
    // else (or with --force) the current package's installer runs again.
    UniqueFd cur = OpenSub(store.Get(), Cur());
    std::string cur_list;
    const bool cur_has_list = cur.Valid() && ReadFileAt(cur.Get(), "MANIFEST", cur_list);
    if (has_list && cur_has_list && cur_list == list) {
      // The record names the list of the last run that completed and passed its health check.
      const bool healthy = old_record && !sha.empty() && old_record->manifest_sha256 == sha;
      if (!o.force && healthy && !InstallerRunning()) {
        return End{"unchanged", 0, app + " " + version + " unchanged", false};
      }
      if (auto e = CheckAgainst(cur.Get(), m)) return e;
      if (auto e = CheckInstaller(cur.Get(), PathOf(Cur()))) return e;
      if (auto e = WaitRunLock()) return e;
      if (Signalled()) return Interrupted();
      if (auto e = RecordInProgress(version)) return e;
      if (auto e = StopInstalled(cur.Get(), PathOf(Cur()))) return e;
      return Conclude(RunCur(), false);
    }

    if (cur.Valid() && cur_has_list) LinkUnchanged(fresh.Get(), cur.Get(), m, cur_list);
    if (cur.Valid()) NoteForRollback(fresh.Get(), cur.Get());
    if (has_list) {
      Manifest installed;
      if (cur_has_list && ParseManifest(cur_list, installed)) installed = Manifest{};
      conffiles = NoteConffiles(m, installed);
    }

    // The swap: the package directory is only ever a fresh, checked copy, closed to others.
    if (auto e = WaitRunLock()) return e;
    if (Signalled()) return Interrupted();
    if (auto e = RecordInProgress(version)) return e;
    if (auto e = StopInstalled(cur.Get(), PathOf(Cur()))) return e;
    (void)fchmod(fresh.Get(), 0700);
    if (Present(store.Get(), Prev()) &&
        Move(store.Get(), Prev().c_str(), work.Get(), "older") != 0) {
      return Stop(PathOf(Prev()) + ": cannot be moved aside");
    }
    if (Present(store.Get(), Cur())) {
      if (Move(store.Get(), Cur().c_str(), store.Get(), Prev().c_str()) != 0) {
        return Stop(PathOf(Cur()) + ": cannot be kept as " + PathOf(Prev()));
      }
      if (UniqueFd p = OpenSub(store.Get(), Prev()); p.Valid()) (void)fchmod(p.Get(), 0700);
    }
    if (Move(tree.Get(), app.c_str(), store.Get(), Cur().c_str()) != 0) {
      (void)Move(store.Get(), Prev().c_str(), store.Get(), Cur().c_str());
      (void)Move(work.Get(), "older", store.Get(), Prev().c_str());
      return Stop(PathOf(Cur()) + ": cannot be put in place");
    }
    (void)fsync(store.Get());
    return Conclude(RunCur(), true);
  }

  // ---- deploy --rollback APP

  std::optional<End> RollbackSteps() {
    app = o.arg;
    if (!ValidApp(app)) {
      const std::string bad = app;
      app.clear();
      return Stop("bad application name '" + bad + "'");
    }
    if (auto e = Begin()) return e;
    if (auto e = StartLog()) return e;
    if (!IsDir(store.Get(), Prev()))
      return Stop(PathOf(Prev()) + ": no previous package to roll back to");
    if (auto e = MakeWork()) return e;
    UniqueFd prev = OpenSub(store.Get(), Prev());
    std::string list;
    if (ReadFileAt(prev.Get(), "MANIFEST", list)) {
      Manifest m;
      if (auto err = ParseManifest(list, m))
        return Refuse(PathOf(Prev()) + "/MANIFEST: " + err->Text());
      if (auto e = CheckAgainst(prev.Get(), m)) return e;
    }
    if (auto e = CheckInstaller(prev.Get(), PathOf(Prev()))) return e;
    if (auto e = WaitRunLock()) return e;
    if (Signalled()) return Interrupted();
    if (auto e = RecordInProgress(PackageVersion(store.Get(), Prev()))) return e;
    if (UniqueFd installed = OpenSub(store.Get(), Cur()); installed.Valid()) {
      if (auto e = StopInstalled(installed.Get(), PathOf(Cur()))) return e;
    }
    // The two swap places, so a second rollback goes forward again.
    if (Present(store.Get(), Cur()) &&
        Move(store.Get(), Cur().c_str(), work.Get(), "current") != 0) {
      return Stop(PathOf(Cur()) + ": cannot be moved aside");
    }
    if (Move(store.Get(), Prev().c_str(), store.Get(), Cur().c_str()) != 0) {
      return Stop(PathOf(Prev()) + ": cannot be put in place");
    }
    if (Present(work.Get(), "current") &&
        Move(work.Get(), "current", store.Get(), Prev().c_str()) != 0) {
      return Stop(PathOf(Prev()) + ": cannot be kept");
    }
    if (UniqueFd c = OpenSub(store.Get(), Cur()); c.Valid()) (void)fchmod(c.Get(), 0700);
    (void)fsync(store.Get());
    InstallerRun r = RunCur();
    if (r.interrupted) return Interrupted();
    if (r.timed_out) {
      return End{"stopped", 1,
                 app + ": the installer did not end within " + std::to_string(o.timeout) + " s"};
    }
    if (!r.complete) {
      return End{"stopped", 1,
                 app + ": the installer stopped (exit status " + std::to_string(r.status) + "):\n" +
                     r.fatal};
    }
    bool stopped = false;
    const std::string sick = StartAndCheck(true, stopped);
    if (stopped) return Interrupted();
    if (!sick.empty()) {
      End e{"rolled back", 5,
            app + " rolled back to " + PackageVersion(store.Get(), Cur()) +
                ", which fails its health check too: " + sick};
      e.output = !Rest(sick).empty();
      return e;
    }
    if (!r.problems.empty()) {
      std::string lines;
      for (const auto& p : r.problems) lines += "\n" + WithTail(r, p);
      return End{"rolled back", 2, app + ": installed with errors:" + lines};
    }
    return End{"rolled back", 0, app + " installed", false};
  }

  Result Make(const End& e) {
    Result r;
    r.result = e.result;
    r.exit_status = e.status;
    r.message = e.message;
    r.to_stderr = e.warn;
    r.errors = problems;
    r.rolled_back = e.result == "rolled back";
    r.conffiles_kept = conffiles_kept;
    for (const StaleProcess& p : stale) r.stale_processes.push_back({p.pid, p.name, p.path});
    if (e.output) record_line = "deploy: " + Head(e.message);
    if (!app.empty()) r.app = app;
    if (!log.path.empty()) r.log = log.path;
    return r;
  }
};

Flow::Flow(const Options& options, Console& console, int interrupt)
    : impl_(std::make_unique<Impl>(options, console, interrupt)) {}
Flow::~Flow() = default;

Result Flow::Install() {
  if (auto e = impl_->NeedRoot()) return impl_->Make(*e);
  struct stat st;
  if (stat(impl_->o.arg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return impl_->Make(Stop(impl_->o.arg + ": no such file"));
  }
  auto e = impl_->InstallSteps(impl_->o.arg);
  return impl_->Make(e ? *e : Stop("nothing done"));
}

Result Flow::Rollback() {
  if (auto e = impl_->NeedRoot()) return impl_->Make(*e);
  auto e = impl_->RollbackSteps();
  return impl_->Make(e ? *e : Stop("nothing done"));
}

void Flow::Finish(Result& result) {
  Impl& m = *impl_;
  if (m.work.Valid()) {
    m.work.Close();
    (void)RemoveTree(m.store.Get(), m.work_name);
  }
  if (!m.locked || m.app.empty()) return;
  // A run that failed before it could say what it was is recorded as stopped.
  std::string word = result.result == "failed" ? "stopped" : result.result;
  result.result = word;
  Record r = m.MakeRecord(word);
  if (!result.stale_processes.empty()) r.stale_processes = StaleJson(result);
  if (word == "installed" || word == "installed with errors" || word == "unchanged") {
    r.manifest_sha256 = m.CurListSha();
  } else if (!m.touched && m.old_record) {
    r.manifest_sha256 = m.old_record->manifest_sha256;
  }
  if (std::string why = WriteRecord(m.state.Get(), m.app, r); !why.empty()) {
    m.con.Warn(why);
  }
  result.version = r.version.empty() ? std::nullopt : std::optional<std::string>(r.version);
  result.previous_version =
      r.previous_version.empty() ? std::nullopt : std::optional<std::string>(r.previous_version);
  if (!m.log.path.empty()) {
    static std::string ident;
    ident = "deploy[" + m.app + "]";
    openlog(ident.c_str(), 0, LOG_USER);
    syslog(LOG_NOTICE, "%s: %s", word.c_str(), m.con.LastLine().c_str());
    closelog();
  }
}

}  // namespace deploy
