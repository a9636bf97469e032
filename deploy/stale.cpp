/*
 * Finds processes that still run or map files which have been replaced or removed. FindStale lists
 * the process ids in /proc, Read gathers a ProcessView for each, and JudgeProcess sorts its stale
 * paths into counted and warned. The parsers and JudgeProcess work on text and values alone,
 * without touching /proc. A process may exit at any moment, so a /proc file that cannot be read
 * adds nothing and is not reported as an error.
 */
#include "deploy/stale.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/text.h"
#include "deploy/store.h"

namespace deploy {

namespace {

using apputil::UniqueFd;

constexpr std::string_view kDeleted = " (deleted)";
// A line of /proc/PID/maps longer than this names no path asked about (a path is at most
// PATH_MAX bytes, escaped at most four times over): it is skipped, not kept.
constexpr size_t kLongestLine = 4 * 4096 + 256;

// `text` without the kernel's " (deleted)" mark; `deleted` says whether it had it.
std::string Unmarked(std::string_view text, bool& deleted) {
  // A file whose real name ends in " (deleted)" cannot be told from a marked one here.
  deleted = text.ends_with(kDeleted);
  if (deleted) text.remove_suffix(kDeleted.size());
  return std::string(text);
}

// Takes the next word off the front of `rest`, skipping any run of spaces before it. Gives an
// empty view once nothing but spaces is left, so callers can ask for more fields than the line
// has.
std::string_view Field(std::string_view& rest) {
  const size_t from = rest.find_first_not_of(' ');
  if (from == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(from);
  const size_t to = std::min(rest.find(' '), rest.size());
  const std::string_view f = rest.substr(0, to);
  rest.remove_prefix(to);
  return f;
}

// Each line of what `fd` gives, handed to `line` as it is read: memory stays one block and one
// line, however much the file holds.
void ForEachLine(int fd, const std::function<void(std::string_view)>& line) {
  // Holds the start of a line whose end lies in a later block.
  std::string carry;
  bool skipping = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      if (!skipping) {
        carry.append(chunk.substr(0, nl));
        line(carry);
      }
      carry.clear();
      // The end of an overlong line has been reached, so the next one is read normally.
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
    if (!skipping) carry.append(chunk);
    // Drops what was kept and ignores the rest of the line up to its line break, which keeps
    // `carry` bounded.
    if (carry.size() > kLongestLine) {
      carry.clear();
      skipping = true;
    }
  }
  // A last line without a line break still counts.
  if (!skipping && !carry.empty()) line(carry);
}

// True when the file at `path` is not the one with device `dev` and inode `ino`.
bool NotAt(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st;
  // A path that cannot be looked up counts as not the same file. Device and inode are compared
  // together, since inode numbers repeat across file systems.
  return stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino;
}

// The real user id from the text of /proc/PID/status.
bool RealUid(const std::string& status, uid_t& uid) {
  // The leading line break ties the match to the start of a line. The first number after it is the
  // real id: "\nUid:\t1000\t0" gives 1000.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return false;
  uid = static_cast<uid_t>(v);
  return true;
}

// What /proc says of process `pid` that bears on `paths`; false when it has nothing stale.
bool Read(pid_t pid, const std::set<std::string>& paths, ProcessView& view) {
  const std::string proc = "/proc/" + std::to_string(pid);
  view.pid = pid;
  bool maybe = false;
  if (auto link = apputil::ReadLinkAt(AT_FDCWD, (proc + "/exe").c_str()); link.Ok()) {
    view.exe = link.value;
    bool deleted = false;
    const std::string path = Unmarked(view.exe, deleted);
    struct stat st;
    if (paths.count(path)) {
      // stat through /proc/PID/exe reaches the file being run even if its name now belongs to
      // another. This catches a replacement the kernel has not marked deleted.
      view.exe_moved =
          !deleted && stat((proc + "/exe").c_str(), &st) == 0 && NotAt(path, st.st_dev, st.st_ino);
      maybe = deleted || view.exe_moved;
    }
  }
  if (UniqueFd maps(open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC)); maps.Valid()) {
    ForEachLine(maps.Get(), [&](std::string_view line) {
      std::optional<Mapping> m = ParseMapsLine(line);
      if (!m || !m->deleted || !paths.count(m->path)) return;
      maybe = true;
      view.maps.push_back(std::move(*m));
    });
  }
  // Most processes end here, before their other /proc files are read.
  if (!maybe) return false;
  std::string text;
  if (ReadFileAt(AT_FDCWD, proc + "/stat", text, 65536)) ParseStat(text, view.pgid, view.sid);
  if (ReadFileAt(AT_FDCWD, proc + "/status", text, 65536)) RealUid(text, view.uid);
  if (ReadFileAt(AT_FDCWD, proc + "/comm", view.name, 4096) && view.name.ends_with('\n')) {
    view.name.pop_back();
  }
  return true;
}

}  // namespace

