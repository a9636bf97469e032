// Crash consistency of an update: the installer is killed (SIGKILL) at many points of a run over
// an installed older version, and the same package is then installed again. And durability: every
// temporary copy is flushed before it is renamed over its target, and the whole system is flushed
// before the version marker appears and after the configuration is put back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "read_file.h"
#include "system.h"

namespace {

// ---------------------------------------------------------------------------------------------
// File trees as the test sees them: target path -> what is there.

enum class Type { kAbsent, kFile, kLink, kDir, kOther };

struct Node {
  Type type = Type::kAbsent;
  std::string data;  // content of a file, text of a link
  mode_t mode = 0;   // permission bits of a file or directory
  bool operator==(const Node&) const = default;
};

using Tree = std::map<std::string, Node>;

Node File(std::string data, mode_t mode) { return {Type::kFile, std::move(data), mode}; }
Node Link(std::string text) { return {Type::kLink, std::move(text), 0}; }
Node Dir(mode_t mode) { return {Type::kDir, "", mode}; }

std::string Describe(const Node& n) {
  switch (n.type) {
    case Type::kAbsent:
      return "absent";
    case Type::kFile: {
      const std::string head = n.data.substr(0, std::min<size_t>(n.data.find('\n'), 40));
      return "file " + Octal(n.mode) + ", " + std::to_string(n.data.size()) + " bytes \"" + head +
             "\" #" + std::to_string(std::hash<std::string>{}(n.data) % 100000);
    }
    case Type::kLink:
      return "link -> " + n.data;
    case Type::kDir:
      return "dir " + Octal(n.mode);
    case Type::kOther:
      break;
  }
  return "special file";
}

void PrintTo(const Node& n, std::ostream* os) { *os << Describe(n); }

// Bytes that differ from any other seed's all through, so that no two versions of a file share
// their first or last blocks.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

constexpr const char* kConf = "/etc/demo/demo.conf";  // in back_list, edited on the machine
constexpr const char* kObsolete = "/usr/lib/demo/obsolete.so";  // in remove_list
constexpr const char* kArchive = "/tmp/databack/app-config-demo.bz2";
// The archive's name as the installer's calls give it: relative to the work directory it holds.
constexpr const char* kArchiveName = "app-config-demo.bz2";

// A package and the older version installed on the machine it updates.
struct Update {
  Tree package;    // what the package holds, by target path
  Tree installed;  // what the machine holds before the update
};

void AddParents(Tree& tree) {
  std::vector<std::string> dirs;
  for (const auto& [path, node] : tree) {
    for (std::string p = path; (p = p.substr(0, p.rfind('/'))).size() > 0;) dirs.push_back(p);
  }
  for (const std::string& d : dirs) tree.try_emplace(d, Dir(0755));
}

Update MakeUpdate() {
  Update u;
  int i = 0;
  // Most installed files differ from the package's (some in mode too), some are identical, some
  // are missing.
  auto add = [&](const std::string& path, size_t size, mode_t mode) {
    const Node fresh = File("v2 " + path + "\n" + Noise(size, 2 * i + 1), mode);
    switch (i % 10) {
      case 0:
        u.installed[path] = fresh;
        break;
      case 1:
        break;
      case 2:
        u.installed[path] = File("v1 " + path + "\n" + Noise(size / 2, 2 * i), 0600);
        break;
      default:
        u.installed[path] = File("v1 " + path + "\n" + Noise(size + 3, 2 * i), mode);
    }
    u.package[path] = fresh;
    ++i;
  };
  char name[64];
  for (int m = 0; m < 8; ++m) {
    for (int f = 0; f < 20; ++f) {
      std::snprintf(name, sizeof name, "/usr/lib/demo/mod%02d/f%02d.dat", m, f);
      add(name, static_cast<size_t>(40 + (m * 20 + f) * 37 % 6000), f % 5 == 0 ? 0755 : 0644);
    }
    for (int d = 0; d < 10; ++d) {
      std::snprintf(name, sizeof name, "/usr/lib/demo/mod%02d/sub/deep/x%02d", m, d);
      add(name, static_cast<size_t>(10 + d * 300), 0644);
    }
  }
  for (int c = 0; c < 12; ++c) {
    std::snprintf(name, sizeof name, "/etc/demo/conf.d/%02d-part.conf", c);
    add(name, static_cast<size_t>(20 + c), 0640);
  }
  for (int s = 0; s < 6; ++s) {  // in directories the package brings
    std::snprintf(name, sizeof name, "/var/lib/demo/shared/state%d", s);
    u.package[name] = File(Noise(static_cast<size_t>(100 * s), 3000 + s), 0640);
  }
  add("/opt/demo/bin/demo", 30000, 0755);
  add("/opt/demo/bin/demo-helper", 9000, 0700);

  // Large files, all changed; the largest is new.
  const size_t big[] = {(1u << 20) + 4097, 3u << 19, (2u << 20) + 1, 3u << 20};
  for (uint32_t b = 0; b < 4; ++b) {
    const std::string path = "/usr/share/demo/data/big" + std::to_string(b);
    u.package[path] = File(Noise(big[b], 1000 + b), 0644);
    if (b < 3) u.installed[path] = File(Noise(big[b] - 999 * b + 7, 2000 + b), 0644);
  }
  u.package["/usr/share/demo/data/empty"] = File("", 0644);
  u.installed["/usr/share/demo/data/empty"] = File("was not empty\n", 0644);

  // Links: text changed, new, replacing a file, unchanged; and a file replacing a link.
  u.package["/usr/lib/demo/libdemo.so"] = Link("libdemo.so.2");
  u.installed["/usr/lib/demo/libdemo.so"] = Link("libdemo.so.1");
  u.package["/usr/lib/demo/libdemo.so.2"] = File("ELF v2\n" + Noise(70000, 7), 0755);
  u.installed["/usr/lib/demo/libdemo.so.1"] = File("ELF v1\n" + Noise(60000, 8), 0755);
  u.package["/opt/demo/bin/current"] = Link("../../../usr/lib/demo");
  u.package["/usr/share/demo/docs"] = Link("data");
  u.installed["/usr/share/demo/docs"] = File("docs moved\n", 0644);
  u.package["/etc/demo/active.conf"] = Link("demo.conf");
  u.installed["/etc/demo/active.conf"] = Link("demo.conf");
  u.package["/usr/share/demo/readme"] = File("read me, v2\n", 0644);
  u.installed["/usr/share/demo/readme"] = Link("data/big0");

  // The configuration: shipped defaults, and the machine's own edited copy.
  u.package[kConf] = File("port=8080\nworkers=4\n", 0644);
  u.installed[kConf] = File("port=9090 # this machine\nworkers=16\n", 0600);
  u.installed[kObsolete] = File("old plugin\n", 0644);

  AddParents(u.package);
  AddParents(u.installed);
  // New directories with their own modes, one of them set-group-ID.
  u.package["/var/lib/demo"] = Dir(0750);
  u.package["/var/lib/demo/shared"] = Dir(02755);
  return u;
}

void Place(sandbox::Root& root, const std::string& path, const Node& n) {
  switch (n.type) {
    case Type::kFile:
      root.Write(path, n.data, n.mode);
      break;
    case Type::kLink:
      root.Symlink(n.data, path);
      break;
    case Type::kDir:
      root.Mkdir(path, n.mode);
      break;
    default:
      break;
  }
}

// Puts the installed version and the package (with its installer and lists) into `root`'s setup.
void Populate(sandbox::Root& root, const Update& u) {
  for (const auto& [path, n] : u.installed) Place(root, path, n);
  for (const auto& [path, n] : u.package) {
    if (n.type != Type::kDir) Place(root, kPkg + path, n);
  }
  for (const auto& [path, n] : u.package) {  // after the files, so modes stay as given
    if (n.type == Type::kDir) Place(root, kPkg + path, n);
  }
  root.Mkdir("/usr/local/uninstall");
  root.Mkdir("/usr/local/version");
  root.Write("/usr/local/version/demo", "");
  root.Write("/usr/local/uninstall/demo", "/usr/lib/demo/libdemo.so.1\n");
  root.Write(std::string(kPkg) + "/back_list", std::string(kConf) + "\n");
  root.Write(std::string(kPkg) + "/remove_list", std::string(kObsolete) + "\n");
  root.AddInstaller(kPkg);
}

// What `path` holds in the root, not following links.
Node Observe(const sandbox::Root& root, const std::string& path) {
  const std::string host = root.HostPath(path);
  struct stat st;
  if (host.empty() || lstat(host.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return Link(std::filesystem::read_symlink(host).string());
  if (S_ISDIR(st.st_mode)) return Dir(st.st_mode & 07777);
  if (!S_ISREG(st.st_mode)) return {Type::kOther, "", st.st_mode & 07777};
  return File(ReadFile(host), st.st_mode & 07777);
}

const Node& At(const Tree& tree, const std::string& path) {
  static const Node absent;
  auto it = tree.find(path);
  return it == tree.end() ? absent : it->second;
}

std::set<std::string> AllPaths(const Update& u) {
  std::set<std::string> paths;
  for (const auto& [path, n] : u.installed) paths.insert(path);
  for (const auto& [path, n] : u.package) paths.insert(path);
  return paths;
}

// After a kill: every path holds what the installed version had there or what the package has.
void ExpectOldOrNew(const sandbox::Root& root, const Update& u) {
  for (const std::string& path : AllPaths(u)) {
    const Node now = Observe(root, path);
    const Node& before = At(u.installed, path);
    const Node& after = At(u.package, path);
    if (now == before || now == after) continue;
    ADD_FAILURE() << path << " holds " << Describe(now) << "; installed: " << Describe(before)
                  << "; package: " << Describe(after);
  }
}

// After a complete run: the package's tree, the machine's configuration, the obsolete path gone,
// nothing else changed but the installer's own records and temporary copies of killed runs, which
// are counted in `leftovers`.
void ExpectInstalled(const sandbox::Root& root, const Update& u, int& leftovers) {
  const std::set<std::string> paths = AllPaths(u);
  for (const std::string& path : paths) {
    Node want = u.package.count(path) ? At(u.package, path) : At(u.installed, path);
    if (path == kConf) want = At(u.installed, path);
    if (path == kObsolete) want = Node{};
    const Node now = Observe(root, path);
    EXPECT_EQ(now, want) << path << " holds " << Describe(now) << ", wanted " << Describe(want);
  }
  EXPECT_EQ(Observe(root, kArchive), Node{}) << "the configuration archive is left behind";

  // The uninstall list names what this run installed and removed, each once.
  std::multiset<std::string> listed, want = {kObsolete};
  for (const std::string& line : Lines(root.Read("/usr/local/uninstall/demo").value_or(""))) {
    listed.insert(line);
  }
  for (const auto& [path, n] : u.package) {
    if (n.type == Type::kFile) want.insert(path);
  }
  EXPECT_TRUE(listed == want) << "uninstall list of " << listed.size() << " lines, wanted "
                              << want.size();

  // A run killed between making a temporary copy (or this run's uninstall list) and renaming it
  // leaves the copy; the next run
  // cannot know its name (the time of that run is in it), unless it reuses it within the same
  // second. Such copies are counted, not failed: no target depends on them, and removing files by
  // a name pattern could remove a machine's own files.
  const std::regex temp(R"((.*)-\d{14})");
  const std::set<std::string> own = {
      "/usr/local",         "/usr/local/uninstall",    "/usr/local/uninstall/demo",
      "/usr/local/version", "/usr/local/version/demo", "/tmp",
      "/tmp/databack",      "/tmp/databack/json-demo", "/tmp/databack/lock"};
  for (const std::string& line : root.Changes()) {
    std::istringstream words(line);
    std::string kind, path;
    words >> kind >> path;
    if (path.rfind("/tmp/crash", 0) == 0) continue;  // the test's own traces
    if (kind == "D" ? path == kObsolete : paths.count(path) || own.count(path)) continue;
    std::smatch m;
    if (kind == "A" && std::regex_match(path, m, temp) &&
        (u.package.count(m[1].str()) || m[1].str() == kArchive ||
         m[1].str() == "/usr/local/uninstall/demo")) {
      ++leftovers;
      continue;
    }
    ADD_FAILURE() << "unexpected change: " << line;
  }
}

// ---------------------------------------------------------------------------------------------
// System calls as strace prints them.

// One call as strace prints it, with its string arguments; from a trace of a process tree
// (strace -f) with the pid of each, or of one thread (pid 0).
struct Event {
  int pid = 0;
  std::string text;                // the call as printed
  std::string name;                // system call, or "exit" when the process ended
  std::vector<std::string> paths;  // its quoted arguments (file names)
  std::string args;                // everything between the name and the result
  long result = 0;
};

std::vector<Event> Events(const std::string& trace) {
  static const std::regex line_re(R"((?:(\d+) +)?(.*))");
  static const std::regex call_re(R"(([a-z_0-9]+)\((.*)\) += (-?\d+|\?).*)");
  static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<Event> events;
  std::map<int, std::string> pending;  // calls interrupted by another process's
  for (const std::string& raw : Lines(trace)) {
    std::smatch m;
    if (!std::regex_match(raw, m, line_re)) continue;
    const int pid = m[1].matched ? std::stoi(m[1]) : 0;
    std::string text = m[2];
    if (text.rfind("+++", 0) == 0) {
      events.push_back({pid, text, "exit", {}, text, 0});
      continue;
    }
    if (const size_t cut = text.find(" <unfinished ...>"); cut != std::string::npos) {
      pending[pid] = text.substr(0, cut);
      continue;
    }
    if (text.rfind("<... ", 0) == 0) {
      const size_t resumed = text.find(" resumed>");
      if (resumed == std::string::npos) continue;
      text = pending[pid] + text.substr(resumed + 9);
    }
    if (!std::regex_match(text, m, call_re)) continue;
    Event e{pid, text, m[1], {}, m[2], m[3] == "?" ? -1 : std::stol(m[3])};
    const std::string args = e.args;
    for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted);
         it != std::sregex_iterator(); ++it) {
      e.paths.push_back(std::regex_replace((*it)[1].str(), std::regex(R"(\\(["\\]))"), "$1"));
    }
    events.push_back(std::move(e));
  }
  return events;
}

// The calls named `name` in `events`, from the one thread traced.
std::vector<Event> Named(const std::vector<Event>& events, const std::string& name) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

// A call's name and arguments without its result, timestamps in names made alike.
std::string Shape(const std::string& line) {
  // Descriptors and the files behind them (strace -y) differ from run to run: the workers open
  // files in their own order, unnamed copies show as DIR/#INODE, standard output as wherever it
  // went.
  static const std::regex stamp(R"(-\d{14})"), fd(R"(\d+<[^<>]*>(\(deleted\))?)");
  const std::string call = line.substr(0, line.rfind(") = ") + 1);
  return std::regex_replace(std::regex_replace(call, stamp, "-STAMP"), fd, "FD");
}

bool StraceUsable() { return access("/usr/bin/strace", X_OK) == 0; }

#define STRACE_REQUIRED()                                                         \
  do {                                                                            \
    if (!StraceUsable()) {                                                        \
      if (::sandbox::InCi()) GTEST_FAIL() << "strace missing (see scripts/deps)"; \
      GTEST_SKIP() << "strace missing (see scripts/deps)";                        \
    }                                                                             \
  } while (0)

// The calls whose order does not depend on timing: those that only the walk's own thread makes
// (reading a child's output, and everything the workers do ahead of the walk, depend on it). The
// points at which the installer is killed; strace without -f follows that thread alone.
constexpr const char* kKillSet =
    "write,pwrite64,rename,renameat,renameat2,linkat,symlinkat,mkdirat,fchmod,unlink,unlinkat,"
    "ftruncate,sync,syncfs,fchdir";

// The installer run under strace, its calls in `trace_set` written to /tmp/crash/`name`. Flushes
// are skipped (they succeed at once): a killed process loses nothing the kernel holds, so they
// only cost time here (their order is checked by CrashDurability).
// A sanitized installer cannot check for leaks under ptrace; other builds ignore the setting.
constexpr const char* kUnderStrace = "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -y ";

std::string Traced(const std::string& name, const std::string& trace_set,
                   const std::string& extra = "") {
  return std::string("mkdir -p /tmp/crash && ") + kUnderStrace + "-o /tmp/crash/" + name +
         " -e trace=" + trace_set + " -e inject=fsync,sync,syncfs:retval=0 " + extra +
         " /opt/pkg/demo/installer";
}

struct KillPoint {
  std::string name;  // system call
  int nth;           // its occurrence in the run, from 1
  std::string line;  // as the uninterrupted run made it
};

using CrashKill = InstallerTest;

TEST_F(CrashKill, EveryTargetOldOrNewAfterKillAndRerunMends) {
  STRACE_REQUIRED();
  const Update u = MakeUpdate();

  // An uninterrupted run, traced: the sequence of calls the kill points are chosen from.
  Populate(root, u);
  sandbox::Result r = root.Run(Traced("census", kKillSet));
  ASSERT_EQ(r.status, 0) << r.err;
  int leftovers = 0;
  ExpectInstalled(root, u, leftovers);
  ASSERT_EQ(leftovers, 0);
  std::vector<Event> census = Events(root.Read("/tmp/crash/census").value_or(""));
  std::erase_if(census, [](const Event& e) { return e.name == "exit"; });

  ASSERT_GT(census.size(), 1000u);

  // Kill points spread evenly over the run, and the moments where a target is being replaced or
  // the configuration is on its way out or back.
  std::vector<size_t> picks;
  constexpr size_t kSpread = 28;
  for (size_t i = 0; i < kSpread; ++i) picks.push_back((2 * i + 1) * census.size() / (2 * kSpread));
  // The first call `name` whose line holds `part` (the last with `last`), or the `later`-th call
  // `name` after the first call holding `part`.
  auto pick = [&](const std::string& name, const std::string& part, bool last = false,
                  int later = 0) {
    std::optional<size_t> found;
    for (size_t i = 0; i < census.size() && !(found && !last); ++i) {
      if (census[i].text.find(part) == std::string::npos) continue;
      if (later == 0 && census[i].name != name) continue;
      found = i;
      for (int n = 0; n < later && ++*found < census.size();) n += census[*found].name == name;
    }
    ASSERT_TRUE(found && *found < census.size()) << name << " " << part;
    picks.push_back(*found);
  };
  pick("renameat", "</usr/local/uninstall>");        // this run's uninstall list put in place
  pick("renameat", "app-config-demo.bz2-");          // the archive about to appear
  pick("unlinkat", "\"obsolete.so\"");               // an obsolete path about to go
  pick("fchmod", "shared-");                         // a new directory made, mode not yet set
  pick("syncfs", "");                                // copies of a directory about to be flushed
  pick("linkat", "\"big2-");                         // a large copy flushed, still unnamed
  pick("renameat", "\"big2-");                       // ... named, not renamed
  pick("renameat", "\"libdemo.so-");                 // a new link made, not renamed
  pick("renameat", "\"demo.conf-");                  // the configuration about to be replaced
  pick("sync", "");                                  // every file in place, no version marker
  pick("unlinkat", "\"app-config-demo.bz2\"");       // configuration back, archive still there
  pick("write", "install complete", /*last=*/true);  // the last word
  std::sort(picks.begin(), picks.end());
  picks.erase(std::unique(picks.begin(), picks.end()), picks.end());

  std::vector<KillPoint> points;
  for (size_t idx : picks) {
    int nth = 0;
    for (size_t i = 0; i <= idx; ++i) nth += census[i].name == census[idx].name;
    points.push_back({census[idx].name, nth, census[idx].text});
  }
  // And in the workers, whose order is the scheduler's: the whole process is killed when one of
  // them makes its nth such call (strace counts per thread), wherever the others are. A copy made,
  // still empty; written in part; written, its write-out started, not yet flushed.
  for (const auto& [name, nth] : std::vector<std::pair<std::string, int>>{{"copy_file_range", 1},
                                                                          {"sendfile", 2},
                                                                          {"sync_file_range", 1},
                                                                          {"sync_file_range", 5}}) {
    points.push_back({name, nth, ""});
  }

  int empty_status = 0, tried = 0, named = 0;
  for (const KillPoint& p : points) {
    ++tried;
    // A copy has a name only between its link and its rename, a new link only before its
    // rename: a kill anywhere else leaves no temporary name behind.
    const std::string shape = Shape(p.line);
    if (p.name.rfind("rename", 0) == 0 && shape.find("-STAMP\"") != std::string::npos) ++named;
    SCOPED_TRACE("killed at " + p.name + " #" + std::to_string(p.nth) + ": " +
                 p.line.substr(0, 160));
    sandbox::Root killed;
    Populate(killed, u);
    const bool in_worker = p.line.empty();
    r = killed.Run(Traced("kill", p.name,
                          std::string(in_worker ? "-f " : "") + "-e inject=" + p.name +
                              ":signal=KILL:when=" + std::to_string(p.nth)) +
                   " >/tmp/crash/out 2>&1");
    // strace ends itself with the signal that ended the installer.
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    const std::string trace = killed.Read("/tmp/crash/kill").value_or("");
    ASSERT_NE(trace.find("+++ killed by SIGKILL +++"), std::string::npos) << trace;
    if (!in_worker) {
      const std::vector<Event> calls = Named(Events(trace), p.name);
      ASSERT_EQ(calls.size(), static_cast<size_t>(p.nth)) << trace;
      ASSERT_EQ(Shape(calls.back().text), Shape(p.line)) << "the kill point moved";
    }

    ExpectOldOrNew(killed, u);
    if (killed.Read("/tmp/databack/json-demo") == "") ++empty_status;

    r = killed.Run(Traced("again", "fsync,sync,syncfs", "-f --seccomp-bpf"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("install complete!!!\n")) << r.out;
    ExpectInstalled(killed, u, leftovers);
    if (HasFailure()) break;  // one kill point's story is enough to read
  }
  // (A re-run within the same second reuses, and so removes, the name its killed run left.)
  EXPECT_LE(leftovers, named) << "temporary names left by kills outside a link-rename window";
  std::printf(
      "[ crash    ] %d kill points tried, %d temporary names left beside targets (%d kills between "
      "naming and renaming), %d empty status files after a kill\n",
      tried, leftovers, named, empty_status);
  RecordProperty("kill_points", tried);
  RecordProperty("leftover_temporary_copies", leftovers);
}

// ---------------------------------------------------------------------------------------------
// Durability: what a power cut could undo. Every temporary copy is flushed (fsync of the
// descriptor it was written through, or a flush of the whole file system after its last write,
// then closed) before it is renamed over its target, and the
// whole system is flushed before the version marker vouches for the files and again after the
// configuration is back, before its archive goes.

// The first argument of a call on a descriptor, as a number.
int FdArg(const Event& e) { return std::atoi(e.args.c_str()); }

using CrashDurability = InstallerTest;

TEST_F(CrashDurability, CopiesFlushedBeforeRenameAndSystemSyncedAroundMarkerAndRestore) {
  STRACE_REQUIRED();
  const std::string local = "port=9090 # this machine\n";
  const struct {
    std::string path, installed, package;
  } files[] = {
      {"/usr/lib/demo/a.so", "ELF 1\n", "ELF 2\n"},
      {"/usr/lib/demo/b.dat", Noise((1 << 20) + 77, 1), Noise((5 << 18) + 3, 2)},
      {"/usr/share/demo/new.txt", "", "new in this version\n"},
      {"/usr/share/demo/same.txt", "unchanged\n", "unchanged\n"},
      {kConf, local, "port=8080\n"},
  };
  std::set<std::string> changed;
  for (const auto& f : files) {
    if (!f.installed.empty()) root.Write(f.path, f.installed);
    Pkg(f.path.substr(1), f.package);
    if (f.installed != f.package) changed.insert(f.path);
  }
  Pkg("back_list", std::string(kConf) + "\n");

  sandbox::Result r = root.Run(
      std::string("mkdir /tmp/crash && ") + kUnderStrace +
      "-f -o /tmp/crash/trace -e trace=fsync,fdatasync,rename,renameat,renameat2,linkat,openat,"
      "close,sync,syncfs,unlink,unlinkat,execve,write,pwrite64,copy_file_range,sendfile,clone,"
      "clone3 "
      "/opt/pkg/demo/installer");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root.Read(kConf), local);
  const std::vector<Event> ev = Events(root.Read("/tmp/crash/trace").value_or(""));
  ASSERT_FALSE(ev.empty());
  // The installer's threads: its first one and those it started (CLONE_THREAD); its children
  // (tar) are processes of their own.
  std::set<int> threads = {ev.front().pid};
  for (const Event& e : ev) {
    if (threads.count(e.pid) && e.name.rfind("clone", 0) == 0 && e.result > 0 &&
        e.args.find("CLONE_THREAD") != std::string::npos)
      threads.insert(static_cast<int>(e.result));
  }
  auto installer = [&](const Event& e) { return threads.count(e.pid) > 0; };
  auto find = [&](auto pred) -> std::optional<size_t> {
    for (size_t i = 0; i < ev.size(); ++i) {
      if (pred(ev[i])) return i;
    }
    return std::nullopt;
  };
  EXPECT_GT(threads.size(), 1u) << "the workers that copy ahead of the walk are followed too";

  // Every rename of a temporary copy: the copy was opened (created, unnamed for a package file),
  // written, flushed through that descriptor and closed before the rename (a package file's copy
  // gets its name from that descriptor before it is closed), with no write to it after the flush.
  const std::regex temp(R"((.*)-\d{14})");
  // The restore starts with tar unpacking the archive; the entries it puts back after that are
  // flushed (their file system as a whole, syncfs) and renamed into place the same way, but not
  // counted as the update's.
  const auto restore = find([&](const Event& e) {
    return e.name == "execve" && e.result == 0 && e.args.find("\"-jxf\"") != std::string::npos;
  });
  ASSERT_TRUE(restore) << "no tar -jxf";
  size_t restored = 0;
  std::set<std::string> renamed;
  size_t last_target_rename = 0;
  std::optional<size_t> archive_rename, list_rename;
  auto last_before = [&](size_t i, auto pred) -> std::optional<size_t> {
    for (size_t j = i; j-- > 0;) {
      if (installer(ev[j]) && pred(ev[j])) return j;
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < ev.size(); ++i) {
    const Event& e = ev[i];
    if (!installer(e) || e.name.rfind("rename", 0) != 0 || e.paths.size() != 2) continue;
    SCOPED_TRACE(e.name + "(" + e.args + ")");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.paths[0], m, temp) && m[1] == e.paths[1]);
    EXPECT_EQ(e.result, 0);
    const bool archive = e.paths[1] == kArchiveName;
    std::optional<size_t> open, linked;
    if (archive) {
      open = last_before(i, [&](const Event& c) {
        return c.name == "openat" && c.paths.size() == 1 && c.paths[0] == e.paths[0] &&
               c.result >= 0;
      });
    } else {
      linked = last_before(i, [&](const Event& c) {
        return c.name == "linkat" && c.paths.size() == 2 && c.paths[1] == e.paths[0] &&
               c.result == 0;
      });
      ASSERT_TRUE(linked) << "never linked";
      const int unnamed = FdArg(ev[*linked]);
      open = last_before(*linked, [&](const Event& c) {
        return c.name == "openat" && c.result == unnamed &&
               c.args.find("O_TMPFILE") != std::string::npos;
      });
    }
    ASSERT_TRUE(open) << "never opened";
    const int fd = static_cast<int>(ev[*open].result);
    if (e.args.find("</usr/local/uninstall>") != std::string::npos) {
      // This run's uninstall list, written record by record while the walk goes on (its flushes
      // of other files may come between), flushed through its own descriptor after its last
      // record, then put in place of the earlier list.
      std::optional<size_t> last_record, list_flushed;
      for (size_t j = *open + 1; j < *linked; ++j) {
        const Event& c = ev[j];
        if (!installer(c) || FdArg(c) != fd) continue;
        if (c.name == "write" && c.result > 0) last_record = j;
        if ((c.name == "fsync" || c.name == "fdatasync") && c.result == 0) list_flushed = j;
      }
      EXPECT_TRUE(last_record && list_flushed && *list_flushed > *last_record)
          << "the uninstall list named before its records are on disk";
      list_rename = i;
      continue;
    }
    std::optional<size_t> flushed, closed;
    for (size_t j = *open + 1; j < i && !closed; ++j) {
      const Event& c = ev[j];
      if (!installer(c)) continue;
      const bool on_fd = FdArg(c) == fd;
      const bool writes =
          (c.name == "write" || c.name == "pwrite64" || c.name == "sendfile") && on_fd;
      const bool copies = c.name == "copy_file_range" &&
                          std::atoi(c.args.substr(c.args.find("NULL, ") + 6).c_str()) == fd;
      if ((writes || copies) && c.result > 0) {
        EXPECT_FALSE(flushed) << "written after the flush: " << c.name << "(" << c.args << ")";
      }
      if ((c.name == "fsync" || c.name == "fdatasync") && on_fd && c.result == 0) flushed = j;
      if (c.name == "syncfs" && c.result == 0) flushed = j;  // its file system's
      if (c.name == "close" && on_fd) closed = j;
    }
    EXPECT_TRUE(flushed && (!linked || *flushed < *linked))
        << "named or renamed without a flush of descriptor " << fd;
    if (archive) {
      archive_rename = i;  // the archive's descriptor may close after its rename
      continue;
    }
    EXPECT_TRUE(closed) << "renamed before descriptor " << fd << " was closed";
    if (i > *restore) {
      ++restored;
      continue;
    }

    // The directory the rename works in, as strace -y shows its descriptor: "N</dir>, ...".
    const size_t lt = e.args.find('<'), gt = e.args.find('>');
    ASSERT_TRUE(lt != std::string::npos && gt != std::string::npos) << e.args;
    const std::string dir = e.args.substr(lt + 1, gt - lt - 1);
    EXPECT_TRUE(renamed.insert(dir + "/" + e.paths[1]).second) << "renamed twice";
    last_target_rename = i;
  }
  EXPECT_EQ(renamed, changed) << "every changed file, and only those, is replaced by a copy";
  EXPECT_TRUE(archive_rename) << "the configuration archive is written whole, then renamed";
  EXPECT_EQ(restored, 1u) << "the configuration is put back by a copy renamed into place";

