#include "apputil/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apputil/error.h"
#include "apputil/fd.h"

namespace apputil {

namespace {

// How often the exit is looked for where the kernel cannot give a descriptor for the child.
constexpr auto kPollWithoutPidfd = std::chrono::milliseconds(50);
constexpr auto kQuietAfterExit = std::chrono::seconds(1);
// A background process that keeps writing never goes quiet: after the exit it is read at most
// this long.
constexpr auto kReadAfterExit = std::chrono::seconds(3);

// `fd` itself when it lies above the standard descriptors (or is -1); else a close-on-exec copy
// above them, kept in `copy`. The program's 0, 1 and 2 are then set up from descriptors that
// none of those steps can overwrite.
int AboveStandard(int fd, UniqueFd& copy) {
  if (fd < 0 || fd > 2) return fd;
  copy = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return copy.Get();
}

// How a program starts: the descriptors it gets, and default signals with none blocked.
class Spawning {
 public:
  Spawning() {
    Check(posix_spawn_file_actions_init(&actions_));
    Check(posix_spawnattr_init(&attr_));
    // Dispositions and the mask are the program's own business, whatever the installer was
    // started with. Every signal: sigfillset leaves out the two that the C library keeps for its
    // threads, and those would be handed on ignored.
    sigset_t all, none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    Check(posix_spawnattr_setsigdefault(&attr_, &all));
    Check(posix_spawnattr_setsigmask(&attr_, &none));
    Check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  ~Spawning() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  Spawning(const Spawning&) = delete;
  Spawning& operator=(const Spawning&) = delete;

  /// The program starts in the directory open at `dir`.
  void StartIn(int dir) {
    dir_ = dir;
    Check(posix_spawn_file_actions_addfchdir_np(&actions_, dir));
  }

  /// The program's descriptor `target` (0, 1 or 2) is `fd`, or closed when `fd` is -1.
  void Give(int fd, int target) {
    given_[target] = fd;
    Check(fd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, fd, target)
                  : posix_spawn_file_actions_addclose(&actions_, target));
  }

  /// Starts `args` (args[0] looked up through PATH); the errno that kept it from starting.
  Errno Start(char* const* args, pid_t& pid) {
    if (error_ != 0) return Errno(error_);
    if (!SpawnReportsExecErrors()) return Errno(ForkExec(args, pid));
    int err = posix_spawnp(&pid, args[0], &actions_, &attr_, args, environ);
    // Like execvp, a file without an interpreter line is run by the shell.
    if (err == ENOEXEC) {
      const std::string file = Found(args[0]);
      std::vector<char*> sh{const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
      for (char* const* a = args + 1; *a; ++a) sh.push_back(*a);
      sh.push_back(nullptr);
      err = posix_spawn(&pid, sh[0], &actions_, &attr_, sh.data(), environ);
    }
    return Errno(err);
  }

 private:
  void Check(int err) {
    if (error_ == 0) error_ = err;
  }

  // Whether posix_spawn tells of a failed exec. It does where the child shares the caller's
  // memory until it execs; an emulator that runs the child as a plain fork (qemu-user) loses the
  // error, and there programs are started by fork and exec instead.
  static bool SpawnReportsExecErrors() {
    static const bool reports = [] {
      char* none[] = {nullptr};
      pid_t pid = -1;
      const int err = posix_spawn(&pid, "", nullptr, nullptr, none, environ);
      if (err == 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      return err != 0;
    }();
    return reports;
  }

  // The same start as posix_spawnp's, the errno of a failed exec coming back through a pipe.
  int ForkExec(char* const* args, pid_t& pid) {
    int e[2];
    if (pipe2(e, O_CLOEXEC) != 0) return errno;
    UniqueFd exec_rd(e[0]), exec_wr(e[1]);
    pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      DefaultSignals();
      for (int target = 0; target < 3; ++target) {
        given_[target] >= 0 ? dup2(given_[target], target) : close(target);
      }
      if (dir_ >= 0 && fchdir(dir_) != 0) {
        const int err = errno;
        (void)!write(exec_wr.Get(), &err, sizeof err);
        _exit(127);
      }
      execvp(args[0], args);
      const int err = errno;
      (void)!write(exec_wr.Get(), &err, sizeof err);
      _exit(127);
    }
    exec_wr.Close();
    int err = 0;
    ssize_t n;
    while ((n = read(exec_rd.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof err)) return 0;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }

  // Where PATH lookup finds `name`: the first executable regular file, or `name` itself.
  static std::string Found(const char* name) {
    if (std::strchr(name, '/')) return name;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t from = 0; from <= dirs.size();) {
      size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      std::string dir = dirs.substr(from, to - from);
      const std::string file = (dir.empty() ? "." : dir) + "/" + name;
      struct stat st;
      if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
        return file;
      from = to + 1;
    }
    return name;
  }

  // Zeroed, so that destroying one whose initialisation failed releases nothing.
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  int given_[3] = {-1, -1, -1};
  int dir_ = -1;
  int error_ = 0;
};

// Runs argv[0], looked up through PATH, with `input` (or the null device) as its standard input
// and `output` (or the pipe it is captured from) as its standard output, `error` (or the null
// device) as its standard error, started in the directory `dir` when it is not -1.
Captured Spawn(const std::vector<std::string>& argv, int input, int output, int dir, int error) {
  Captured run;
  if (argv.empty()) return run;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    run.error = Errno::Last();
    return run;
  }
  UniqueFd rd(p[0]), wr(p[1]);
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd wr_copy, null_copy, input_copy, dir_copy, error_copy;
  const int w = AboveStandard(output >= 0 ? output : wr.Get(), wr_copy);
  const int n = AboveStandard(null.Get(), null_copy);
  const int in = AboveStandard(input, input_copy);
  const int start_in = AboveStandard(dir, dir_copy);
  const int errfd = AboveStandard(error, error_copy);

