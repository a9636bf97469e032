/*
 * Turns deploy's argument list into one Parsed value that holds either filled-in options or a
 * complaint. ParseOptions works in two stages. A left-to-right loop sets the fields and returns at
 * the first bad word, then checks that need the whole line, such as which options go with which
 * mode, run after the loop. That is why "--purge --remove app" is as good as "--remove --purge
 * app". Along the way it builds `passed`, the words from which the sealed run of --check gets its
 * own command line.
 */
#include "deploy/options.h"

#include <cstdlib>
#include <utility>

#include "apputil/text.h"
#include "deploy/verify.h"

namespace deploy {

namespace {

// Reads a string made only of decimal digits. The nine-character limit keeps the largest value,
// 999999999, within a 32-bit unsigned, so strtoul's result survives the cast. Signs, spaces and
// fractions fail on the digit test, and `out` is left alone on failure. "0" and "005" are
// accepted.
bool Whole(const std::string& s, unsigned& out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  out = static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

Parsed Bad(std::string complaint) {
  Parsed p;
  p.ok = false;
  p.complaint = std::move(complaint);
  return p;
}

// The mode an option chooses, or null.
const Mode* ModeOf(const std::string& option) {
  // The table is static because callers get a pointer into it. kInstall has no entry, being the
  // default when no mode option is given, and ParseOptions handles --help itself because that ends
  // parsing.
  static const std::pair<const char*, Mode> kModes[] = {
      {"--rollback", Mode::kRollback}, {"--manifest", Mode::kManifest}, {"--status", Mode::kStatus},
      {"--remove", Mode::kRemove},     {"--verify", Mode::kVerify},     {"--files", Mode::kFiles},
      {"--owner", Mode::kOwner},       {"--unpack", Mode::kUnpack},
  };
  // The binding has to be a reference: with a copy, &mode would point at a loop variable that is
  // gone after the return.
  for (const auto& [name, mode] : kModes) {
    if (option == name) return &mode;
  }
  return nullptr;
}

// What is wrong with the options of --remove, --verify, --files and --owner, or "".
std::string AdminComplaint(const Options& o) {
  // This and the next check come before the owner branch, since that branch returns and would
  // otherwise let "--owner --purge /x" through.
  if (o.purge && o.mode != Mode::kRemove) return "--purge goes with --remove";
  if (o.force_overwrite && o.mode != Mode::kInstall) return "--force-overwrite goes with a package";
  if (o.mode == Mode::kOwner) {
    // An argument can be present and still empty, as an empty word sets have_arg in ParseOptions,
    // so empty() must be tested before front().
    if (o.arg.empty() || o.arg.front() != '/')
      return "--owner needs an absolute path, not " + apputil::Escaped(o.arg);
    return "";
  }
  const bool names_app =
      o.mode == Mode::kRemove || o.mode == Mode::kVerify || o.mode == Mode::kFiles;
  if (names_app && !ValidApp(o.arg)) return "not an application name: " + apputil::Escaped(o.arg);
  return "";
}

}  // namespace

// The defaults quoted in this text are plain literals. They have to be changed together with the
// member initialisers of Options, which are what really applies.
std::string Usage() {
  return "usage: deploy [OPTIONS] [--check [--diff]] PACKAGE.tar.gz\n"
         "       deploy --rollback [--check] [OPTIONS] APP\n"
         "       deploy --remove [--purge] [--check] [--dir DIR] [--wait SECONDS]\n"
         "              [--stop-timeout SECONDS] [--json] APP\n"
         "       deploy --verify APP [--json]\n"
         "       deploy --files APP\n"
         "       deploy --owner PATH\n"
         "       deploy --status [APP] [--json]\n"
         "       deploy --manifest PACKAGE_DIR [--version V] [--conffiles FILE]\n"
         "       deploy --unpack PACKAGE.tar.gz\n"
         "       deploy --help\n"
         "\n"
         "Commands:\n"
         "  PACKAGE.tar.gz            verify, unpack, stop, install, start, check health;\n"
         "                            roll back when that fails\n"
         "  --rollback APP            install the kept previous package of APP again\n"
         "  --remove APP              stop APP and remove what its package shipped\n"
         "  --verify APP              compare every shipped path with the package's MANIFEST\n"
         "  --files APP               list the paths APP's package shipped\n"
         "  --owner PATH              name the application that shipped PATH\n"
         "  --status [APP]            the last deploy of APP, or of every application\n"
         "  --manifest PACKAGE_DIR    print the checksum list make-package signs\n"
         "  --unpack PACKAGE.tar.gz   unpack into the current directory, no signature checked\n"
         "  --help                    print this text\n"
         "\n"
         "Options:\n"
         "  --check                   the same run sealed in a throwaway root: what it would\n"
         "                            change, nothing changed here\n"
         "  --diff                    with --check: unified diffs of changed text files too\n"
         "  --json                    one JSON object on standard output, messages on standard\n"
         "                            error\n"
         "  --allow-unsigned          accept a package without MANIFEST.sig\n"
         "  --allow-downgrade         install a version older than the installed one\n"
         "  --force                   run the installer even when the package is unchanged\n"
         "  --force-overwrite         install over files a Debian package or another\n"
         "                            application owns\n"
         "  --purge                   with --remove: edited configuration files go too\n"
         "  --strict                  [Error] and [Failed] lines fail the run (roll back)\n"
         "  --dir DIR                 the package store (default /opt/pkg)\n"
         "  --wait SECONDS            wait for another deploy or installer run (default 600)\n"
         "  --timeout SECONDS         the installer run's time limit (default 1800)\n"
         "  --stop-timeout SECONDS    the stop and start steps' time limit (default 30)\n"
         "  --health CMD              the health check, instead of the package's own\n"
         "  --health-timeout SECONDS  the health check's time limit, all tries (default 60)\n"
         "  --health-interval SECONDS the wait between tries of a failing check (default 1)\n"
         "  --version V               with --manifest: the version in its header (default 0)\n"
         "  --conffiles FILE          with --manifest: the configuration files, one a line\n";
}

// Each word is tried as --check, as "--", as an option with a value, as a mode, as a flag and last
// as the argument. Branches that `continue` keep their word out of `passed`; the others fall
// through to the push at the end of the loop.
Parsed ParseOptions(const std::vector<std::string>& args) {
  Parsed p;
  Options& o = p.options;
  // These flags record that something was given, which the strings cannot show, because an empty
  // value or argument is possible.
  bool have_arg = false, have_version = false, have_conffiles = false;
  std::string mode_option;  // the option that chose the mode, if any
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--check") {
      o.check = true;
      continue;
    }
    if (a == "--") {
      // Exactly one word must follow "--", and no argument may have come before it. That word is
      // taken as it is, so "-- -odd.tar.gz" names a package that begins with a dash.
      if (args.size() - i - 1 != 1 || have_arg) return Bad("");
      o.arg = args[i + 1];
      have_arg = true;
      break;
    }
    bool takes_value = a == "--dir" || a == "--wait" || a == "--health" ||
                       a == "--health-timeout" || a == "--health-interval" ||
                       a == "--stop-timeout" || a == "--timeout" || a == "--version" ||
                       a == "--conffiles";
    if (takes_value) {
      // The next word is the value whatever it looks like: "--dir --check x" sets dir to "--check"
      // and turns no preview on.
      if (i + 1 >= args.size()) return Bad(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--dir") {
        o.dir = v;
      } else if (a == "--health") {
        o.health = v;
      } else if (a == "--version") {
        o.version = v;
        have_version = true;
      } else if (a == "--conffiles") {
        o.conffiles = v;
        have_conffiles = true;
      } else {
        // Options that reach this branch take seconds. The last arm of the chain below is
        // health_timeout without a test of its own, so a new seconds option needs its own arm or
        // it would overwrite that field.
        unsigned n = 0;
        if (!Whole(v, n)) return Bad(a + " needs whole seconds");
        (a == "--wait"              ? o.wait
         : a == "--timeout"         ? o.timeout
         : a == "--health-interval" ? o.health_interval
         : a == "--stop-timeout"    ? o.stop_timeout
                                    : o.health_timeout) = n;
      }
      // Option and value go in as two words, so the sealed run parses them just as this one did.
      // If an option is repeated, both pairs are kept and the last one wins in both runs.
      o.passed.push_back(a);
      o.passed.push_back(v);
      continue;
    }
    if (const Mode* mode = ModeOf(a)) {
      // Giving the same mode option twice is accepted. Two different ones are an error, so the
      // later does not silently win.
      if (!mode_option.empty() && mode_option != a)
        return Bad(mode_option + " and " + a + " are two commands; give one");
      mode_option = a;
      o.mode = *mode;
    } else if (a == "--purge") {
      o.purge = true;
    } else if (a == "--force-overwrite") {
      o.force_overwrite = true;
    } else if (a == "--allow-unsigned") {
      o.allow_unsigned = true;
    } else if (a == "--allow-downgrade") {
      o.allow_downgrade = true;
    } else if (a == "--sealed-run") {
      // Given by --check to the run it seals, never by a user.
      o.sealed = true;
      continue;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--diff") {
      // The preview's own option: the sealed run is not asked for diffs.
      o.diff = true;
      continue;
    } else if (a == "-h" || a == "--help") {
      o.mode = Mode::kHelp;
      // Returning here skips the rest of the words and the closing checks, so --help needs no
      // argument. A bad word before it has already returned its complaint.
      return p;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" fails the size test above and is taken as the argument.
      return Bad("unknown option " + a);
    } else {
      if (have_arg) return Bad("");
      o.arg = a;
      have_arg = true;
      continue;
    }
    // Mode options and plain flags end up here. "--rollback --check --wait 5 app" leaves passed as
    // --rollback, --wait, 5, with app only in arg.
    o.passed.push_back(a);
  }
  // The missing argument is tested first, so a bare "--owner" gives the usage text and not a
  // complaint about an empty path. Only --status can do without one.
  if (!have_arg && o.mode != Mode::kStatus) return Bad("");
  if ((have_version || have_conffiles) && o.mode != Mode::kManifest) {
    return Bad(std::string(have_version ? "--version" : "--conffiles") + " goes with --manifest");
  }
  if (o.check && o.mode != Mode::kInstall && o.mode != Mode::kRollback && o.mode != Mode::kRemove) {
    return Bad("--check goes with a package, --rollback or --remove");
  }
  if (auto complaint = AdminComplaint(o); !complaint.empty()) return Bad(complaint);
  if (o.diff && !o.check) return Bad("--diff goes with --check");
  return p;
}

}  // namespace deploy