std::optional<Mapping> ParseMapsLine(std::string_view line) {
  std::string_view rest = line;
  Field(rest);  // address
  const std::string_view perms = Field(rest);
  Field(rest);  // offset
  Field(rest);  // device
  Field(rest);  // inode
  // Starting at the first slash and running to the end of the line keeps spaces inside a path.
  // Entries such as [stack] have no slash and give nothing.
  const size_t at = rest.find('/');
  if (perms.size() < 3 || at == std::string_view::npos) return std::nullopt;
  Mapping m;
  m.path = Unmarked(rest.substr(at), m.deleted);
  m.executable = perms[2] == 'x';
  return m;
}

bool ParseStat(std::string_view text, pid_t& pgid, pid_t& sid) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  Field(rest);  // state
  Field(rest);  // parent
  const std::string group(Field(rest)), session(Field(rest));
  char *e1 = nullptr, *e2 = nullptr;
  // "42 (a) 1 2 3 (x) S 1 40 41" leaves " S 1 40 41" after the last parenthesis: S and 1 are
  // passed over, so group is 40 and session 41.
  const long g = std::strtol(group.c_str(), &e1, 10), s = std::strtol(session.c_str(), &e2, 10);
  // The whole of both fields must be digits; otherwise pgid and sid stay unchanged.
  if (group.empty() || session.empty() || *e1 || *e2) return false;
  pgid = static_cast<pid_t>(g);
  sid = static_cast<pid_t>(s);
  return true;
}

void JudgeProcess(const ProcessView& p, const std::set<std::string>& paths, const AppProcesses& app,
                  StaleFound& out) {
  std::map<std::string, bool> stale;  // path: whether it runs it (executable)
  bool deleted = false;
  if (std::string exe = Unmarked(p.exe, deleted);
      !p.exe.empty() && paths.count(exe) && (deleted || p.exe_moved)) {
    // Keyed by path, so an executable that also shows up among the mappings gives one entry.
    stale[exe] = true;
  }
  for (const Mapping& m : p.maps) {
    // Once any mapping of the path is executable the entry stays so, whatever the order of the
    // mappings.
    if (m.deleted && paths.count(m.path)) stale[m.path] |= m.executable;
  }
  // Any one of session, group or account is enough.
  const bool own =
      app.sessions.count(p.sid) || app.groups.count(p.pgid) || (app.uid && *app.uid == p.uid);
  for (const auto& [path, runs] : stale) {
    (own && runs ? out.counted : out.warned).push_back({p.pid, p.uid, p.name, path});
  }
}

StaleFound FindStale(const std::set<std::string>& paths, const AppProcesses& app) {
  StaleFound out;
  if (paths.empty()) return out;
  std::vector<pid_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Names that are not numbers, such as "self", are passed over, and so is this process.
      if (pid > 0 && *end == 0 && pid != getpid()) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes the report follow process ids.
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    ProcessView view;
    if (Read(pid, paths, view)) JudgeProcess(view, paths, app, out);
  }
  return out;
}

std::vector<StaleProcess> FindStale(const std::set<std::string>& paths) {
  // With nothing known of the application no process is its own, so the whole result lands in
  // warned.
  return FindStale(paths, AppProcesses{}).warned;
}

std::string StaleLine(const StaleProcess& p) {
  return "pid " + std::to_string(p.pid) + " (" + apputil::Escaped(p.name) +
         ") still runs the replaced " + apputil::Escaped(p.path);
}

std::string StaleWarning(const StaleProcess& p) {
  return "pid " + std::to_string(p.pid) + " (" + apputil::Escaped(p.name) + ", uid " +
         std::to_string(p.uid) + ") still maps the replaced " + apputil::Escaped(p.path);
}

}  // namespace deploy