  // Without a null device, a standard descriptor the program gets nothing on stays closed.
  Spawning spawning;
  spawning.Give(in >= 0 ? in : n, 0);
  spawning.Give(w, 1);
  spawning.Give(errfd >= 0 ? errfd : n, 2);
  if (start_in >= 0) spawning.StartIn(start_in);
  pid_t pid = -1;
  if (const Errno err = spawning.Start(args.data(), pid)) {
    run.error = err;
    run.status = 127;
    return run;
  }
  wr.Close();
  wr_copy.Close();

  // The child's exit is seen through a descriptor polled with the output.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::string& out = run.out;
  bool cut = false;
  char buf[65536];
  int status = 0;
  bool exited = false;
  using Clock = std::chrono::steady_clock;
  auto last_byte = Clock::now();
  auto exit_time = last_byte;
  for (;;) {
    int timeout_ms = -1;
    if (exited) {
      const auto until = std::min(last_byte + kQuietAfterExit, exit_time + kReadAfterExit);
      const auto now = Clock::now();
      if (now >= until) break;  // something the program left behind holds the output open
      timeout_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    } else if (!pidfd.Valid()) {
      timeout_ms = static_cast<int>(kPollWithoutPidfd.count());
    }
    struct pollfd pfd[2] = {{rd.Get(), POLLIN, 0}, {exited ? -1 : pidfd.Get(), POLLIN, 0}};
    const int r = poll(pfd, 2, timeout_ms);
    if (r < 0 && errno != EINTR) break;
    // Looked at before every read: output that never pauses must not hide the exit.
    if (!exited && (!pidfd.Valid() || pfd[1].revents != 0) &&
        waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      last_byte = exit_time = Clock::now();
    }
    if (r > 0 && pfd[0].revents != 0) {
      ssize_t n = read(rd.Get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // end of file
      // Read on past the bound, so that the program is not held by a full pipe.
      const size_t keep = std::min(static_cast<size_t>(n), kKeptOutput - out.size());
      out.append(buf, keep);
      cut = cut || keep < static_cast<size_t>(n);
      last_byte = Clock::now();
    }
  }
  if (!exited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (cut) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(kOutputCut).append("\n");
  }
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
    run.status = 128 + run.signal;
  }
  return run;
}

}  // namespace

Captured Capture(const std::vector<std::string>& argv, int input, int output, int dir, int error) {
  return Spawn(argv, input, output, dir, error);
}

std::string Failure(const Captured& run) {
  if (run.error) return run.error.At("", "").reason;
  if (run.signal != 0) return "killed by signal " + std::to_string(run.signal);
  if (run.status != 0) return "exit status " + std::to_string(run.status);
  return "";
}

std::string Mexecv(const std::vector<std::string>& argv) { return Spawn(argv, -1, -1, -1, -1).out; }

void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace apputil
