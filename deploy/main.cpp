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
#include "deploy/console.h"
#include "deploy/flow.h"
#include "deploy/options.h"
#include "deploy/preview.h"
#include "deploy/result.h"
#include "deploy/state.h"
#include "deploy/store.h"
#include "deploy/tarball.h"
#include "deploy/verify.h"

namespace {

using deploy::Result;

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

Result Failed(std::string message) {
  Result r;
  r.message = std::move(message);
  return r;
}

// The JSON string that starts at `at` (its opening quote), as deploy writes them; `at` ends past
// its closing quote.
std::string JsonText(const std::string& json, size_t& at) {
  std::string out;
  for (++at; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] == '\\' && at + 1 < json.size()) {
      const char c = json[++at];
      if (c == 'u' && at + 4 < json.size()) {
        out += static_cast<char>(std::stoi(json.substr(at + 1, 4), nullptr, 16));
        at += 4;
      } else {
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      }
    } else {
      out += json[at];
    }
  }
  ++at;
  return out;
}

// A string field of the flat JSON object the sealed run printed ("" when absent or null).
std::string JsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return JsonText(json, at);
}

// A field of it that is a list of strings.
std::vector<std::string> JsonList(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  size_t at = json.find("\"" + key + "\": [");
  if (at == std::string::npos) return out;
  for (at += key.size() + 5; at < json.size() && json[at] != ']';) {
    if (json[at] == '"') {
      out.push_back(JsonText(json, at));
    } else {
      ++at;
    }
  }
  return out;
}

// The strings of a flat JSON array of strings, as the sealed run printed it.
std::vector<std::string> JsonStrings(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  const std::string k = "\"" + key + "\": [";
  size_t at = json.find(k);
  if (at == std::string::npos) return out;
  at += k.size();
  const size_t end = json.find(']', at);
  while (at < end) {
    const size_t q = json.find('"', at);
    if (q == std::string::npos || q > end) break;
    const std::string one = JsonField("\"x\": " + json.substr(q), "x");
    out.push_back(one);
    // Past the closing quote: every quote inside was escaped.
    at = q + 1;
    while (at < json.size() && json[at] != '"') at += json[at] == '\\' ? 2 : 1;
    ++at;
  }
  return out;
}

Result Check(const deploy::Options& o) {
  deploy::PreviewRequest req;
  auto exe = apputil::ReadLinkAt(AT_FDCWD, "/proc/self/exe");
  if (!exe.Ok()) return Failed("--check: cannot find this program (/proc/self/exe)");
  req.self = exe.value;
  if (geteuid() != 0) return Failed("must run as root");
  struct stat st;
  char* real = realpath(o.arg.c_str(), nullptr);
  if (!real || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
    free(real);
    return Failed(o.arg + ": no such file");
  }
  req.tarball = real;
  free(real);
  req.args = o.passed;
  req.args.push_back("--json");
  req.store = apputil::PathClean(o.dir);
  req.diff = o.diff;
  deploy::PreviewResult p = deploy::Preview(req);
  if (!p.error.empty()) return Failed(p.error);
  Print(2, p.messages);
  Result r;
  r.checked = true;
  r.exit_status = p.status == 3 ? 3 : 0;
  r.result = JsonField(p.output, "result");
  if (r.result.empty()) r.result = "failed";
  for (const char* key : {"app", "version", "previous_version", "log"}) {
    const std::string v = JsonField(p.output, key);
    if (v.empty()) continue;
    std::optional<std::string>& f = std::string(key) == "app"       ? r.app
                                    : std::string(key) == "version" ? r.version
                                    : std::string(key) == "log"     ? r.log
                                                                    : r.previous_version;
    f = v;
  }
  r.rolled_back = p.output.find("\"rolled_back\": true") != std::string::npos;
  r.errors = JsonList(p.output, "errors");
  r.message = JsonField(p.output, "reason");
  r.conffiles_kept = JsonStrings(p.output, "conffiles_kept");
  r.changes = p.changes;
  if (o.diff) r.diffs = p.diffs;
  if (!o.json) {
    std::string lines;
    for (const auto& c : p.changes) {
      // A name with a line break must not make a line of its own.
      lines += std::string(1, c.mark) + " " + apputil::Shown(c.path) +
               (c.link.empty() ? "" : " -> " + apputil::Shown(c.link)) + "\n";
    }
    Print(1, lines + (o.diff ? p.diffs : ""));
  }
  r.shown = true;  // with the sealed run's messages
  return r;
}

