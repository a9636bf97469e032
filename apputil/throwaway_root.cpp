#include "apputil/throwaway_root.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "apputil/command.h"
#include "apputil/fd.h"

namespace apputil {

namespace {

// keyctl(2) operation that gives the caller a new anonymous session keyring.
constexpr long kJoinSessionKeyring = 1;

// Capabilities a sealed root keeps: those a package's installer and scripts use (owners, modes,
// signals and user changes within the root). CAP_SYS_ADMIN (mount, remount, namespaces),
// CAP_DAC_READ_SEARCH (open_by_handle_at past the root), CAP_SYS_MODULE, CAP_SYS_RAWIO,
// CAP_SYS_TIME, CAP_SYS_PTRACE and the rest go.
constexpr const char* kSealedCaps[] = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FOWNER",  "CAP_FSETID",     "CAP_KILL",
    "CAP_SETGID",  "CAP_SETUID",       "CAP_SETPCAP", "CAP_SETFCAP",    "CAP_NET_BIND_SERVICE",
    "CAP_NET_RAW", "CAP_SYS_CHROOT",   "CAP_MKNOD",   "CAP_AUDIT_WRITE"};

// File systems of the kernel's own, never overlaid: the root mounts fresh ones or binds them.
constexpr std::string_view kKernelTypes[] = {
    "proc",        "sysfs",    "devtmpfs",  "devpts",   "mqueue",     "securityfs", "debugfs",
    "tracefs",     "pstore",   "bpf",       "configfs", "fusectl",    "hugetlbfs",  "autofs",
    "binfmt_misc", "efivarfs", "selinuxfs", "nsfs",     "rpc_pipefs", "nfsd",       "overlay"};

bool Below(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MakeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && IsDir(path))) {
    return Error::Sys("mkdir", path, errno);
  }
  return std::nullopt;
}

Status MountOverlay(const std::string& lower, const std::string& upper, const std::string& work,
                    const std::string& at, unsigned long flags = 0) {
  const std::string opts = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", at.c_str(), "overlay", flags, opts.c_str()) != 0) {
    return Error::Sys("mount an overlay at", at, errno);
  }
  return std::nullopt;
}

