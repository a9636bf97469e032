/*
 * Starts a program in a session of its own and follows it until its status is collected. Start
 * forks, Exec prepares the child, and a close-on-exec pipe tells the parent whether the exec
 * worked. Wait polls without collecting the leader, EndGroup and KillRest signal the group, and
 * Reap collects the status once and keeps it. Signals go out only before Reap, while the leader's
 * process id, which is also the group id, cannot be reused.
 */
#include "apputil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace apputil {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void Exec(const Spawn& spec, char* const* argv, int report) {
  // Ignored signals and the signal mask survive an exec, so both are reset here; the mask is
  // cleared last, so that a pending signal meets the default action and not an inherited handler.
  sigset_t none;
  sigemptyset(&none);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  umask(spec.umask);
  int fail = 0;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int in = spec.in >= 0 ? spec.in : null;
  const int out = spec.out >= 0 ? spec.out : null;
  const int err = spec.err >= 0 ? spec.err : out;
  // Moved above the standard three first, so that none is overwritten before it is copied.
  int fds[3] = {fcntl(in, F_DUPFD_CLOEXEC, 10), fcntl(out, F_DUPFD_CLOEXEC, 10),
                fcntl(err, F_DUPFD_CLOEXEC, 10)};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0 || dup2(fds[i], i) < 0) fail = errno ? errno : EBADF;
  }
  if (!fail && chdir(spec.dir.c_str()) != 0) fail = errno;
  if (!fail) {
    // Every other descriptor goes, whatever its number; the report pipe closes on exec.
    if (report > 3) (void)syscall(SYS_close_range, 3, report - 1, 0);
    // With report at 7, the two ranges are 3 to 6 and 8 upward.
    if (syscall(SYS_close_range, report + 1, UINT_MAX, 0) != 0) {
      for (int fd = report + 1; fd < 65536; ++fd) (void)close(fd);
    }
    execv(argv[0], argv);
    fail = errno;
  }
  (void)!write(report, &fail, sizeof fail);
  _exit(127);
}

}  // namespace

Status Child::Start(const Spawn& spec, Child& out) {
  if (spec.argv.empty()) return Error{"start", "", "no program named"};
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Error::Sys("start", spec.argv[0], errno);
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  const pid_t pid = fork();
  if (pid < 0) return Error::Sys("start", spec.argv[0], errno);
  if (pid == 0) Exec(spec, argv.data(), wr.Get());
  // Only the child may hold the write end now: a successful exec closes it and the read below
  // returns 0, while with this copy open that read would block forever.
  wr.Close();
  Child c;
  c.pid_ = pid;
  c.pidfd_ = UniqueFd(PidfdOpen(pid));
  int fail = 0;
  ssize_t n;
  do {
    n = read(rd.Get(), &fail, sizeof fail);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof fail)) {
    c.Reap();
    return Error::Sys("start", spec.argv[0], fail);
  }
  if (!c.pidfd_.Valid()) {
    const int err = errno;
    c.EndGroup(std::chrono::milliseconds(0));
    return Error::Sys("pidfd_open", spec.argv[0], err);
  }
  out = std::move(c);
  return std::nullopt;
}

Child::Ended Child::Wait(std::optional<Clock::time_point> deadline, int interrupt) {
  if (!Running()) return Ended::kYes;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The time left is cut to whole milliseconds, so 0.4 ms counts as passed.
      if (left <= 0) return Ended::kDeadline;
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    struct pollfd p[2] = {{pidfd_.Get(), POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int n = poll(p, interrupt >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ended::kYes;  // cannot wait: let Reap wait
    // The leader is looked at first: when it has ended and interrupt is readable too, the answer
    // is kYes.
    if (p[0].revents) return Ended::kYes;
    if (interrupt >= 0 && p[1].revents) return Ended::kInterrupted;
  }
}

void Child::KillRest() {
  if (Running()) (void)kill(-pid_, SIGKILL);
}

void Child::EndGroup(std::chrono::milliseconds grace) {
  if (!Running()) return;
  (void)kill(-pid_, SIGTERM);
  // The result is ignored because SIGKILL must follow either way: the leader may have ended while
  // other members ignored SIGTERM.
  if (grace.count() > 0) Wait(Clock::now() + grace);
  (void)kill(-pid_, SIGKILL);
  Reap();
}

int Child::Reap() {
  if (reaped_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r < 0) return status_ = -1;
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return status_;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      reaped_(o.reaped_),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // A child still held here is ended first; its group would otherwise run on with no owner.
    if (Running()) EndGroup(std::chrono::milliseconds(0));
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    reaped_ = o.reaped_;
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() {
  if (Running()) EndGroup(std::chrono::milliseconds(0));
}

}  // namespace apputil
