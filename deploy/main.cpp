// deploy: installs, updates, rolls back and reports one application on this machine from a
// package tarball made by make-package, for unattended use by a fleet controller. Options are
// parsed once; every command ends here, where its message is printed and its exit status picked.

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/listfile.h"
#include "apputil/path.h"
#include "apputil/text.h"
#include "deploy/console.h"
#include "deploy/inspect.h"
#include "deploy/options.h"
#include "deploy/outcome.h"
#include "deploy/passes.h"
#include "deploy/preview.h"
#include "deploy/state.h"
#include "deploy/store.h"
#include "deploy/tarball.h"
#include "deploy/verify.h"

namespace {

using deploy::Outcome;

void Print(int fd, const std::string& text) { (void)apputil::WriteAll(fd, text); }

// Standard input, output and error open, whatever the caller left: a descriptor deploy opens
// must never become one of them.
void HoldStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

// SIGINT, SIGTERM and SIGHUP arrive on a descriptor that every wait watches: a stopped deploy
// ends what it started and records that it stopped.
int SignalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// deploy --check: the run sealed in a throwaway root; its outcome comes back through the
// preview's channel, with what it changed there.
Outcome Check(const deploy::Options& o) {
  deploy::PreviewRequest req;
  auto exe = apputil::ReadLinkAt(AT_FDCWD, "/proc/self/exe");
  if (!exe.Ok()) return deploy::Failed("--check: cannot find this program (/proc/self/exe)");
  req.self = exe.value;
  if (geteuid() != 0) return deploy::Failed("must run as root");
  if (o.mode == deploy::Mode::kRollback || o.mode == deploy::Mode::kRemove) {
    if (!deploy::ValidApp(o.arg)) {
      return deploy::Failed("bad application name '" + apputil::Escaped(o.arg) + "'");
    }
    req.app = o.arg;
  } else {
    struct stat st;
    char* real = realpath(o.arg.c_str(), nullptr);
    if (!real || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
      free(real);
      return deploy::Failed(apputil::Escaped(o.arg) + ": no such file");
    }
    req.tarball = real;
    free(real);
  }
  req.args = o.passed;
  req.args.push_back("--sealed-run");
  req.store = apputil::PathClean(o.dir);
  req.diff = o.diff;
  deploy::PreviewResult p = deploy::Preview(req);
  if (!p.error.empty()) return deploy::Failed(p.error);
  Print(2, p.messages);
  Outcome r;
  if (!deploy::DecodeOutcome(p.output, r)) {
    r = deploy::Failed("--check: the sealed run ended (exit status " + std::to_string(p.status) +
                       ") without an outcome");
  }
  r.checked = true;
  r.changes = p.changes;
  r.log = std::nullopt;  // the sealed run's log went with its root
  if (o.diff) {
    r.diffs = p.diffs;
    r.made_diffs = p.made_diffs;
  }
  if (!o.json) Print(1, deploy::PreviewText(p, o.diff));
  r.shown = true;  // with the sealed run's messages
  return r;
}

Outcome Manifest(const deploy::Options& o) {
  const std::string version = o.version.empty() ? "0" : o.version;
  if (!deploy::ValidVersion(version)) {
    return deploy::Failed("--version " + version + ": only letters, digits and .+~:_- are allowed");
  }
  const std::string dir = apputil::PathClean(o.arg);
  const std::string app = apputil::PathBase(dir);
  if (!deploy::ValidApp(app))
    return deploy::Failed(o.arg + ": the directory's name is not an application name");
  std::vector<std::string> conffiles;
  if (!o.conffiles.empty()) {
    std::string list;
    if (!deploy::ReadFileAt(AT_FDCWD, o.conffiles, list))
      return deploy::Failed(o.conffiles + ": cannot be read");
    if (auto err = deploy::ConffilesFromList(list, conffiles)) {
      return deploy::Failed(o.conffiles + ": " + err->Text());
    }
  }
  apputil::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return deploy::Failed(dir + ": cannot be opened");
  std::string out;
  if (auto err = deploy::WriteManifest(fd.Get(), app, version, conffiles, out)) {
    if (err->path == "installer")
      return deploy::Failed(dir + "/installer: missing or not an ELF executable");
    err->path = apputil::PathJoin(dir, err->path);
    return deploy::Failed(err->Text());
  }
  Print(1, out);
  Outcome r = deploy::EndWith(deploy::Ending::kInstalled, "");
  r.warn = false;
  return r;
}

// deploy --unpack: the tarball into the current directory, read as an install reads it.
Outcome UnpackHere(const deploy::Options& o) {
  std::vector<std::string> names;
  apputil::UniqueFd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here.Valid()) return deploy::Failed("the current directory cannot be opened");
  if (auto err = deploy::Unpack(o.arg, here.Get(), names)) {
    return deploy::Failed(apputil::Escaped(o.arg) + ": " + apputil::Escaped(err->Text()));
  }
  Outcome r = deploy::EndWith(deploy::Ending::kInstalled, "");
  r.warn = false;
  return r;
}

