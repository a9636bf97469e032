/*
 * Starts child processes, waits for them within a deadline and turns their output into statuses,
 * last lines and messages. Output normally travels from a pipe through Pump and Drain into
 * OutputLines, which copies it to the log and hands whole lines to a callback. RunInstaller's
 * callback interprets those lines; RunStep's only keeps a Tail, and CheckHealth repeats RunStep
 * under one shared deadline. A child cut short has its group ended before it is reaped, and
 * OutputLines::End must run before the results are read, since it may deliver one more line.
 */
#include "deploy/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "apputil/fd.h"

namespace deploy {

namespace {

using apputil::Child;
using apputil::Clock;
using apputil::UniqueFd;

constexpr auto kGrace = std::chrono::seconds(2);

// The installer's fatal line: "YYYY/MM/DD hh:mm:ss " and its error.
bool FatalLine(std::string_view line) {
  // Each 'd' stands for a digit, the other characters for themselves. sizeof counts the
  // terminator, so 20 characters are compared and whatever follows them is ignored.
  static constexpr char kForm[] = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < sizeof kForm - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
    const char c = line[i];
    if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) return false;
  }
  return true;
}

// Reads what `fd` (non-blocking) holds now into `lines`: false at its end.
bool Drain(int fd, OutputLines& lines) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty but still has a writer; a read of 0 or another error counts
    // as the end.
    return n < 0 && errno == EAGAIN;
  }
}

// Reads the pipe `rd` into `lines` until the child's leader ends, `deadline` passes or
// `interrupt` becomes readable; what the pipe holds when the leader ends is read too.
Child::Ended Pump(Child& child, int rd, Clock::time_point deadline, int interrupt,
                  OutputLines& lines) {
  (void)fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
  bool open = true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // What is left is cut to whole milliseconds, so less than one counts as passed.
    if (left <= 0) return Child::Ended::kDeadline;
    // poll skips negative descriptors. Once the pipe has ended it is passed as -1, or its hang-up
    // would wake every poll at once and the loop would spin; an interrupt of -1 is skipped
    // likewise.
    struct pollfd p[3] = {
        {open ? rd : -1, POLLIN, 0}, {child.Handle(), POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int n = poll(p, 3, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return child.Wait(deadline, interrupt);
    if (open && p[0].revents) open = Drain(rd, lines);
    // Tested before the interrupt, so a child that ended in the same wakeup is reported as ended,
    // not as interrupted.
    if (p[1].revents) {
      if (open) Drain(rd, lines);
      return Child::Ended::kYes;
    }
    if (interrupt >= 0 && p[2].revents) return Child::Ended::kInterrupted;
  }
}

// A pipe for a child's output: the read end here, the write end for the child.
apputil::Status OutputPipe(UniqueFd& rd, UniqueFd& wr) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return apputil::Error::Sys("make", "a pipe", errno);
  rd = UniqueFd(p[0]);
  wr = UniqueFd(p[1]);
  return std::nullopt;
}

// The last lines the log holds past `from`, reading at most the bytes they can fill.
std::string LogTail(int log, off_t from) {
  struct stat st;
  if (fstat(log, &st) != 0 || st.st_size <= from) return "";
  // Room for 21 lines of 4096 bytes and their line feeds, 86037 bytes: one line more than is kept,
  // since the first may be lost to the cut. With `from` 1000 and a size of 200000 reading begins
  // at 113963 and the first partial line is dropped; with a size of 5000 it begins at 1000 and
  // nothing is.
  constexpr off_t kMost = static_cast<off_t>((kTailLines + 1) * (kLineCut + 1));
  const off_t at = std::max(from, st.st_size - kMost);
  std::string text(static_cast<size_t>(st.st_size - at), '\0');
  // pread takes its own position and leaves the descriptor's offset alone.
  const ssize_t n = pread(log, text.data(), text.size(), at);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  Tail tail;
  OutputLines lines(-1, [&](std::string_view line) { tail.Add(line); });
  // A line cut by where the read began is not one of the program's lines.
  const size_t nl = text.find('\n');
  lines.Feed(at > from && nl != std::string::npos ? std::string_view(text).substr(nl + 1)
                                                  : std::string_view(text));
  lines.End();
  return tail.Text();
}

}  // namespace

void Tail::Add(std::string_view line) {
  lines_.emplace_back(line.substr(0, kLineCut));
  if (lines_.size() > kTailLines) lines_.pop_front();
}

