#include "deploy/preview.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "apputil/command.h"
#include "apputil/dir.h"
#include "apputil/error.h"
#include "apputil/fd.h"
#include "apputil/text.h"
#include "apputil/throwaway_root.h"
#include "deploy/fields.h"
#include "deploy/store.h"
#include "deploy/unpack.h"
#include "deploy/verify.h"

namespace deploy {

namespace {

using apputil::UniqueFd;

// deploy's own records: its logs, its lock, the last results. Not the system's changes.
constexpr std::string_view kRecords = "/var/lib/deploy";
// Where the installer's messages of a deploy run are logged.
constexpr std::string_view kLogDirs[] = {"/var/lib/deploy/log", "/var/log/deploy"};
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kPrefix = "deploy: ";

bool Below(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir &&
                         (dir == "/" || path[dir.size()] == '/'));
}

// What the preview needs, worked out before the sealed run begins.
struct Plan {
  std::string self, tarball, store, app, scratch;
  std::vector<std::string> args, env;
  bool diff = false;
};

// ---- The two views of a path: the machine's ("/") and the root's, at the end of the run.

enum class Kind { kNone, kFile, kDir, kLink, kOther };

struct Node {
  Kind kind = Kind::kNone;
  struct stat st {};
};

// Opens the absolute `path` below the directory `root`, never through a symbolic link: every
// element but the last must be a directory, and the last is not followed (O_NOFOLLOW), so
// nothing the run left in its root leads the look out of it.
UniqueFd OpenIn(int root, const std::string& path, int flags) {
  std::vector<std::string> parts;
  for (size_t from = 0; from < path.size();) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    if (to > from) parts.push_back(path.substr(from, to - from));
    from = to + 1;
  }
  if (parts.empty()) return UniqueFd(openat(root, ".", flags | O_CLOEXEC));
  UniqueFd dir;
  int at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir = UniqueFd(openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) return dir;
    at = dir.Get();
  }
  return UniqueFd(openat(at, parts.back().c_str(), flags | O_NOFOLLOW));
}

Node Look(int root, const std::string& path) {
  Node node;
  UniqueFd fd = OpenIn(root, path, O_PATH | O_CLOEXEC);
  if (!fd.Valid() || fstat(fd.Get(), &node.st) != 0) return node;
  const mode_t type = node.st.st_mode & S_IFMT;
  node.kind = type == S_IFREG   ? Kind::kFile
              : type == S_IFDIR ? Kind::kDir
              : type == S_IFLNK ? Kind::kLink
                                : Kind::kOther;
  return node;
}

std::string LinkText(int root, const std::string& path) {
  std::string text;
  UniqueFd fd = OpenIn(root, path, O_PATH | O_CLOEXEC);
  if (fd.Valid()) text = apputil::ReadLinkAt(fd.Get(), "").value;
  return text;
}

// What a diff reads of each side at most; a larger file is told by its size and checksum.
constexpr size_t kDiffLimit = size_t{1} << 20;

// Reads up to `limit` bytes from `fd` into `out`; true when that reached the file's end.
bool ReadUpTo(int fd, std::string& out, size_t limit) {
  out.clear();
  char buf[65536];
  while (out.size() <= limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out.append(buf, static_cast<size_t>(n));
  }
  out.resize(limit);
  return false;
}

// The start of the regular file `path` below `root`, at most `limit` bytes ("" when it cannot
// be read): never the whole of a file as large as the run liked to leave.
std::string Content(int root, const std::string& path, size_t limit = kDiffLimit) {
  std::string data;
  UniqueFd fd = OpenIn(root, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd.Valid()) ReadUpTo(fd.Get(), data, limit);
  return data;
}

