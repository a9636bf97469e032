#include "apputil/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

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

// `fd` moved above the standard descriptors (close-on-exec), so that setting up 0, 1 and 2 in
// the child cannot overwrite it before it is used; -1 stays -1. Async-signal-safe.
int AboveStandard(int fd) { return fd >= 0 && fd <= 2 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// Runs argv[0], looked up through PATH, with `input` (or the null device) as its standard input
// and `output` (or the pipe it is captured from) as its standard output.
Captured Spawn(const std::vector<std::string>& argv, int input, int output) {
  Captured run;
  if (argv.empty()) return run;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int p[2], e[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  UniqueFd rd(p[0]), wr(p[1]);
  // Carries the errno of a failed exec; closed by a successful one.
  if (pipe2(e, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  UniqueFd exec_rd(e[0]), exec_wr(e[1]);
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));

  pid_t pid = fork();
  if (pid < 0) {
    run.error = errno;
    return run;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. Dispositions and the mask are the
    // program's own business, whatever the installer was started with.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int n = AboveStandard(null.Get());
    const int in = AboveStandard(input);
    const int w = AboveStandard(output >= 0 ? output : wr.Get());
    // Without a null device, a standard descriptor the program gets nothing on stays closed.
    if (in >= 0) {
      dup2(in, 0);
    } else if (n >= 0) {
      dup2(n, 0);
    } else {
      UniqueFd(0).Close();
    }
    dup2(w, 1);
    if (n >= 0) {
      dup2(n, 2);
    } else {
      UniqueFd(2).Close();
    }
    execvp(args[0], args.data());
    const int err = errno;
    (void)!write(exec_wr.Get(), &err, sizeof err);
    _exit(127);
  }
  wr.Close();
  exec_wr.Close();
  for (;;) {
    int err = 0;
    ssize_t n = read(exec_rd.Get(), &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof err)) run.error = err;
    break;
  }
  exec_rd.Close();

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

Captured Capture(const std::vector<std::string>& argv, int input, int output) {
  return Spawn(argv, input, output);
}

std::string Failure(const Captured& run) {
  if (run.error != 0) return Error::Sys("", "", run.error).reason;
  if (run.signal != 0) return "killed by signal " + std::to_string(run.signal);
  if (run.status != 0) return "exit status " + std::to_string(run.status);
  return "";
}

std::string Mexecv(const std::vector<std::string>& argv) { return Spawn(argv, -1, -1).out; }

}  // namespace apputil