std::string Tail::Text() const {
  std::string out;
  for (const std::string& line : lines_) {
    // OutputLines passes on no empty line, so a non-empty `out` means that a line came before.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

void OutputLines::Feed(std::string_view chunk) {
  // The log gets the raw bytes, uncut and with empty lines. After the first failure copying stops
  // for good, but splitting goes on.
  if (log_ >= 0 && log_error.empty()) {
    if (auto e = apputil::WriteAll(log_, chunk)) log_error = e.At("write", "").reason;
  }
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (!cutting_) {
      // Appends only what still fits: with 4090 bytes held, a piece of 10 adds 6. The inner min
      // keeps the unsigned subtraction from wrapping.
      partial_.append(piece.substr(0, kLineCut - std::min(kLineCut, partial_.size())));
    }
    if (nl == std::string_view::npos) {
      // A full line without its line feed yet: further pieces are skipped until Emit clears the
      // flag, so memory stays bounded.
      cutting_ = partial_.size() >= kLineCut;
      return;
    }
    Emit();
    chunk.remove_prefix(nl + 1);
  }
}

// The carriage return is looked for here, not in Feed, because it can arrive in an earlier chunk
// than its line feed. With nothing held, this does nothing but reset.
void OutputLines::Emit() {
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (!partial_.empty()) each_(partial_);
  partial_.clear();
  cutting_ = false;
}

void OutputLines::End() { Emit(); }

// Runs the installer and learns from its lines what it did. A failure to make the pipe or start
// the child returns early with status 127 and the reason in both `error` and `fatal`.
InstallerRun RunInstaller(const RunRequest& req) {
  InstallerRun r;
  UniqueFd rd, wr;
  if (auto err = OutputPipe(rd, wr)) {
    r.status = 127;
    r.error = err->Text();
    r.fatal = r.error;
    return r;
  }
  apputil::Spawn spec;
  spec.argv = {req.installer};
  spec.out = wr.Get();
  Child child;
  if (auto err = Child::Start(spec, child)) {
    r.status = 127;
    r.error = err->Text();
    r.fatal = r.error;
    return r;
  }
  // The read end reports its end only when no write end is open, so this process must give up its
  // own.
  wr.Close();
  r.pid = child.Pid();
  Child bar;
  if (!req.progress.empty()) {
    apputil::Spawn b;
    b.argv = {"/bin/sh", req.progress, "--pid", std::to_string(child.Pid()), req.app};
    b.out = 1;
    (void)Child::Start(b, bar);
  }
  // Its lines as they come. A script's lines: what it wrote to standard error (among the
  // installer's lines, before its "[OK] exec SCRIPT"), then its standard output (after
  // " Output:").
  std::string last, last_fatal;
  Tail loose, script;
  bool in_output = false;
  OutputLines lines(req.log, [&](std::string_view line) {
    const bool own = line.starts_with("[") || line.starts_with("{") || FatalLine(line) ||
                     line == "install complete!!!";
    // Has to come before the test of `own`, which also matches "[". The lines gathered so far turn
    // out to be this script's standard error: "warn", "[OK] exec a", " Output:", "hi", "[Error]
    // exec a: x" stores "warn\nhi" under the last line.
    if (line.starts_with("[OK] exec ")) {
      script = loose;
      loose.Clear();
      in_output = false;
    } else if (line == " Output:") {
      in_output = true;
    } else if (line.starts_with("[Error] exec ")) {
      r.script_tails[std::string(line)] = script.Text();
      script.Clear();
      in_output = false;
    } else if (own) {
      loose.Clear();
      script.Clear();
      in_output = false;
    } else {
      (in_output ? script : loose).Add(line);
    }
    if (line == "install complete!!!") r.complete = true;
    if (line.starts_with("{\"now\":")) {
      r.changed = true;  // its status document
    } else {
      last = line;
    }
    if (line.starts_with("[Error]") || line.starts_with("[Failed]")) {
      r.problems.emplace_back(line);
    }
    if (FatalLine(line)) last_fatal = line;
  });
  const auto ended =
      Pump(child, rd.Get(), Clock::now() + std::chrono::seconds(req.timeout), req.interrupt, lines);
  if (ended == Child::Ended::kYes) {
    r.status = child.Reap();
  } else {
    r.timed_out = ended == Child::Ended::kDeadline;
    r.interrupted = ended == Child::Ended::kInterrupted;
    child.EndGroup(kGrace);
    r.status = child.Reap();
    // Reads what was written while the group was being ended. Pump made the pipe non-blocking, so
    // this cannot hang.
    Drain(rd.Get(), lines);
  }
  lines.End();
  r.log_error = lines.log_error;
  if (bar.Running()) {
    // The bar ends once it sees the run's end; it gets a moment for its last line.
    if (bar.Wait(Clock::now() + std::chrono::seconds(5), req.interrupt) != Child::Ended::kYes) {
      bar.EndGroup(std::chrono::milliseconds(0));
    }
    bar.Reap();
  }
  // The closing line alone is not enough: the exit status and the way the run ended must agree
  // with it.
  r.complete = r.complete && r.status == 0 && !r.timed_out && !r.interrupted;
  r.fatal = last_fatal;
  // Without a fatal line, status 137 gives "killed by signal 9"; failing that, the last line other
  // than a status document is used. A successful run gets its last line here too, so `fatal` does
  // not by itself mean failure.
  if (r.fatal.empty() && r.status > 128)
    r.fatal = "killed by signal " + std::to_string(r.status - 128);
  if (r.fatal.empty()) r.fatal = last;
  return r;
}

Step RunStep(const std::vector<std::string>& argv, int log, Clock::time_point deadline,
             int interrupt, bool keep_rest) {
  Step s;
  struct stat st;
  // Taken before the start, so that the tail read back later holds nothing from earlier steps.
  const off_t start = fstat(log, &st) == 0 ? st.st_size : 0;
  UniqueFd rd, wr;
  if (!keep_rest) {
    if (auto err = OutputPipe(rd, wr)) {
      s.status = 127;
      s.error = err->reason;
      return s;
    }
  }
  apputil::Spawn spec;
  spec.argv = argv;
  spec.out = keep_rest ? log : wr.Get();
  Child child;
  if (auto err = Child::Start(spec, child)) {
    s.status = 127;
    s.error = err->reason;
    return s;
  }
  wr.Close();
  s.pid = child.Pid();
  Tail tail;
  OutputLines lines(log, [&](std::string_view line) { tail.Add(line); });
  const auto ended = keep_rest ? child.Wait(deadline, interrupt)
                               : Pump(child, rd.Get(), deadline, interrupt, lines);
  // A step that overruns or is interrupted loses its whole group, even with `keep_rest`; only one
  // that ended in time may leave processes behind.
  if (ended != Child::Ended::kYes) {
    s.timed_out = ended == Child::Ended::kDeadline;
    s.interrupted = ended == Child::Ended::kInterrupted;
    child.EndGroup(kGrace);
  } else if (!keep_rest) {
    // Done before Reap: until the leader is reaped, its process id cannot pass to another process.
    child.KillRest();
  }
  s.status = child.Reap();
  if (keep_rest) {
    s.tail = LogTail(log, start);
  } else {
    Drain(rd.Get(), lines);
    lines.End();
    s.tail = tail.Text();
    s.log_error = lines.log_error;
  }
  return s;
}

Health CheckHealth(const std::vector<std::string>& argv, int log, unsigned timeout,
                   unsigned interval, int interrupt) {
  Health h;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    const Step s = RunStep(argv, log, deadline, interrupt, false);
    if (h.log_error.empty()) h.log_error = s.log_error;
    if (s.interrupted) {
      h.ok = false;
      h.interrupted = true;
      h.why = "the health check was stopped by a signal";
      return h;
    }
    // Not tried again, unlike a check that ran and exited with 127 itself, which has no `error`.
    if (!s.error.empty()) {
      h.ok = false;
      h.why = "the health check cannot be started: " + s.error;
      return h;
    }
    if (!s.timed_out && s.status == 0) {
      h.ok = true;
      h.why.clear();
      return h;
    }
    h.ok = false;
    h.why = s.timed_out ? "the health check did not end within " + std::to_string(timeout) + " s"
                        : "the health check failed (exit status " + std::to_string(s.status) + ")";
    if (!s.tail.empty()) h.why += ":\n" + s.tail;
    // Tried again after the interval, while the time allows.
    const auto next = Clock::now() + std::chrono::seconds(interval);
    // With a timeout of 30, an interval of 10 and a check that takes 1 s, runs start at 0, 11 and
    // 22; after the third the next would be due at 33, so its failure is the answer.
    if (s.timed_out || next >= deadline) return h;
    struct pollfd p = {interrupt, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // Clamped at 0 because a negative timeout would make poll wait without end.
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
