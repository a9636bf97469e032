/*
 * Keeps a tree of overlayfs layers on disk, runs shell scripts over it in short-lived namespaces,
 * and works out from the host side what they changed. The preparing methods all reach the setup
 * layer through MakeParents. Prepare and Run share Exec and differ in which layer is writable:
 * setup for the one, upper for the other. Since nothing stays mounted between calls, Find and List
 * read the layer directories directly and apply the whiteout and opaque rules of overlayfs
 * themselves. Host-side failures throw, while a failure in the child goes to its captured stderr
 * and its exit code.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "apputil/throwaway_root.h"
#include "read_file.h"

#ifndef INSTALLER_PATH
#define INSTALLER_PATH ""
#endif

namespace sandbox {
namespace {

constexpr int kHarnessError = 125;  // exit code of a namespace whose setup failed

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open leaves -1 here, so nothing is closed; callers test get() themselves.
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it before anything that may change it, or put the saved value back first as
// Exec does.
[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
}

// Inside a namespace init: report on the captured stderr and give up.
[[noreturn]] void Die(const char* step) {
  dprintf(2, "sandbox: %s failed: %s\n", step, std::strerror(errno));
  // The child holds a copy of the test process, so exit() would flush its inherited stdio buffers
  // and run its exit handlers a second time.
  _exit(kHarnessError);
}

// The components of an absolute path; "." and empty ones are dropped, ".." is refused.
std::vector<std::string> Split(const std::string& path) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument("sandbox: not absolute: " + path);
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part == "..") throw std::invalid_argument("sandbox: '..' in path: " + path);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// Joins the first n components: {"etc", "x"} with n = 1 gives "/etc", and n = 0 gives "/".
std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// overlayfs records a deleted name as a character device with device number 0/0 in the writable
// layer.
bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// The buffer holds one byte, so a longer value makes the call fail and counts as not opaque, as
// does a missing attribute.
bool IsOpaque(const std::string& dir) {
  char value = 0;
  return lgetxattr(dir.c_str(), "trusted.overlay.opaque", &value, 1) == 1 && value == 'y';
}

// Whether some ancestor of `parts` in the layer at `base` hides the layers below it.
bool HidesBelow(const std::string& base, const std::vector<std::string>& parts) {
  std::string dir = base;
  // Stops before the last component, which the caller judges itself: for /opt/gone/x it looks at
  // /opt and /opt/gone. Writing i + 1 on the left also keeps an empty list from wrapping below
  // zero.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir += "/" + parts[i];
    struct stat st;
    // With this ancestor absent, the layer holds nothing deeper either, so it cannot hide
    // anything.
    if (lstat(dir.c_str(), &st) != 0) return false;
    // A file, link or whiteout in place of a directory cuts off everything beneath it in the lower
    // layers, just as an opaque directory does.
    if (!S_ISDIR(st.st_mode) || IsOpaque(dir)) return true;
  }
  return false;
}

// The content of `file` when it is a regular file.
std::optional<std::string> ReadHostFile(const std::string& file) {
  std::error_code ec;
  // The error_code form turns a missing or unreachable path into false instead of an exception.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return ReadFile(file);
}

}  // namespace

std::string Octal(mode_t mode) {
  // The mask leaves at most four octal digits, so the text and its terminator fit: 0100644 becomes
  // "0644" and 041777 becomes "1777".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Unavailable() {
  // The static initializer runs once per process, so later calls return the stored answer without
  // mounting again.
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "needs effective uid 0 for namespaces and overlay mounts";
    try {
      Root root;
      const Result r = root.Run("echo probe >/probe && cat /probe");
      if (r.status != 0 || r.out != "probe\n") {
        return "probe run failed with status " + std::to_string(r.status) + ": " + r.err;
      }
      // Output alone would not show where the write went; this confirms that it landed in the
      // upper layer.
      if (root.HostPath("/probe") != root.Upper() + "/probe") return "probe did not reach upper";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }();
  return reason;
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string InstallerPath() { return INSTALLER_PATH; }

Root::Root() {
  char tmpl[] = "/tmp/installer-sb.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Throw("mkdtemp");
  base_ = tmpl;
  setup_ = base_ + "/setup";
  upper_ = base_ + "/upper";
  try {
    // Each writable layer has its work directory beside it because overlayfs requires the two to
    // be on the same filesystem.
    for (const char* dir :
         {"/setup", "/setup.work", "/merged.lower", "/upper", "/work", "/merged"}) {
      if (mkdir((base_ + dir).c_str(), 0755) != 0) Throw(std::string("mkdir ") + dir);
    }
    // An opaque /tmp keeps the host's /tmp (this tree included) out of the root.
    Mkdir("/tmp", 01777);
    if (setxattr((setup_ + "/tmp").c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
      Throw("mark setup /tmp opaque");
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the tree is removed here. The
    // error_code keeps a failed removal from replacing the original exception.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
    throw;
  }
}

Root::~Root() {
  // Mounts only live in the per-call namespaces; never delete through one that leaked anyway.
  struct stat base, mnt;
  for (const char* dir : {"/merged", "/merged.lower"}) {
    // Normally nothing is mounted and this fails, which is fine; the device comparison below
    // decides.
    umount2((base_ + dir).c_str(), MNT_DETACH);
    // A directory with a mount on it reports another device than its parent. A failing stat is
    // treated like a mount, and the tree is left in place.
    if (stat(base_.c_str(), &base) != 0 || stat((base_ + dir).c_str(), &mnt) != 0 ||
        base.st_dev != mnt.st_dev) {
      std::fprintf(stderr, "sandbox: %s%s still mounted, leaving %s\n", base_.c_str(), dir,
                   base_.c_str());
      return;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

// Creates the missing parents of `path` in setup and returns the host path for `path` itself,
// which it neither creates nor checks.
std::string Root::MakeParents(const std::string& path) {
  const std::vector<std::string> parts = Split(path);
  if (parts.empty()) throw std::invalid_argument("sandbox: cannot replace /");
  for (size_t n = 1; n < parts.size(); ++n) {
    const std::string dir = Join(parts, n), host = setup_ + dir;
    struct stat st;
    if (lstat(host.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw std::invalid_argument("sandbox: not a dir in setup: " + dir);
      continue;
    }
    // A directory in setup would cover a host symlink of the same name. With /bin linking to
    // usr/bin, for example, the root would see just what setup has under /bin.
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw std::invalid_argument("sandbox: " + dir + " is a symlink on the host; use its target");
    }
    // mkdir is subject to the umask and chmod is not: under umask 077 the first alone would give
    // 0700.
    if (mkdir(host.c_str(), 0755) != 0 || chmod(host.c_str(), 0755) != 0) Throw("mkdir " + host);
  }
  return setup_ + Join(parts, parts.size());
}

void Root::Write(const std::string& path, std::string_view content, mode_t mode) {
  const std::string host = MakeParents(path);
  // O_NOFOLLOW makes a symlink already placed at this path an error; following it could overwrite
  // a file outside setup.
  Fd fd(open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) Throw("create " + host);
  // write may take only part of the data, so the loop drops what was accepted and goes on; empty
  // content skips it and leaves an empty file.
  while (!content.empty()) {
    const ssize_t n = write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Throw("write " + host);
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Sets the mode regardless of the umask, and also for a file that existed before, where open
  // ignores its mode argument.
  if (fchmod(fd.get(), mode) != 0) Throw("chmod " + host);
}

void Root::Mkdir(const std::string& path, mode_t mode) {
  const std::string host = MakeParents(path);
  struct stat st;
  // An existing directory is accepted and just gets the new mode. lstat makes a symlink to a
  // directory count as a conflict.
  if (mkdir(host.c_str(), 0700) != 0 && (lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    Throw("mkdir " + host);
  }
  if (chmod(host.c_str(), mode) != 0) Throw("chmod " + host);
}

void Root::Symlink(const std::string& target, const std::string& path) {
  const std::string host = MakeParents(path);
  // symlink fails on an existing name, so the old entry goes first. A directory there is not
  // replaced: unlink refuses it and this throws.
  if (unlink(host.c_str()) != 0 && errno != ENOENT) Throw("unlink " + host);
  if (symlink(target.c_str(), host.c_str()) != 0) Throw("symlink " + host);
}

void Root::CopyIn(const std::string& host_file, const std::string& path, mode_t mode) {
  const std::optional<std::string> content = ReadHostFile(host_file);
  if (!content) throw std::runtime_error("sandbox: cannot read " + host_file);
  Write(path, *content, mode);
}

void Root::AddInstaller(const std::string& pkgdir) {
  if (InstallerPath().empty()) throw std::runtime_error("sandbox: INSTALLER_PATH not defined");
  CopyIn(InstallerPath(), pkgdir + "/installer", 0755);
}

Result Root::Prepare(const std::string& script) { return Exec(script, "/", true); }

Result Root::Run(const std::string& script, const std::string& cwd) {
  return Exec(script, cwd, false);
}

// The host "/" cannot be a lower layer next to a directory on the same filesystem (overlayfs
// refuses overlapping layers), so setup over "/" is its own overlay, used as Run's lower layer.
// The root is entered through bubblewrap, as the tools' throwaway roots are.
Result Root::Exec(const std::string& script, const std::string& cwd, bool prepare) {
  const std::string merged = base_ + "/merged";
  const std::string out_file = base_ + "/out", err_file = base_ + "/err";
  const std::vector<std::string> enter = apputil::EnterCommand(merged, apputil::RootKind::kHarness,
                                                               {}, {"/bin/sh", "-c", script}, cwd);
  // These pointers refer into `enter`, which must stay unchanged until the child has called
  // execve; the same holds for `envp` and `env`.
  std::vector<const char*> argv;
  for (const std::string& a : enter) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // A clean environment, except that sanitizer settings pass through: a sanitized installer then
  // reports (and fails) the way the sanitized suite asks.
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  // Files rather than pipes: a large output cannot block the script, and a background process
  // holding stdout open cannot keep the caller waiting. Each call overwrites the previous output.
  Fd out(open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd err(open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A script that reads stdin gets end of file at once instead of waiting for a terminal.
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out.get() < 0 || err.get() < 0 || null.get() < 0) Throw("open output files");

  // The child mounts the layers in a mount namespace of its own and becomes bwrap, as PID 1 of a
  // namespace of its own: its end takes every process of the run along before it is reaped.
  const pid_t init = static_cast<pid_t>(
      syscall(SYS_clone, static_cast<unsigned long>(CLONE_NEWNS | CLONE_NEWPID | SIGCHLD), nullptr,
              nullptr, nullptr, nullptr));
  if (init < 0) Throw("clone (new mount and PID namespaces)");
  if (init == 0) {
    // Has to come first, because Die reports on descriptor 2. A failure here has no captured
    // stderr yet and shows just as status 126.
    if (dup2(null.get(), 0) < 0 || dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0) _exit(126);
    // A new mount namespace still shares propagation with the host where the host's mounts are
    // shared, so this precedes the overlay mounts.
    if (apputil::UnshareMounts()) Die("making the mounts private");
    const apputil::Status mounted =
        prepare ? apputil::MountRoot(merged, setup_, setup_ + ".work")
                : apputil::MountRoot(merged, upper_, base_ + "/work", setup_);
    if (mounted) Die("overlay mount");
    struct stat st;
    // Checked before bwrap starts, so that a bad directory is reported in the harness's own words
    // and the script does not run.
    if (stat((merged + cwd).c_str(), &st) != 0) Die("chdir to the working directory");
    if (!S_ISDIR(st.st_mode)) {
      // stat succeeded on something that is no directory, so errno is set by hand for Die's
      // message.
      errno = ENOTDIR;
      Die("chdir to the working directory");
    }
    setsid();
    // Modes of files the script creates must not depend on the umask of whoever runs the tests.
    umask(022);
    execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    Die("exec bwrap");
  }

  bool timed_out = false;
  // A pidfd becomes readable when the process ends, which lets poll wait with a time limit. The
  // child is not reaped yet, so its PID cannot have been reused.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<long>(init), 0L)));
  const int pidfd_errno = errno;
  if (pidfd.get() < 0) {
    kill(init, SIGKILL);
  } else {
    // One fixed deadline, so that signals interrupting poll do not extend the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd.get(), POLLIN, 0};
      // A negative timeout would make poll wait forever, so an overrun of 5 ms is passed as 0, not
      // -5.
      const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready > 0) break;
      if (ready == 0 || errno != EINTR) {
        timed_out = true;
        // The child is PID 1 of its namespace, so the kernel kills everything else in there with
        // it.
        kill(init, SIGKILL);
        break;
      }
    }
  }
  int st = 0;
  while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
  }
  if (pidfd.get() < 0) {
    // The child is killed and reaped before throwing; those calls may have changed errno, hence
    // the saved value.
    errno = pidfd_errno;
    Throw("pidfd_open");
  }
  // Read after the reaping, when no process of the run is left to write. A plain exit 3 gives 3;
  // death by SIGKILL, signal 9, gives 137.
  Result result{ReadHostFile(out_file).value_or(""), ReadHostFile(err_file).value_or(""),
                WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)};
  if (timed_out) {
    result.err += "sandbox: timed out after " + std::to_string(timeout_.count()) + " s, killed\n";
  }
  return result;
}

std::string Root::Find(const std::string& path, size_t first_layer) const {
  const std::vector<std::string> parts = Split(path);
  const std::string layers[] = {upper_, setup_, ""};
  // Goes from the top layer down, and the first entry found decides. Starting at 1 skips upper,
  // which is how List asks whether a path existed before.
  for (size_t i = first_layer; i < std::size(layers); ++i) {
    const std::string host = layers[i] + Join(parts, parts.size());
    struct stat st;
    if (lstat(host.c_str(), &st) == 0) return IsWhiteout(st) ? "" : host;
    // The host is the last layer, so there is nothing beneath it to hide.
    if (i + 1 < std::size(layers) && HidesBelow(layers[i], parts)) return "";
  }
  return "";
}

std::string Root::HostPath(const std::string& path) const { return Find(path, 0); }

std::optional<std::string> Root::Read(const std::string& path) const {
  const std::string host = HostPath(path);
  if (host.empty()) return std::nullopt;
  return ReadHostFile(host);
}

std::vector<std::string> Root::List(bool with_dirs) const {
  std::vector<std::string> paths, lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(upper_)) {
    paths.push_back(entry.path().string().substr(upper_.size()));
  }
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // list.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    const std::string host = upper_ + path;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) Throw("lstat " + host);
    if (IsWhiteout(st)) {
      lines.push_back("D " + path);
      continue;
    }
    if (S_ISDIR(st.st_mode) && !with_dirs) continue;
    // Find begins at setup here and knows nothing of upper, so upper's ancestors are checked
    // separately: a file made anew inside an opaque directory is "A" even if setup has one of that
    // name. An opaque directory itself can still be "M".
    const bool below = !HidesBelow(upper_, Split(path)) && !Find(path, 1).empty();
    std::string line = (below ? "M " : "A ") + path;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      line += " link -> " + std::filesystem::read_symlink(host, ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += " dir " + Octal(st.st_mode) + (IsOpaque(host) ? " opaque" : "");
    } else {
      line += (S_ISREG(st.st_mode) ? " file " : " special ") + Octal(st.st_mode);
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Root::Changes() const { return List(true); }

std::vector<std::string> Root::ChangedFiles() const { return List(false); }

std::string Root::ChangesText() const {
  std::string text;
  for (const std::string& line : Changes()) text += line + "\n";
  return text;
}

}  // namespace sandbox
