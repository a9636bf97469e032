/*
 * Keeps what deploy remembers between runs under kStateDir: the lock, a log for each run and one
 * status record for each application. A run opens the directory with OpenState, takes the lock
 * with TakeLock and opens its log with OpenLog; CloseLog then keeps that log or folds it into the
 * shared one for unchanged runs. WriteRecord and ReadRecord share a plain format of key=value
 * lines, which ShowStatus turns into text or JSON. Functions that return a string give "" on
 * success and a complaint otherwise.
 */
#include "deploy/state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "apputil/dir.h"
#include "apputil/fs.h"
#include "apputil/listfile.h"
#include "apputil/paths.h"
#include "apputil/place.h"
#include "deploy/dirs.h"
#include "deploy/outcome.h"
#include "deploy/store.h"
#include "deploy/verify.h"

namespace deploy {

using apputil::UniqueFd;

namespace {

std::string Stamp(const char* format) {
  const time_t now = time(nullptr);
  struct tm tm;
  // UTC, so stamps do not depend on the machine's time zone and do not jump with daylight saving.
  gmtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string ReadAllAt(int dir, const std::string& name, bool& ok) {
  std::string data;
  ok = ReadFileAt(dir, name, data);
  return data;
}

std::string Field(const std::string& text, const std::string& key) {
  for (const std::string& line : apputil::SplitList(text)) {
    // The "=" belongs to the match, so "version" does not pick up a longer key that starts the
    // same. A key that is absent gives "", just like an empty value.
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// A value kept on one line: control characters other than tab go.
std::string OneLine(const std::string& s) {
  std::string out;
  // Unsigned, so bytes of 0x80 and up, as in UTF-8, are kept and not taken for negative values.
  // Dropping line breaks matters most: "a\nresult=ok" becomes "aresult=ok" and cannot pass for a
  // field of its own.
  for (unsigned char c : s) {
    if (c >= 0x20 || c == '\t') out += static_cast<char>(c);
  }
  return out;
}

std::string NullIfEmpty(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

}  // namespace

std::string UtcStamp() { return Stamp("%Y-%m-%dT%H:%M:%SZ"); }

std::string OpenState(UniqueFd& dir) {
  SafeDir d = UseDir(kStateDir, 0700);
  if (!d.fd.Valid()) return d.complaint;
  // Sets the mode explicitly, since the mode given when a directory is created is cut by the umask
  // and does not touch one that was already there.
  if (fchmod(d.fd.Get(), 0700) != 0) return std::string(kStateDir) + ": cannot be set to mode 0700";
  dir = std::move(d.fd);
  return "";
}

std::string TakeLock(int state, apputil::Clock::time_point deadline, int interrupt,
                     UniqueFd& lock) {
  const std::string path = std::string(kStateDir) + "/lock";
  // The lock is held on the open file, not by the file's existence, so a file left by an earlier
  // run blocks nothing.
  UniqueFd fd(openat(state, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return path + ": cannot be opened";
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    return path + ": not a regular file of root's; refusing to use it";
  }
  for (;;) {
    // Tried without blocking, so that the loop can also watch the deadline and the signal
    // descriptor. The lock is tried before the deadline is looked at, so even a deadline already
    // past gets one attempt.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return path + ": cannot be locked";
    if (apputil::Clock::now() >= deadline) return "another deploy is in progress";
    // A tenth of a second between tries, or less when a signal comes.
    struct pollfd p = {interrupt, POLLIN, 0};
    // With a negative `interrupt` no descriptor is watched and this is a plain pause. An
    // interrupted poll returns -1 and the loop goes on.
    if (poll(&p, interrupt >= 0 ? 1 : 0, 100) > 0) return "stopped by a signal";
  }
  // The lock lasts as long as this descriptor, so the caller must keep `lock` open for the whole
  // run.
  lock = std::move(fd);
  return "";
}

bool InstallerRunning() {
  UniqueFd dir(open(apputil::kWorkDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return false;
  struct stat st;
  // If others owned the directory or could write to it, they could plant a lock file and make an
  // installer seem to run.
  if (fstat(dir.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022)) return false;
  UniqueFd fd(
      openat(dir.Get(), apputil::kWorkLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    return false;
  }
  // Getting the lock shows that nobody held it.
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return false;  // released when fd closes
  // Only a lock held elsewhere counts as a running installer; other failures do not.
  return errno == EWOULDBLOCK;
}

namespace {

// The logs of runs of `app` that kept one (APP-TIME.log), newest first.
std::vector<std::string> RunLogs(int logs, const std::string& app) {
  // Lists through a duplicate, so `logs` itself stays open for fstatat below.
  apputil::Dir d(UniqueFd(fcntl(logs, F_DUPFD_CLOEXEC, 3)));
  std::vector<apputil::DirEntry> entries;
  d.List(entries);
  struct Old {
    std::string name;
    struct timespec mtime;
    std::string stamp;  ///< TIME
    unsigned long n;    ///< the N of TIME-N, 1 without one
  };
  std::vector<Old> mine;
  for (const auto& e : entries) {
    const std::string& n = e.name;
    if (e.kind != apputil::Kind::kOther || !n.starts_with(app + "-") || !n.ends_with(".log"))
      continue;
    // The 5 is the dash after the name plus ".log". For app "demo", "demo-20240102T030405Z-2.log"
    // leaves "20240102T030405Z-2". A log of another application called "demo-x" leaves "x-2024..."
    // and fails the checks below, as does "unchanged".
    const std::string rest = n.substr(app.size() + 1, n.size() - app.size() - 5);
    // TIME as 8 digits, T, 6 digits, Z, and an optional -N.
    bool ok = rest.size() >= 16 && rest[8] == 'T' && rest[15] == 'Z';
    for (size_t i = 0; ok && i < 15; ++i) {
      if (i != 8 && (rest[i] < '0' || rest[i] > '9')) ok = false;
    }
    if (ok && rest.size() > 16) {
      ok = rest[16] == '-' && rest.size() > 17 &&
           rest.find_first_not_of("0123456789", 17) == std::string::npos;
    }
    struct stat st;
    // A log that vanished since the listing is skipped. The link itself would be looked at, not
    // its target.
    if (!ok || fstatat(logs, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    mine.push_back({n, st.st_mtim, rest.substr(0, 16),
                    rest.size() > 17 ? std::strtoul(rest.c_str() + 17, nullptr, 10) : 1});
  }
  std::sort(mine.begin(), mine.end(), [](const Old& a, const Old& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    // Logs made within the file system's clock tick: by their names, TIME-2 after TIME.
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    // Compared as numbers: as text, "10" would sort before "9".
    return a.n > b.n;
  });
  std::vector<std::string> names;
  for (const Old& o : mine) names.push_back(o.name);
  return names;
}

// APP.log made to lead to `target`, in one step.
void Lead(int logs, const std::string& app, const std::string& target) {
  const std::string link = app + ".log", link_path = std::string(kStateDir) + "/log/" + link;
  (void)apputil::PlaceLink({logs, link, link_path}, target);
}

// `line` appended to the unchanged runs' log, which keeps its last kUnchangedLines; put in place
// whole (apputil::PlaceContent), so a reader never sees half of it. "" or why not.
std::string AppendUnchanged(int logs, const std::string& name, const std::string& line) {
  std::string text;
  // A log that does not exist yet, or cannot be read, starts out empty.
  if (!ReadFileAt(logs, name, text)) text.clear();
  text += line + "\n";
  std::vector<std::string> lines = apputil::SplitList(text);
  // The test comes before the subtraction because sizes are unsigned: with fewer lines than the
  // limit the difference would wrap to a huge number. One line over the limit gives 1, which drops
  // the oldest.
  size_t from = lines.size() > static_cast<size_t>(kUnchangedLines)
                    ? lines.size() - static_cast<size_t>(kUnchangedLines)
                    : 0;
  std::string kept;
  for (size_t i = from; i < lines.size(); ++i) kept += lines[i] + "\n";
  const std::string path = std::string(kStateDir) + "/log/" + name;
  if (apputil::PlaceContent({logs, name, path}, kept, 0644)) return path + ": cannot be written";
  return "";
}

}  // namespace

std::string OpenLog(int state, const std::string& app, Log& out) {
  const std::string base = std::string(kStateDir) + "/log";
  SafeDir logs = UseSubdir(state, kStateDir, "log", 0700);
  if (!logs.fd.Valid()) return logs.complaint;
  const std::string stamp = Stamp("%Y%m%dT%H%M%SZ");
  std::string name;
  UniqueFd fd;
  // Runs within the same second get TIME, TIME-2, TIME-3 and so on up to 999. O_EXCL makes the
  // creation itself the test, so an existing log is never opened again.
  for (int n = 1; n < 1000 && !fd.Valid(); ++n) {
    name = app + "-" + stamp;
    if (n > 1) name.append(1, '-').append(std::to_string(n));
    name += ".log";
    fd = UniqueFd(openat(logs.fd.Get(), name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Only a name already taken is worth another try; a full disk or missing rights would fail for
    // each number.
    if (!fd.Valid() && errno != EEXIST) break;
  }
  if (!fd.Valid()) return base + "/" + name + ": cannot be written";
  // Done after the log exists, so APP.log does not point at nothing.
  Lead(logs.fd.Get(), app, name);
  out.fd = std::move(fd);
  out.path = base + "/" + name;
  return "";
}

namespace {

// Whether `name` is the temporary companion of another record while it is put in place
// (apputil::NewFile): left by a run cut short, it names no application.
bool Companion(const std::string& name) {
  // The size test comes first: it keeps the subtraction from wrapping and requires a name in front
  // of the stamp.
  return name.size() > apputil::kStampLength &&
         apputil::HasStamp(name,
                           std::string_view(name).substr(0, name.size() - apputil::kStampLength));
}

}  // namespace

std::string CloseLog(int state, const std::string& app, bool unchanged, const std::string& line,
                     Log& log) {
  UniqueFd logs(openat(state, "log", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Without a log directory or an opened log there is nothing to tidy, which is no error.
  if (!logs.Valid() || log.path.empty()) return "";
  const std::string own = log.path.substr(log.path.rfind('/') + 1);
  // Listed before anything is removed, so it can still hold this run's own log; the loops below
  // compare with `own` for that reason. The log of unchanged runs does not match the pattern and
  // is never in the list.
  std::vector<std::string> names = RunLogs(logs.Get(), app);
  if (unchanged) {
    const std::string name = app + "-unchanged.log";
    // Appended before the run's own log is unlinked, so that a failure here loses nothing.
    if (std::string why = AppendUnchanged(logs.Get(), name, UtcStamp() + " " + line);
        !why.empty()) {
      return why;  // the run keeps its own log then
    }
    (void)unlinkat(logs.Get(), own.c_str(), 0);
    // Callers that print or record the path after this call get the shared log. `log.fd` still
    // refers to the unlinked file, so text written to it later is gone once it is closed.
    log.path = std::string(kStateDir) + "/log/" + name;
    // APP.log leads again to the last log of a run that changed something.
    for (const std::string& n : names) {
      if (n != own) {
        Lead(logs.Get(), app, n);
        return "";
      }
    }
    // No earlier log of a changing run is left, so APP.log leads to the shared one.
    Lead(logs.Get(), app, name);
    return "";
  }
  // Beyond the last kKeptLogs, older logs go; unchanged runs left none of their own.
  for (size_t i = kKeptLogs; i < names.size(); ++i) {
    if (names[i] != own) (void)unlinkat(logs.Get(), names[i].c_str(), 0);
  }
  return "";
}

std::string WriteRecord(int state, const std::string& app, const Record& r) {
  const std::string path = std::string(kStateDir) + "/status/" + app;
  SafeDir dir = UseSubdir(state, kStateDir, "status", 0700);
  if (!dir.fd.Valid()) return dir.complaint;
  std::string text = "version=" + OneLine(r.version) +
                     "\nprevious_version=" + OneLine(r.previous_version) +
                     "\nresult=" + OneLine(r.result) + "\ntime=" + OneLine(r.time) +
                     "\nmessage=" + OneLine(r.message) + "\nlog=" + OneLine(r.log) + "\n";
  // These four lines are left out when empty. ReadRecord gives "" for a missing key, so the reader
  // sees no difference.
  if (!r.manifest_sha256.empty()) text += "manifest_sha256=" + OneLine(r.manifest_sha256) + "\n";
  if (!r.stale_processes.empty()) text += "stale_processes=" + OneLine(r.stale_processes) + "\n";
  if (!r.before_sha256.empty()) text += "before_sha256=" + OneLine(r.before_sha256) + "\n";
  if (!r.groups.empty()) text += "groups=" + OneLine(r.groups) + "\n";
  // Syncing the directory makes the new name itself last through a power cut, not only the
  // contents of the file.
  if (apputil::PlaceContent({dir.fd.Get(), app, path}, text, 0644) || fsync(dir.fd.Get()) != 0) {
    return path + ": cannot be written";
  }
  return "";
}

std::optional<Record> ReadRecord(int state, const std::string& app) {
  UniqueFd dir(openat(state, "status", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return std::nullopt;
  bool ok = false;
  const std::string text = ReadAllAt(dir.Get(), app, ok);
  // Tells an unreadable or absent record from one whose fields are merely empty.
  if (!ok) return std::nullopt;
  Record r;
  r.version = Field(text, "version");
  r.previous_version = Field(text, "previous_version");
  r.result = Field(text, "result");
  r.time = Field(text, "time");
  r.message = Field(text, "message");
  r.log = Field(text, "log");
  r.manifest_sha256 = Field(text, "manifest_sha256");
  r.stale_processes = Field(text, "stale_processes");
  r.before_sha256 = Field(text, "before_sha256");
  r.groups = Field(text, "groups");
  return r;
}

namespace {

std::string ShowOne(const std::string& app, const Record& r, bool json) {
  // `stale_processes` goes in as it stands, so the record must hold the text of a JSON array; the
  // other values are quoted, or null when empty. This form has no line break at the end, unlike
  // the plain one, so that objects can be joined with commas.
  if (json) {
    return "{\"app\": " + NullIfEmpty(app) + ", \"version\": " + NullIfEmpty(r.version) +
           ", \"previous_version\": " + NullIfEmpty(r.previous_version) +
           ", \"result\": " + NullIfEmpty(r.result) + ", \"time\": " + NullIfEmpty(r.time) +
           ", \"message\": " + NullIfEmpty(r.message) + ", \"log\": " + NullIfEmpty(r.log) +
           ", \"stale_processes\": " + (r.stale_processes.empty() ? "[]" : r.stale_processes) + "}";
  }
  return app + " " + (r.version.empty() ? "(none)" : r.version) + ": " + r.result + " at " +
         r.time + " (previous: " + (r.previous_version.empty() ? "none" : r.previous_version) +
         ")\n  " + r.message + "\n  log " + (r.log.empty() ? "(none)" : r.log) + "\n";
}

}  // namespace

// A record left "in progress" while no deploy holds the lock is of a run that was stopped (killed,
// a power cut): that is what it shows.
void Settle(int state, Record& r) {
  if (r.result != "in progress") return;
  UniqueFd lock(openat(state, "lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A shared lock lets several status calls ask at once, and it goes when `lock` closes on return.
  // It can hold off a starting deploy for a moment, which TakeLock bridges by trying again. If no
  // lock file can be opened, no deploy is taken to be running. Only the copy in memory changes;
  // the record on disk still says "in progress".
  if (!lock.Valid() || flock(lock.Get(), LOCK_SH | LOCK_NB) == 0) r.result = "stopped";
}

StatusOut ShowStatus(const std::string& app, bool json) {
  StatusOut out;
  UniqueFd state = std::move(apputil::OpenDirSafely(AT_FDCWD, kStateDir).value);
  if (!app.empty()) {
    // Checked before the name is used as a file name in the status directory.
    if (!ValidApp(app)) {
      out.complaint = "bad application name '" + app + "'";
      return out;
    }
    std::optional<Record> r;
    // A missing state directory ends in the same complaint as a missing record.
    if (state.Valid()) r = ReadRecord(state.Get(), app);
    if (!r) {
      out.complaint = "no deploy of " + app + " recorded in " + kStateDir;
      return out;
    }
    Settle(state.Get(), *r);
    // A single application is shown as a bare JSON object, without the "apps" list used below.
    out.text = ShowOne(app, *r, json) + (json ? "\n" : "");
    return out;
  }
  // With no state directory or no records the result is still valid JSON: {"apps": []}.
  if (json) out.text = "{\"apps\": [";
  std::string sep;
  UniqueFd status;
  if (state.Valid()) {
    status =
        UniqueFd(openat(state.Get(), "status", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (status.Valid()) {
    apputil::Dir d(std::move(status));
    std::vector<apputil::DirEntry> entries;
    d.List(entries);
    for (const auto& e : entries) {
      if (e.kind != apputil::Kind::kOther || !ValidApp(e.name) || Companion(e.name)) continue;
      std::optional<Record> r = ReadRecord(state.Get(), e.name);
      // A record that cannot be read is left out and the others are still shown.
      if (!r) continue;
      Settle(state.Get(), *r);
      // `sep` is empty for the first entry shown, so no comma leads the list even when earlier
      // entries were skipped.
      out.text += (json ? sep : "") + ShowOne(e.name, *r, json);
      sep = ", ";
    }
  }
  if (json) out.text += "]}\n";
  return out;
}

}  // namespace deploy