// The mount point field of /proc/self/mounts, its octal escapes (\040 for a space) decoded.
std::string Unescaped(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out +=
          static_cast<char>(std::strtol(std::string(field.substr(i + 1, 3)).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

Status UnshareMounts() {
  if (unshare(CLONE_NEWNS) != 0) return Error::Sys("unshare", "the mount namespace", errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error::Sys("make private the mounts of", "/", errno);
  }
  return std::nullopt;
}

Status MountRoot(const std::string& merged, const std::string& upper, const std::string& work,
                 const std::string& lower) {
  std::string base = "/";
  if (!lower.empty()) {
    base = merged + ".lower";
    if (Status st = MakeDir(base, 0755)) return st;
    if (Status st = MountOverlay("/", lower, lower + ".work", base)) return st;
  }
  return MountOverlay(base, upper, work, merged);
}

Status MountOthers(const std::string& merged, const std::string& scratch,
                   std::vector<Layer>& layers, std::vector<std::string>& notes) {
  std::ifstream mounts("/proc/self/mounts");
  if (!mounts) return Error::Sys("open", "/proc/self/mounts", errno);
  int n = 0;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, field, type;
    if (!(fields >> source >> field >> type)) continue;
    const std::string point = Unescaped(field);
    if (point == "/" || Below(point, "/proc") || Below(point, "/sys") || Below(point, "/dev") ||
        Below(point, "/tmp") || Below(point, scratch)) {
      continue;
    }
    bool kernel = type.rfind("cgroup", 0) == 0;
    for (std::string_view k : kKernelTypes) kernel = kernel || type == k;
    if (kernel) continue;
    // Overlay options separate paths with "," and ":".
    if (point.find_first_of(",:\\") != std::string::npos) {
      notes.push_back(point +
                      ": not covered (a name overlay options cannot hold); the root shows "
                      "the directory below it");
      continue;
    }
    if (!IsDir(point) || !IsDir(merged + point)) continue;
    const std::string dir = scratch + "/" + std::to_string(++n);
    for (const std::string& d : {dir, dir + "/upper", dir + "/work"}) {
      if (Status st = MakeDir(d, 0755)) return st;
    }
    if (MountOverlay(point, dir + "/upper", dir + "/work", merged + point)) {
      notes.push_back(point + " (" + type +
                      ") cannot be overlaid; the root shows the directory below it");
      continue;
    }
    layers.push_back(Layer{point, dir + "/upper"});
  }
  return std::nullopt;
}

std::vector<std::string> EnterCommand(const std::string& merged, RootKind kind,
                                      const std::vector<std::string>& extra,
                                      const std::vector<std::string>& command,
                                      const std::string& cwd) {
  // A sealed root is mounted nodev (bwrap's --bind); the harness stands for this machine, whose
  // device nodes work (a test may make one where a file is expected).
  std::vector<std::string> args = {
      FindBwrap(),     kind == RootKind::kSealed ? "--bind" : "--dev-bind",
      merged,          "/",
      "--proc",        "/proc",
      "--unshare-pid", "--unshare-ipc",
      "--unshare-uts", "--die-with-parent",
      "--chdir",       cwd};
  if (kind == RootKind::kSealed) {
    args.insert(args.end(),
                {"--dev", "/dev", "--tmpfs", "/tmp", "--ro-bind", "/sys", "/sys", "--ro-bind",
                 "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger",
                 "/proc/sysrq-trigger", "--unshare-net", "--new-session", "--cap-drop", "ALL"});
    for (const char* cap : kSealedCaps) args.insert(args.end(), {"--cap-add", cap});
  } else {
    // /run is a tmpfs of the root's own, as on a booted system: what the host makes there
    // meanwhile (libmount's /run/mount, a network namespace's /run/netns) never shows in the root,
    // and what the run makes there never lands in its upper layer. /run/lock, which /var/lock
    // names, is made as the boot makes it.
    args.insert(args.end(), {"--dev-bind", "/dev", "/dev", "--bind", "/sys", "/sys", "--tmpfs",
                             "/run", "--perms", "1777", "--dir", "/run/lock"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Status SpawnSealed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int in, int out, int err, pid_t& pid) {
  if (argv.empty()) return Error{"start", "", "no program named"};
  // Everything the child needs is made now: between fork and exec only async-signal-safe calls.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The standard descriptors are set from copies above them, which no dup2 can overwrite.
  UniqueFd copies[3];
  int given[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    copies[i] = UniqueFd(fcntl(given[i], F_DUPFD_CLOEXEC, 3));
    if (!copies[i].Valid())
      return Error::Sys("duplicate", "descriptor " + std::to_string(given[i]), errno);
  }
  struct rlimit files {};
  const int last_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max < (1u << 20)
                          ? static_cast<int>(files.rlim_max)
                          : 1 << 20;
  const std::string failed = "cannot start " + argv[0] + ": ";
  pid = fork();
  if (pid < 0) return Error::Sys("fork", "for " + argv[0], errno);
  if (pid > 0) return std::nullopt;

  DefaultSignals();
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (dup2(copies[i].Get(), i) < 0) code = errno;
  }
  // Keyrings belong to no namespace: without a keyring of its own the program would read and
  // change its caller's. A kernel without keys has none to give away.
  if (code == 0 && syscall(SYS_keyctl, kJoinSessionKeyring, nullptr) < 0 && errno != ENOSYS) {
    code = errno;
  }
  if (code == 0 && setsid() < 0) code = errno;
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < last_fd; ++fd) close(fd);
  }
  if (code == 0) {
    execve(args[0], args.data(), envp.data());
    code = errno;
  }
  const char* why = strerrordesc_np(code);
  (void)!write(2, failed.data(), failed.size());
  (void)!write(2, why, std::strlen(why));
  (void)!write(2, "\n", 1);
  _exit(127);
}

std::string FindBwrap() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string file = dir.empty() ? std::string(".") : dir;
    file += "/bwrap";
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return file;
    }
  }
  return "";
}

std::string RootsUnavailable() {
  if (geteuid() != 0) return "needs root";
  if (FindBwrap().empty()) return "needs bubblewrap (Debian package bubblewrap)";
  for (const char* ns : {"mnt", "pid", "net"}) {
    if (access((std::string("/proc/self/ns/") + ns).c_str(), F_OK) != 0) {
      return std::string("needs ") + ns + " namespaces, which this kernel lacks";
    }
  }
  auto has_overlay = [] {
    std::ifstream fs("/proc/filesystems");
    for (std::string line; std::getline(fs, line);) {
      if (line.size() >= 7 && line.compare(line.size() - 7, 7, "overlay") == 0 &&
          (line.size() == 7 || line[line.size() - 8] == '\t' || line[line.size() - 8] == ' ')) {
        return true;
      }
    }
    return false;
  };
  if (!has_overlay()) Capture({"modprobe", "overlay"});
  if (!has_overlay()) return "needs overlayfs, which this kernel lacks (not in /proc/filesystems)";
  return "";
}

}  // namespace apputil