// The outcome's final message, once, on the terminal (and the log).
void Say(deploy::Console& con, const Outcome& out) {
  if (out.reason.empty() || out.shown) return;
  if (out.warn) {
    con.Warn(out.reason);
  } else {
    con.Say(out.reason);
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardDescriptors();
  const int interrupt = SignalDescriptor();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const deploy::Parsed parsed = deploy::ParseOptions(args);
  const deploy::Options& o = parsed.options;
  bool json = o.json;
  for (const auto& a : args) json = json || a == "--json";
  deploy::Console con(json || o.sealed);

  Outcome out;
  std::optional<deploy::Run> run;
  if (!parsed.ok) {
    Print(2,
          (parsed.complaint.empty() ? "" : "deploy: " + parsed.complaint + "\n") + deploy::Usage());
    out = deploy::Failed(parsed.complaint.empty() ? "bad usage" : parsed.complaint);
    out.shown = true;
  } else if (o.mode == deploy::Mode::kHelp) {
    Print(1, deploy::Usage());
    return 0;
  } else if (o.dir.empty() || o.dir[0] != '/') {
    out = deploy::Failed("--dir " + apputil::Escaped(o.dir) + ": must be an absolute path");
  } else if (o.mode == deploy::Mode::kManifest) {
    out = Manifest(o);
  } else if (o.mode == deploy::Mode::kUnpack) {
    out = UnpackHere(o);
  } else if (o.mode == deploy::Mode::kStatus) {
    if (geteuid() != 0) {
      out = deploy::Failed("must run as root");
    } else {
      deploy::StatusOut s = deploy::ShowStatus(o.arg, o.json);
      if (s.complaint.empty()) {
        Print(1, s.text);
        return 0;
      }
      out = deploy::Failed(s.complaint);
    }
  } else if (o.mode == deploy::Mode::kVerify || o.mode == deploy::Mode::kFiles ||
             o.mode == deploy::Mode::kOwner) {
    const deploy::Answer a = o.mode == deploy::Mode::kVerify  ? deploy::VerifyApp(o)
                             : o.mode == deploy::Mode::kFiles ? deploy::FilesOf(o)
                                                              : deploy::OwnerOf(o);
    Print(2, a.warnings);
    Print(1, a.text);
    if (a.listing) return 0;
    out = a.outcome;
  } else if (o.mode != deploy::Mode::kInstall && o.mode != deploy::Mode::kRollback &&
             o.mode != deploy::Mode::kRemove) {
    // The administration commands' passes are not part of the run yet.
    out = deploy::Failed("this deploy cannot do that yet");
  } else if (o.check) {
    out = Check(o);
  } else {
    run.emplace(o, con, interrupt);
    out = o.mode == deploy::Mode::kRollback ? deploy::RollbackApp(*run)
          : o.mode == deploy::Mode::kRemove ? deploy::RemoveApp(*run)
                                            : deploy::InstallPackage(*run, o.arg);
  }
  Say(con, out);
  if (run) deploy::Finish(*run, out);
  if (o.sealed) {
    Print(1, deploy::EncodeOutcome(out));
  } else if (json) {
    Print(1, deploy::ToJson(out));
  }
  return out.Status();
}
