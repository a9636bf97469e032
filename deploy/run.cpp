#include "deploy/run.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // A script's lines: what it wrote to standard error (among the installer's lines, before its
  // "[OK] exec SCRIPT"), then its standard output (after " Output:").
  std::string loose, script;
  bool in_output = false;
  for (const std::string& line : apputil::SplitList(out)) {
    const bool own = line.starts_with("[") || line.starts_with("{") || FatalLine(line) ||
                     line == "install complete!!!";
    if (line.starts_with("[OK] exec ")) {
      script = loose;
      loose.clear();
      in_output = false;
    } else if (line == " Output:") {
      in_output = true;
    } else if (line.starts_with("[Error] exec ")) {
      r.script_tails[line] = LastLines(script, kTailLines);
      script.clear();
      in_output = false;
    } else if (own) {
      loose.clear();
      script.clear();
      in_output = false;
    } else {
      (in_output ? script : loose) += line + "\n";
    }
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

std::string LastLines(const std::string& text, size_t n) {
  std::vector<std::string> lines = apputil::SplitList(text);
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + lines[i];
  return out;
}

Step RunStep(const std::vector<std::string>& argv, int log, Clock::time_point deadline,
             int interrupt, bool keep_rest) {
  Step s;
  struct stat st;
  const off_t start = fstat(log, &st) == 0 ? st.st_size : 0;
  apputil::Spawn spec;
  spec.argv = argv;
  spec.out = log;
  Child child;
  if (auto err = Child::Start(spec, child)) {
    s.status = 127;
    s.error = err->reason;
    return s;
  }
  const auto ended = child.Wait(deadline, interrupt);
  if (ended != Child::Ended::kYes) {
    s.timed_out = ended == Child::Ended::kDeadline;
    s.interrupted = ended == Child::Ended::kInterrupted;
    child.EndGroup(kGrace);
  } else if (!keep_rest) {
    child.KillRest();
  }
  s.status = child.Reap();
  s.tail = LastLines(ReadFrom(log, start), kTailLines);
  return s;
}

Health CheckHealth(const std::vector<std::string>& argv, int log, unsigned timeout,
                   unsigned interval, int interrupt) {
  Health h;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    const Step s = RunStep(argv, log, deadline, interrupt, false);
    if (s.interrupted) {
      h.ok = false;
      h.interrupted = true;
      h.why = "the health check was stopped by a signal";
      return h;
    }
    if (!s.error.empty()) {
      h.ok = false;
      h.why = "the health check cannot be started: " + s.error;
      return h;
    }
    if (!s.timed_out && s.status == 0) return {};
    h.ok = false;
    h.why = s.timed_out ? "the health check did not end within " + std::to_string(timeout) + " s"
                        : "the health check failed (exit status " + std::to_string(s.status) + ")";
    if (!s.tail.empty()) h.why += ":\n" + s.tail;
    // Tried again after the interval, while the time allows.
    const auto next = Clock::now() + std::chrono::seconds(interval);
    if (s.timed_out || next >= deadline) return h;
    struct pollfd p = {interrupt, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (interrupt >= 0 && poll(&p, 1, static_cast<int>(std::max<int64_t>(ms.count(), 0))) > 0) {
      h.interrupted = true;
      h.why = "the health check was stopped by a signal";
      return h;
    }
    if (interrupt < 0) {
      // No descriptor to wait on: the interval passes in poll without one.
      (void)poll(nullptr, 0, static_cast<int>(std::max<int64_t>(ms.count(), 0)));
    }
  }
}

}  // namespace deploy
