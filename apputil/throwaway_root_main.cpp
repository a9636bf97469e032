// throwaway-root: runs a command as root in a throwaway root that stands for this machine (the
// tests' and the tools' kind): an overlay of "/" whose upper layer UPPER collects every change,
// over LOWER (the upper layer of an earlier root) when given, entered through bubblewrap with
// private mount, PID, IPC and UTS namespaces, a fresh /proc, a private /run (a tmpfs, emptied
// with each run) and this machine's /dev and /sys.
// UPPER, UPPER.work and the mount point UPPER.root are made when missing. The exit status is
// the command's; the caller's descriptors other than 0, 1 and 2 stay out of the root.
//
//   throwaway-root [--bind SRC DEST | --ro-bind SRC DEST]... UPPER [LOWER] -- COMMAND [ARG...]
//
// --bind and --ro-bind put the host's SRC at DEST inside the root, over what the overlay shows
// there.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apputil/throwaway_root.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "throwaway-root: %s\n", what.c_str());
  return 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> binds;
  while (args.size() >= 3 && (args[0] == "--bind" || args[0] == "--ro-bind")) {
    binds.insert(binds.end(), args.begin(), args.begin() + 3);
    args.erase(args.begin(), args.begin() + 3);
  }
  size_t dashes = 0;
  while (dashes < args.size() && args[dashes] != "--") ++dashes;
  if (dashes < 1 || dashes > 2 || dashes + 1 >= args.size()) {
    std::fprintf(stderr,
                 "usage: throwaway-root [--bind SRC DEST | --ro-bind SRC DEST]... UPPER [LOWER] "
                 "-- COMMAND [ARG...]\n");
    return 2;
  }
  if (geteuid() != 0) return Fail("needs root (mount namespaces and overlays)");
  if (apputil::FindBwrap().empty()) return Fail("needs bwrap (Debian package bubblewrap)");
  const std::string upper = args[0], lower = dashes == 2 ? args[1] : "";
  if (upper.empty() || upper[0] != '/' || (!lower.empty() && lower[0] != '/')) {
    return Fail("the layers are given as absolute paths");
  }
  for (const std::string& dir : {upper, upper + ".work", upper + ".root"}) {
    struct stat st;
    if (mkdir(dir.c_str(), 0755) != 0 &&
        !(errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      return Fail("mkdir " + dir + ": " + std::strerror(errno));
    }
  }
  // The mounts live in this process's own mount namespace, which bwrap inherits and which ends
  // with it.
  if (apputil::Status st = apputil::UnshareMounts()) return Fail(st->Text());
  // bwrap runs as PID 1 of a namespace of its own: this process is done only once every process
  // of the run is gone.
  if (unshare(CLONE_NEWPID) != 0) return Fail(std::string("unshare PID: ") + std::strerror(errno));
  if (apputil::Status st = apputil::MountRoot(upper + ".root", upper, upper + ".work", lower)) {
    return Fail(st->Text());
  }
  const std::vector<std::string> command(args.begin() + static_cast<long>(dashes) + 1, args.end());
  const std::vector<std::string> enter =
      apputil::EnterCommand(upper + ".root", apputil::RootKind::kHarness, binds, command);
  std::vector<char*> exec;
  for (const std::string& a : enter) exec.push_back(const_cast<char*>(a.c_str()));
  exec.push_back(nullptr);
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  const pid_t pid = fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(exec[0], exec.data());
    std::fprintf(stderr, "throwaway-root: exec %s: %s\n", exec[0], std::strerror(errno));
    _exit(127);
  }
  // Stopping this process ends the run; the terminal's signals reach both.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

// Ends without running the process's exit handlers: once this process has made a PID namespace
// for its children, a leak checker's stop-the-world helper (a child, hence inside it) cannot see
// the process it would stop, and aborts. Nothing here needs them: the only output is standard
// error, unbuffered.
int main(int argc, char** argv) { _exit(Main(argc, argv)); }