Result Manifest(const deploy::Options& o) {
  const std::string version = o.version.empty() ? "0" : o.version;
  if (!deploy::ValidVersion(version)) {
    return Failed("--version " + version + ": only letters, digits and .+~:_- are allowed");
  }
  const std::string dir = apputil::PathClean(o.arg);
  const std::string app = apputil::PathBase(dir);
  if (!deploy::ValidApp(app))
    return Failed(o.arg + ": the directory's name is not an application name");
  std::vector<std::string> conffiles;
  if (!o.conffiles.empty()) {
    std::string list;
    if (!deploy::ReadFileAt(AT_FDCWD, o.conffiles, list))
      return Failed(o.conffiles + ": cannot be read");
    if (auto err = deploy::ConffilesFromList(list, conffiles)) {
      return Failed(o.conffiles + ": " + err->Text());
    }
  }
  apputil::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return Failed(dir + ": cannot be opened");
  std::string out;
  if (auto err = deploy::WriteManifest(fd.Get(), app, version, conffiles, out)) {
    if (err->path == "installer")
      return Failed(dir + "/installer: missing or not an ELF executable");
    err->path = apputil::PathJoin(dir, err->path);
    return Failed(err->Text());
  }
  Print(1, out);
  Result r;
  r.result = "installed";
  r.exit_status = 0;
  return r;
}

// deploy --unpack: the tarball into the current directory, read as an install reads it.
Result UnpackHere(const deploy::Options& o) {
  std::vector<std::string> names;
  apputil::UniqueFd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here.Valid()) return Failed("the current directory cannot be opened");
  if (auto err = deploy::Unpack(o.arg, here.Get(), names))
    return Failed(o.arg + ": " + err->Text());
  Result r;
  r.result = "installed";
  r.exit_status = 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardDescriptors();
  const int interrupt = SignalDescriptor();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  deploy::Parsed parsed = deploy::ParseOptions(args);
  const deploy::Options& o = parsed.options;
  bool json = false;
  for (const auto& a : args) json = json || a == "--json";
  deploy::Console con(json);

  Result result;
  bool usage = false;
  if (!parsed.ok) {
    result = Failed(parsed.complaint.empty() ? "bad usage" : parsed.complaint);
    usage = true;
  } else if (o.mode == deploy::Mode::kHelp) {
    Print(1, deploy::Usage());
    return 0;
  } else if (o.dir.empty() || o.dir[0] != '/') {
    result = Failed("--dir " + o.dir + ": must be an absolute path");
  } else if (o.mode == deploy::Mode::kManifest) {
    result = Manifest(o);
  } else if (o.mode == deploy::Mode::kUnpack) {
    result = UnpackHere(o);
  } else if (o.mode == deploy::Mode::kStatus) {
    if (geteuid() != 0) {
      result = Failed("must run as root");
    } else {
      deploy::StatusOut s = deploy::ShowStatus(o.arg, o.json);
      if (s.complaint.empty()) {
        Print(1, s.text);
        return 0;
      }
      result = Failed(s.complaint);
    }
  } else if (o.check) {
    result = Check(o);
  } else {
    deploy::Flow flow(o, con, interrupt);
    result = o.mode == deploy::Mode::kRollback ? flow.Rollback() : flow.Install();
    if (!result.message.empty()) {
      if (result.to_stderr) {
        con.Warn(result.message);
      } else {
        con.Say(result.message);
      }
    }
    flow.Finish(result);
    if (json) Print(1, deploy::ToJson(result));
    return result.exit_status;
  }

  if (usage) {
    if (parsed.complaint.empty()) {
      Print(2, deploy::Usage());
    } else {
      Print(2, "deploy: " + parsed.complaint + "\n" + deploy::Usage());
    }
  } else if (!result.message.empty() && !result.shown) {
    if (result.to_stderr) {
      con.Warn(result.message);
    } else {
      con.Say(result.message);
    }
  }
  if (json) Print(1, deploy::ToJson(result));
  return result.exit_status;
}
