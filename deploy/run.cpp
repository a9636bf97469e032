#include "deploy/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/listfile.h"

namespace deploy {

namespace {

using apputil::Child;
using apputil::Clock;

constexpr auto kGrace = std::chrono::seconds(2);

std::string ReadFrom(int fd, off_t from) {
  std::string out;
  char buf[65536];
  for (off_t at = from;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// The installer's fatal line: "YYYY/MM/DD hh:mm:ss " and its error.
bool FatalLine(const std::string& line) {
  static constexpr char kForm[] = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < sizeof kForm - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
    const char c = line[i];
    if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) return false;
  }
  return true;
}

}  // namespace

InstallerRun RunInstaller(const RunRequest& req) {
  InstallerRun r;
  struct stat st;
  const off_t start = fstat(req.log, &st) == 0 ? st.st_size : 0;
  apputil::Spawn spec;
  spec.argv = {req.installer};
  spec.out = req.log;
  Child child;
  if (auto err = Child::Start(spec, child)) {
    r.status = 127;
    r.error = err->Text();
    r.fatal = r.error;
    return r;
  }
  Child bar;
  if (!req.progress.empty()) {
    apputil::Spawn b;
    b.argv = {"/bin/sh", req.progress, "--pid", std::to_string(child.Pid()), req.app};
    b.out = 1;
    (void)Child::Start(b, bar);
  }
  const auto ended = child.Wait(Clock::now() + std::chrono::seconds(req.timeout), req.interrupt);
  if (ended == Child::Ended::kYes) {
    r.status = child.Reap();
  } else {
    r.timed_out = ended == Child::Ended::kDeadline;
    r.interrupted = ended == Child::Ended::kInterrupted;
    child.EndGroup(kGrace);
    r.status = child.Reap();
  }
  if (bar.Running()) {
    // The bar ends once it sees the run's end; it gets a moment for its last line.
    if (bar.Wait(Clock::now() + std::chrono::seconds(5), req.interrupt) != Child::Ended::kYes) {
      bar.EndGroup(std::chrono::milliseconds(0));
    }
    bar.Reap();
  }
  const std::string out = ReadFrom(req.log, start);
  std::string last, last_fatal;
  for (const std::string& line : apputil::SplitList(out)) {
    if (line == "install complete!!!") r.complete = true;
    if (line.starts_with("{\"now\":")) {
      r.changed = true;
    } else {
      last = line;
    }
    if (line.starts_with("[Error]") || line.starts_with("[Failed]")) r.problems.push_back(line);
    if (FatalLine(line)) last_fatal = line;
  }
  r.complete = r.complete && r.status == 0 && !r.timed_out && !r.interrupted;
  r.fatal = last_fatal;
  if (r.fatal.empty() && r.status > 128)
    r.fatal = "killed by signal " + std::to_string(r.status - 128);
  if (r.fatal.empty()) r.fatal = last;
  return r;
}

Health CheckHealth(const std::vector<std::string>& argv, int log, unsigned timeout, int interrupt) {
  Health h;
  apputil::Spawn spec;
  spec.argv = argv;
  spec.out = log;
  Child child;
  if (auto err = Child::Start(spec, child)) {
    h.ok = false;
    h.why = "the health check cannot be started: " + err->reason;
    return h;
  }
  const auto ended = child.Wait(Clock::now() + std::chrono::seconds(timeout), interrupt);
  if (ended != Child::Ended::kYes) {
    child.EndGroup(kGrace);
    h.ok = false;
    h.interrupted = ended == Child::Ended::kInterrupted;
    h.why = "the health check did not end within " + std::to_string(timeout) + " s";
    return h;
  }
  // What the check left running in its group goes with it.
  child.KillRest();
  const int status = child.Reap();
  if (status != 0) {
    h.ok = false;
    h.why = "the health check failed (exit status " + std::to_string(status) + ")";
  }
  return h;
}

}  // namespace deploy