// As much of `fd` as fills `buf` (less only at the file's end); -1 on a read error.
ssize_t ReadBlock(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether the regular files `path` below `a` and below `b` hold the same bytes, compared a block
// at a time.
bool SameContent(int a, int b, const std::string& path) {
  UniqueFd fa = OpenIn(a, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  UniqueFd fb = OpenIn(b, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fa.Valid() || !fb.Valid()) return false;
  std::string x(65536, '\0'), y(65536, '\0');
  for (;;) {
    const ssize_t n = ReadBlock(fa.Get(), x.data(), x.size());
    const ssize_t m = ReadBlock(fb.Get(), y.data(), y.size());
    if (n < 0 || n != m || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
      return false;
    if (n == 0) return true;
  }
}

std::vector<std::string> Children(int root, const std::string& path) {
  std::vector<std::string> names;
  UniqueFd fd = OpenIn(root, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.Valid()) return names;
  std::vector<apputil::DirEntry> entries;
  apputil::Dir(std::move(fd)).List(entries);
  for (apputil::DirEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Judges each path the run touched: the machine's view (host) against the root's (root).
class Judge {
 public:
  Judge(int host, int root) : host_(host), root_(root) {}

  void Path(const std::string& p) {
    const Node h = Look(host_, p), m = Look(root_, p);
    if (h.kind == Kind::kNone) {
      if (m.kind != Kind::kNone) Add('+', p, m);
      return;
    }
    if (m.kind == Kind::kNone) {
      Removed(p, h);
      return;
    }
    if (h.kind != m.kind) {
      Add('~', p, m);
      if (h.kind == Kind::kDir) RemovedBelow(p);
      return;
    }
    switch (m.kind) {
      case Kind::kFile:
        if (h.st.st_size != m.st.st_size || !SameContent(host_, root_, p)) {
          Add('~', p, m);
          return;
        }
        break;
      case Kind::kLink:
        if (LinkText(host_, p) != LinkText(root_, p)) {
          Add('~', p, m);
          return;
        }
        break;
      case Kind::kDir:
        // What the run removed from a directory it changed.
        for (const std::string& name : Children(host_, p)) {
          const std::string q = Child(p, name);
          const Node gone = Look(root_, q);
          if (gone.kind == Kind::kNone) Removed(q, Look(host_, q));
        }
        break;
      default:
        break;
    }
    if ((h.st.st_mode & 07777) != (m.st.st_mode & 07777) || h.st.st_uid != m.st.st_uid ||
        h.st.st_gid != m.st.st_gid) {
      changes_.push_back(Change{'m', p, ""});
    }
  }

  std::vector<Change> Take() { return std::move(changes_); }

 private:
  void Add(char mark, const std::string& p, const Node& m) {
    changes_.push_back(Change{mark, p, m.kind == Kind::kLink ? LinkText(root_, p) : ""});
  }
  void Removed(const std::string& p, const Node& h) {
    changes_.push_back(Change{'-', p, ""});
    if (h.kind == Kind::kDir) RemovedBelow(p);
  }
  void RemovedBelow(const std::string& p) {
    for (const std::string& name : Children(host_, p)) {
      const std::string q = Child(p, name);
      Removed(q, Look(host_, q));
    }
  }

  int host_, root_;
  std::vector<Change> changes_;
};

// Every path below the upper layer `upper` (not itself), as the root names it below `point`.
void Touched(const std::string& upper, const std::string& point, std::vector<std::string>& out) {
  UniqueFd fd(open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return;
  std::vector<apputil::DirEntry> entries;
  apputil::Dir(std::move(fd)).List(entries);
  for (const apputil::DirEntry& e : entries) {
    const std::string path = Child(point, e.name);
    out.push_back(path);
    if (e.kind == apputil::Kind::kDir) Touched(upper + "/" + e.name, path, out);
  }
}

// Whether `path` is one of this package's own working entries in the store or deploy's records:
// those are not shown.
bool Hidden(const Plan& plan, const std::string& path) {
  if (Below(path, kRecords)) return true;
  const std::string prefix = plan.store == "/" ? "/" : plan.store + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string_view rel = std::string_view(path).substr(prefix.size());
  const std::string_view first = rel.substr(0, rel.find('/'));
  return (!plan.app.empty() && (first == plan.app || first == plan.app + ".previous")) ||
         first.substr(0, 8) == ".deploy.";
}

// Where the installer keeps its records of an application: they are the package's.
constexpr std::string_view kInstallerRecords[] = {"/usr/local/uninstall/", "/usr/local/version/"};

// The paths the application's packages ship (every MANIFEST in the store, before and after the
// run, a configuration file's .dist too) and that its installer wrote (the uninstall lists).
std::set<std::string> Shipped(int host, int root, const Plan& plan) {
  std::set<std::string> paths;
  if (plan.app.empty()) return paths;
  for (int side : {host, root}) {
    for (const std::string& name : {plan.app, plan.app + ".previous"}) {
      Manifest m;
      if (ParseManifest(Content(side, Child(Child(plan.store, name), "MANIFEST"), kReadLimit), m))
        continue;
      for (const ManifestEntry& e : m.entries) {
        paths.insert("/" + e.path + (e.kind == 'c' ? ".dist" : ""));
      }
    }
    const std::string list =
        Content(side, std::string(kInstallerRecords[0]) + plan.app, kReadLimit);
    for (size_t from = 0; from < list.size();) {
      size_t to = list.find('\n', from);
      if (to == std::string::npos) to = list.size();
      if (to > from && list[from] == '/') paths.insert(list.substr(from, to - from));
      from = to + 1;
    }
  }
  if (paths.empty()) return paths;
  for (std::string_view dir : kInstallerRecords) paths.insert(std::string(dir) + plan.app);
  return paths;
}

// Marks the changes that the package's programs made while running, not the package: with
// nothing known of what it ships, none.
void MarkMade(int host, int root, const Plan& plan, std::vector<Change>& changes) {
  const std::set<std::string> shipped = Shipped(host, root, plan);
  if (shipped.empty()) return;
  for (Change& c : changes) {
    if (shipped.contains(c.path) || Below(c.path, plan.store)) continue;
    // A directory holding something shipped is the package's.
    auto below = shipped.lower_bound(c.path + "/");
    if (below != shipped.end() && Below(*below, c.path)) continue;
    c.made = true;
  }
}

bool IsText(const std::string& data) { return data.find('\0') == std::string::npos; }

// ---- Running programs in the root.

struct Ran {
  std::string out, err;
  int status = -1;
  std::string error;
};

Ran RunSealed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Ran ran;
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0)
    return Ran{"", "", -1, apputil::Error::Sys("make", "a pipe", errno).Text()};
  UniqueFd out_rd(o[0]), out_wr(o[1]);
  if (pipe2(e, O_CLOEXEC) != 0)
    return Ran{"", "", -1, apputil::Error::Sys("make", "a pipe", errno).Text()};
  UniqueFd err_rd(e[0]), err_wr(e[1]);
  UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.Valid()) return Ran{"", "", -1, apputil::Error::Sys("open", "/dev/null", errno).Text()};
  pid_t pid = -1;
  if (apputil::Status st =
          apputil::SpawnSealed(argv, env, null.Get(), out_wr.Get(), err_wr.Get(), pid)) {
    ran.error = st->Text();
    return ran;
  }
  out_wr.Close();
  err_wr.Close();
  // Both until their end: the run's PID namespace ends with it, taking every writer along.
  pollfd fds[2] = {{out_rd.Get(), POLLIN, 0}, {err_rd.Get(), POLLIN, 0}};
  std::string* into[2] = {&ran.out, &ran.err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(n));
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // bwrap may end before its PID namespace does; this process reaps the namespace's init (see
  // SealedChild), so once nothing is left to reap, nothing of the run writes any more.
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  return ran;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The installer's messages of this run: the deploy logs it wrote, without deploy's own lines
// (the run's standard error had them).
std::string InstallerMessages(int root, const std::vector<Change>& changes) {
  std::string messages;
  for (const Change& c : changes) {
    if (c.mark != '+' && c.mark != '~') continue;
    bool log = false;
    for (std::string_view dir : kLogDirs) log = log || (Below(c.path, dir) && c.path != dir);
    if (!log || Look(root, c.path).kind != Kind::kFile) continue;
    std::string lines;
    const std::string content = Content(root, c.path);
    for (size_t from = 0; from < content.size();) {
      size_t to = content.find('\n', from);
      if (to == std::string::npos) to = content.size();
      const std::string_view line = std::string_view(content).substr(from, to - from);
      if (line.substr(0, kPrefix.size()) != kPrefix) (lines += line) += '\n';
      from = to + 1;
    }
    if (Trimmed(lines).empty()) continue;
    // The log was the throwaway root's: gone with it, so it is named as that.
    messages += "deploy: --check: the installer's messages (logged in the throwaway root only):\n";
    messages += apputil::EscapedLines(lines);
  }
  return messages;
}

// One side of a diff: the file open, its size and its first kDiffLimit bytes.
struct Side {
  UniqueFd fd;
  off_t size = 0;
  std::string head;
  bool whole = false;  ///< head is all of it
};

Side Open(int root, const std::string& path) {
  Side s;
  s.fd = OpenIn(root, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (!s.fd.Valid() || fstat(s.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Side{};
  s.size = st.st_size;
  s.whole = ReadUpTo(s.fd.Get(), s.head, kDiffLimit);
  return s;
}

// "SIZE bytes, sha256 H" of a side too large or not text to diff.
std::string Summary(Side& s, const std::string& shown) {
  std::string sum;
  if (lseek(s.fd.Get(), 0, SEEK_SET) != 0 || Sha256Fd(s.fd.Get(), shown, sum)) sum = "unreadable";
  return std::to_string(s.size) + " bytes, sha256 " + sum;
}

// A descriptor diff can read `text` from: a memory file, not closed on exec.
UniqueFd MemoryFile(const std::string& text) {
  UniqueFd fd(memfd_create("deploy-diff", 0));
  if (fd.Valid() && apputil::WriteAll(fd.Get(), text)) return UniqueFd();
  return fd;
}

// Unified diffs of the changed and added regular text files among `changes` made while running
// or not (`made`), by diff -u on at most kDiffLimit bytes of each side; a larger or binary file
// as "PATH: SIZE bytes, sha256 H -> SIZE bytes, sha256 H" (an added one "none" before the
// arrow). A new PATH.dist beside a kept PATH is shown against it: what the package's version
// would change of the local one.
std::string Diffs(int host, int root, const std::vector<Change>& changes, bool made) {
  std::string diffs;
  for (const Change& c : changes) {
    if (c.made != made || (c.mark != '~' && c.mark != '+') ||
        Look(root, c.path).kind != Kind::kFile)
      continue;
    int before_root = host;
    std::string before_path = c.path;
    if (c.mark == '+' && c.path.ends_with(".dist") &&
        Look(root, c.path.substr(0, c.path.size() - 5)).kind == Kind::kFile) {
      before_root = root;
      before_path.resize(c.path.size() - 5);
    }
    const bool old = (c.mark == '~' || before_root == root) &&
                     Look(before_root, before_path).kind == Kind::kFile;
    Side now = Open(root, c.path);
    Side before = old ? Open(before_root, before_path) : Side{};
    if (!now.fd.Valid() || (old && !before.fd.Valid())) continue;
    const std::string label = apputil::Shown(c.path), before_label = apputil::Shown(before_path);
    const bool text =
        now.whole && IsText(now.head) && (!old || (before.whole && IsText(before.head)));
    if (!text) {
      diffs += label + ": " + (old ? Summary(before, before_label) : "none") + " -> " +
               Summary(now, label) + "\n";
      continue;
    }
    // diff reads both from copies in memory, never by a path of the root.
    UniqueFd b = MemoryFile(now.head), a = old ? MemoryFile(before.head) : UniqueFd();
    if (!b.Valid() || (old && !a.Valid())) continue;
    diffs += apputil::Capture({"diff", "-u", "-L", "a" + before_label, "-L", "b" + label,
                               old ? "/proc/self/fd/" + std::to_string(a.Get()) : "/dev/null",
                               "/proc/self/fd/" + std::to_string(b.Get())})
                 .out;
  }
  return diffs;
}

// ---- The sealed run, in a process of its own.

// In the child made for the preview: a private mount namespace, the root over a tmpfs at
// plan.scratch, deploy run in it, and what differs at the end.
PreviewResult Sealed(const Plan& plan) {
  PreviewResult r;
  const std::string& w = plan.scratch;
  if (apputil::Status st = apputil::UnshareMounts()) {
    r.error = "--check needs a private mount namespace (" + st->Text() + ")";
    return r;
  }
  if (mount("deploy-check", w.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    r.error = "--check needs a private mount namespace (" +
              apputil::Error::Sys("mount a tmpfs at", w, errno).Text() + ")";
    return r;
  }
  for (const std::string& d : {w + "/0", w + "/0/upper", w + "/0/work", w + "/root"}) {
    if (mkdir(d.c_str(), 0755) != 0) {
      r.error = "--check cannot prepare the throwaway root: " +
                apputil::Error::Sys("mkdir", d, errno).Text();
      return r;
    }
  }
  const std::string merged = w + "/root";
  if (apputil::Status st = apputil::MountRoot(merged, w + "/0/upper", w + "/0/work")) {
    r.error = "--check cannot mount an overlay of / here (" + st->Text() +
              "); when / is itself an overlay of overlays, the kernel refuses a third level";
    return r;
  }
  std::vector<apputil::Layer> layers = {{"/", w + "/0/upper"}};
  std::vector<std::string> notes;
  if (apputil::Status st = apputil::MountOthers(merged, w, layers, notes)) {
    r.error = "--check cannot prepare the throwaway root: " + st->Text();
    return r;
  }
  for (const std::string& note : notes) r.messages += "deploy: --check: " + note + "\n";

  const Ran probe = RunSealed(
      apputil::EnterCommand(merged, apputil::RootKind::kSealed, {}, {"/bin/sh", "-c", ":"}),
      plan.env);
  if (!probe.error.empty() || probe.status != 0) {
    const std::string why = Trimmed(probe.error.empty() ? probe.err : probe.error);
    r.error = "--check cannot be sealed here: " + (why.empty() ? "bwrap failed" : why);
    return r;
  }

  // deploy and the package at their own paths, which the private /tmp may hide.
  std::vector<std::string> command = {plan.self};
  command.insert(command.end(), plan.args.begin(), plan.args.end());
  std::vector<std::string> binds = {"--ro-bind", plan.self, plan.self};
  if (plan.tarball.empty()) {
    command.push_back(plan.app);
  } else {
    command.push_back(plan.tarball);
    binds.insert(binds.end(), {"--ro-bind", plan.tarball, plan.tarball});
  }
  const Ran ran = RunSealed(
      apputil::EnterCommand(merged, apputil::RootKind::kSealed, binds, command), plan.env);
  if (!ran.error.empty()) {
    r.error = "--check cannot start the sealed run: " + ran.error;
    return r;
  }
  r.status = ran.status;
  r.output = ran.out;
  r.messages += ran.err;

  UniqueFd host(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd root(open(merged.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!host.Valid() || !root.Valid()) {
    r.error = "--check cannot look at the throwaway root: " +
              apputil::Error::Sys("open", host.Valid() ? merged : "/", errno).Text();
    return r;
  }
  std::vector<std::string> touched;
  for (const apputil::Layer& layer : layers) Touched(layer.upper, layer.point, touched);
  Judge judge(host.Get(), root.Get());
  for (const std::string& p : touched) judge.Path(p);
  std::vector<Change> all = judge.Take();
  std::stable_sort(all.begin(), all.end(),
                   [](const Change& a, const Change& b) { return a.path < b.path; });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Change& a, const Change& b) { return a.path == b.path; }),
            all.end());
  r.messages += InstallerMessages(root.Get(), all);
  for (Change& c : all) {
    if (!Hidden(plan, c.path)) r.changes.push_back(std::move(c));
  }
  MarkMade(host.Get(), root.Get(), plan, r.changes);
  if (plan.diff) {
    r.diffs = Diffs(host.Get(), root.Get(), r.changes, false);
    r.made_diffs = Diffs(host.Get(), root.Get(), r.changes, true);
  }
  return r;
}

// The result crosses from the preview's process as length-prefixed fields.
std::string Encode(const PreviewResult& r) {
  std::string buf;
  const std::string status = std::to_string(r.status);
  for (std::string_view f :
       {std::string_view(r.error), std::string_view(status), std::string_view(r.output),
        std::string_view(r.messages), std::string_view(r.diffs), std::string_view(r.made_diffs)}) {
    PutField(buf, f);
  }
  for (const Change& c : r.changes) {
    PutField(buf, std::string_view(&c.mark, 1));
    PutField(buf, c.path);
    PutField(buf, c.link);
    PutField(buf, c.made ? "1" : "0");
  }
  return buf;
}

bool Decode(std::string_view in, PreviewResult& r) {
  std::string status;
  if (!GetField(in, r.error) || !GetField(in, status) || !GetField(in, r.output) ||
      !GetField(in, r.messages) || !GetField(in, r.diffs) || !GetField(in, r.made_diffs)) {
    return false;
  }
  r.status = std::atoi(status.c_str());
  while (!in.empty()) {
    Change c;
    std::string mark, made;
    if (!GetField(in, mark) || mark.size() != 1 || !GetField(in, c.path) || !GetField(in, c.link) ||
        !GetField(in, made))
      return false;
    c.mark = mark[0];
    c.made = made == "1";
    r.changes.push_back(std::move(c));
  }
  return true;
}

// In the child made for the preview: the result written to `result`, and nothing else of the
// caller's kept open (its terminal and descriptors stay out of every program started here).
[[noreturn]] void SealedChild(const Plan& plan, int result) {
  if (result != 3 && dup3(result, 3, O_CLOEXEC) < 0) _exit(125);
  if (result == 3) fcntl(3, F_SETFD, FD_CLOEXEC);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(125);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 65536; ++fd) close(fd);
  }
  // The sealed runs' PID namespaces, orphaned when bwrap ends, come to this process to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string buf = Encode(Sealed(plan));
  _exit(apputil::WriteAll(3, buf) ? 125 : 0);
}

// The path without links, or with "//" and a trailing "/" dropped when it does not exist.
std::string Canonical(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  std::string out;
  for (char c : path) {
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The application a package holds, read as the install reads it: "" when it names none.
std::string AppOf(const std::string& tarball) {
  std::string app;
  (void)PackageApp(tarball, app);
  return app;
}

}  // namespace

PreviewResult Preview(const PreviewRequest& req) {
  PreviewResult r;
  if (const std::string why = apputil::RootsUnavailable(); !why.empty()) {
    r.error = "--check " + why;
    return r;
  }
  Plan plan;
  plan.args = req.args;
  plan.diff = req.diff;
  // Bound into the root at their own paths, which must hold no link.
  for (auto [from, to] : {std::pair{&req.self, &plan.self}, {&req.tarball, &plan.tarball}}) {
    if (from->empty() && to == &plan.tarball) continue;  // a rollback: no package
    char* real = realpath(from->c_str(), nullptr);
    if (real == nullptr) {
      r.error = apputil::Error::Sys("resolve", *from, errno).Text();
      return r;
    }
    *to = real;
    std::free(real);
  }
  plan.store = Canonical(req.store.empty() ? "/opt/pkg" : req.store);
  plan.app = req.app.empty() ? AppOf(plan.tarball) : req.app;
  const char* path = std::getenv("PATH");
  plan.env = {std::string("PATH=") + (path && *path ? path : kDefaultPath), "HOME=/root"};
  for (const char* name : {"LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) plan.env.push_back(std::string(name) + "=" + value);
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/deploy-check.XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) {
    r.error =
        apputil::Error::Sys("create a directory in", scratch.substr(0, scratch.rfind('/')), errno)
            .Text();
    return r;
  }
  plan.scratch = scratch;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    r.error = apputil::Error::Sys("make", "a pipe", errno).Text();
    rmdir(scratch.c_str());
    return r;
  }
  UniqueFd rd(p[0]), wr(p[1]);
  const pid_t child = fork();
  if (child < 0) {
    r.error = apputil::Error::Sys("fork", "for the preview", errno).Text();
    rmdir(scratch.c_str());
    return r;
  }
  if (child == 0) SealedChild(plan, wr.Get());
  wr.Close();
  std::string buf;
  apputil::ReadAll(rd.Get(), buf);
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  // The tmpfs lived in the child's mount namespace only: the directory is empty here.
  rmdir(scratch.c_str());
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !Decode(buf, r)) {
    r = PreviewResult{};
    r.error = WIFSIGNALED(st)
                  ? "--check: the preview was killed by signal " + std::to_string(WTERMSIG(st))
                  : "--check: the preview ended without a result";
  }
  return r;
}

std::string PreviewText(const PreviewResult& r, bool diff) {
  std::string shipped, made;
  size_t count = 0;
  for (const Change& c : r.changes) {
    // A name with a line break must not make a line of its own.
    (c.made ? made : shipped) += std::string(1, c.mark) + " " + apputil::Escaped(c.path) +
                                 (c.link.empty() ? "" : " -> " + apputil::Escaped(c.link)) + "\n";
    count += c.made ? 1 : 0;
  }
  std::string text = shipped;
  if (count > 0) text += "made while running (" + std::to_string(count) + "):\n" + made;
  if (diff) text += apputil::EscapedLines(r.diffs) + apputil::EscapedLines(r.made_diffs);
  return text;
}

}  // namespace deploy
