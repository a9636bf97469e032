#include "apputil/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "apputil/fd.h"

namespace apputil {

namespace {

constexpr int kPollMs = 50;
constexpr auto kQuietAfterExit = std::chrono::seconds(1);
// A background process that keeps writing never goes quiet: after the exit it is read at most
// this long.
constexpr auto kReadAfterExit = std::chrono::seconds(3);

// Runs argv[0] with `search` deciding whether PATH is searched.
Captured Spawn(const std::vector<std::string>& argv, bool search) {
  if (argv.empty()) return {};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  UniqueFd rd(p[0]), wr(p[1]);
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));

  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    signal(SIGPIPE, SIG_DFL);
    int n = null.Valid() ? null.Get() : -1;
    if (n >= 0) {
      dup2(n, 0);
      dup2(n, 2);
    } else {
      close(0);
      close(2);
    }
    dup2(wr.Get(), 1);
    if (search) {
      execvp(args[0], args.data());
    } else {
      execv(args[0], args.data());
    }
    _exit(127);
  }
  wr.Close();

  std::string out;
  char buf[65536];
  int status = 0;
  bool exited = false;
  auto last_byte = std::chrono::steady_clock::now();
  auto exit_time = last_byte;
  for (;;) {
    // Looked at before every read: output that never pauses must not hide the exit.
    if (!exited) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        last_byte = exit_time = std::chrono::steady_clock::now();
      }
    } else if (std::chrono::steady_clock::now() - last_byte >= kQuietAfterExit ||
               std::chrono::steady_clock::now() - exit_time >= kReadAfterExit) {
      break;  // something the program left behind holds the output open
    }
    struct pollfd pfd {
      rd.Get(), POLLIN, 0
    };
    int r = poll(&pfd, 1, kPollMs);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = read(rd.Get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // end of file
      out.append(buf, static_cast<size_t>(n));
      last_byte = std::chrono::steady_clock::now();
    }
  }
  if (!exited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : -1;
  return {std::move(out), code};
}

}  // namespace

Captured Capture(const std::vector<std::string>& argv) { return Spawn(argv, true); }

std::string Mexecv(const std::vector<std::string>& argv) { return Spawn(argv, true).out; }

std::string Mexec(const std::string& cmd) { return Spawn({"/bin/sh", "-c", cmd}, false).out; }

std::string Mpidof(const std::string& name) {
  if (name.empty()) return "";
  return Mexec("pidof " + name);
}

}  // namespace apputil
