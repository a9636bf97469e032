// The verify pass: nothing of a package is trusted before its signature, its MANIFEST and its
// tree pass.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "apputil/dir.h"
#include "apputil/text.h"
#include "deploy/dirs.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100664
// gives "664".
std::string Octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m & 07777));
  return buf;
}

}  // namespace

Stop VerifyTree(int dir, const std::string& shown, const Manifest& m) {
  (void)shown;
  auto err = CheckTree(dir, m);
  if (!err) return std::nullopt;
  // A mismatch with the list can run over several lines, which EscapedLines keeps; other errors
  // mean the tree could not be read through.
  if (err->op == "check") {
    return Refused("the package's files do not match its checksum list:\n" +
                   apputil::EscapedLines(err->reason));
  }
  return Refused("the package's files cannot be listed: " + apputil::Escaped(err->Text()));
}

Stop VerifyInstaller(int dir, const std::string& shown) {
  const std::string f = apputil::Escaped(shown) + "/installer";
  // O_NOFOLLOW refuses a symlink in the installer's place. The type, the mode and the ELF header
  // are all read from this one descriptor, so they describe the same file even if the name changes
  // meanwhile.
  apputil::UniqueFd fd(openat(dir, "installer", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) {
    return Refused(f + ": missing or not executable");
  }
  const std::string built = ElfArch(fd.Get());
  if (built.empty()) return Refused(f + ": not an ELF executable");
  if (!HostRuns(built)) {
    return Refused(f + " is built for " + apputil::Escaped(built) + "; this machine is " +
                   HostMachine());
  }
  return std::nullopt;
}

// Having no keys directory is no error and gives an empty key set. One key file with the wrong
// type, owner or mode fails the whole load, rather than being left out.
Made<TrustedKeys> LoadKeys() {
  Made<TrustedKeys> m;
  m.value.dir = kKeysDir;
  struct stat st;
  if (stat(kKeysDir, &st) != 0 || !S_ISDIR(st.st_mode)) return m;
  SafeDir d = UseDir(kKeysDir, 0, false);
  if (!d.fd.Valid()) {
    m.error = Failed(d.complaint);
    return m;
  }
  apputil::Dir dir(std::move(d.fd));
  std::vector<apputil::DirEntry> entries;
  dir.List(entries);
  for (const auto& e : entries) {
    if (!e.name.ends_with(".pub")) continue;
    const std::string path = std::string(kKeysDir) + "/" + apputil::Escaped(e.name);
    struct stat ks;
    std::string why;
    // The link itself is examined, not its target, so a symlinked key is refused. In the mode test
    // below, 0664 & 022 is 020 and is refused, while 0644 & 022 is 0 and passes.
    if (fstatat(dir.Get(), e.name.c_str(), &ks, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ks.st_mode)) {
      why = "not a regular file";
    } else if (ks.st_uid != 0) {
      why = "owned by uid " + std::to_string(ks.st_uid) + ", not root";
    } else if (ks.st_mode & 022) {
      why = "writable by group or others (mode " + Octal(ks.st_mode) + ")";
    }
    if (!why.empty()) {
      m.error = Failed(path + ": " + why + "; refusing to trust it");
      return m;
    }
    std::string text;
    SignifyKey key;
    // ParsePublicKey returns an error when it fails, hence the negation. A file that cannot be
    // read or parsed adds no key, and the loop goes on.
    if (ReadFileAt(dir.Get(), e.name, text) && !ParsePublicKey(text, key)) {
      m.value.keys.emplace_back(path, key);
    }
  }
  return m;
}

// Works on what Unpack left in u and run.app, so it must come after it; the signature and the
// entries were checked there, and here the result is told and the header held against this host.
Made<Package> Verify(Run& run, const std::string& tarball, const Unpacked& u) {
  Made<Package> out;
  Package& p = out.value;
  const std::string t = apputil::Escaped(tarball);
  p.has_list = u.pkg.has_list;
  p.list = u.pkg.list;
  p.manifest = u.pkg.manifest;
  const Manifest& m = p.manifest;
  if (!u.pkg.key.empty()) {
    run.con.Say("signature good (key " + apputil::Escaped(u.pkg.key) + ")");
  } else {
    run.con.Say("warning: " + t + " is not signed; installed because of --allow-unsigned");
  }
  // A list without a header skips these checks and leaves p.version empty.
  if (p.has_list && m.has_header) {
    if (m.app != run.app) {
      out.error = Refused(t + ": its MANIFEST is for application " + apputil::Escaped(m.app) +
                          ", not " + run.app);
      return out;
    }
    p.version = m.version;
    if (!ValidVersion(p.version)) {
      out.error =
          Refused(t + ": bad version '" + apputil::Escaped(p.version) + "' in its MANIFEST");
      return out;
    }
    if (!HostRuns(m.arch)) {
      out.error = Refused(t + ": built for " + apputil::Escaped(m.arch) + "; this machine is " +
                          HostMachine());
      return out;
    }
  }
  if (p.has_list) {
    // Every entry was held against the list as it was written.
    size_t n = 0;
    // Each comparison adds 1 or 0, so entries of other kinds are not counted.
    for (const auto& e : m.entries) n += e.kind == 'f' || e.kind == 'l' || e.kind == 'd';
    run.con.Say("checksums good (" + std::to_string(n) + " entries)");
  } else {
    run.con.Say("warning: " + t + " has no MANIFEST: its files are not checked");
  }
  // The installer's own ELF header is checked even where the MANIFEST named a fitting
  // architecture, and it is the only architecture check for a package without a header.
  if ((out.error = VerifyInstaller(u.dir.Get(), u.shown))) return out;
  // The same sum ListSha takes of a stored package's MANIFEST.
  p.sha = p.has_list ? Sha256Hex(p.list) : "";
  return out;
}

}  // namespace deploy