  // sync() between the last replaced file and the version marker, and between the end of the
  // restore (tar -jxf) and the removal of the archive.
  auto synced_between = [&](size_t from, size_t to) {
    for (size_t i = from + 1; i < to; ++i) {
      if (installer(ev[i]) && (ev[i].name == "sync" || ev[i].name == "syncfs") && ev[i].result == 0)
        return true;
    }
    return false;
  };
  const auto marker = find([&](const Event& e) {
    return installer(e) && e.name == "openat" && !e.paths.empty() &&
           e.paths[0] == "/usr/local/version/demo" && e.args.find("O_CREAT") != std::string::npos;
  });
  ASSERT_TRUE(marker);
  EXPECT_TRUE(synced_between(last_target_rename, *marker))
      << "the version marker may appear before the files it vouches for are on disk";
  // This run's uninstall list, written unnamed and flushed (checked with the other renames),
  // takes the earlier list's place before the marker.
  EXPECT_TRUE(list_rename && *list_rename < *marker)
      << "the complete status may appear before the uninstall list's records are on disk";

  const int tar = ev[*restore].pid;
  const auto tar_exit = find([&](const Event& e) { return e.pid == tar && e.name == "exit"; });
  const auto removal = find([&](const Event& e) {
    return installer(e) && e.name.rfind("unlink", 0) == 0 && !e.paths.empty() &&
           e.paths.back() == kArchiveName;
  });
  ASSERT_TRUE(tar_exit && removal);
  EXPECT_LT(*tar_exit, *removal);
  EXPECT_TRUE(synced_between(*tar_exit, *removal))
      << "the archive may be gone before the restored configuration is on disk";

  if (!HasFailure())
    std::printf(
        "[ durable  ] %zu copies renamed over targets, each after a flush (its own or its file "
        "system's) and the close of its descriptor, and the restored file the same; archive "
        "flushed before its rename; uninstall list flushed and sync() before the version marker; "
        "sync() after the restore\n",
        renamed.size());
}

}  // namespace
