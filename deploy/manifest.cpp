// MANIFEST: the checksum list of a package, written from its directory and checked against it.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "apputil/dir.h"
#include "apputil/listfile.h"
#include "deploy/verify.h"
#include "deploy/walk.h"

namespace deploy {

namespace {

// Deeper than any real package; a listing below it is refused rather than run out of
// descriptors.
constexpr int kMaxDepth = 256;
// Bounds the difference lines in one CheckTree error, so a tree quite unlike its list still gives
// a readable message.
constexpr size_t kMaxShown = 20;

// The mask keeps the permission, setuid, setgid and sticky bits, so at most four digits come out:
// 04755 gives "4755" and 0 gives "0", the form ParseMode reads back.
std::string Octal(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode & 07777);
  return buf;
}

// The entry line as MANIFEST holds it (a file's size left out without `size`).
std::string Line(const ManifestEntry& e, bool size = true) {
  switch (e.kind) {
    case 'f':
      // Asks whether a size is present, not whether it is above zero: an empty file's line holds
      // "0".
      if (size && e.size) {
        return "f " + Octal(e.mode) + " " + std::to_string(*e.size) + " " + e.sha256 + " " + e.path;
      }
      return "f " + Octal(e.mode) + " " + e.sha256 + " " + e.path;
    case 'l':
      return "l - " + e.sha256 + " " + e.path;
    case 'd':
      return "d " + Octal(e.mode) + " - " + e.path;
    default:
      return "c - - " + e.path;
  }
}

// A size as MANIFEST writes it: decimal, no leading zero, within 64 bits.
bool ParseSize(std::string_view s, uint64_t& size) {
  // The largest 64-bit value has 20 digits. Refusing leading zeros leaves one spelling per size.
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  size = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before the multiplication, which would wrap. For 18446744073709551616 the last digit
    // is 6 and `size` is 1844674407370955161, one above (UINT64_MAX - 6) / 10, so it is refused;
    // with a last digit of 5 the limit is 1844674407370955161 and the value passes.
    if (size > (UINT64_MAX - digit) / 10) return false;
    size = size * 10 + digit;
  }
  return true;
}

// Lowercase only: CheckTree compares sums as text, so an uppercase spelling of the same sum would
// show up as a difference.
bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A mode as `stat -c %a` prints it: octal, no leading zero, at most 07777.
bool ParseMode(std::string_view s, unsigned& mode) {
  // Four octal digits reach exactly 07777, so the length alone bounds the value. "0" passes,
  // "0644" does not.
  if (s.empty() || s.size() > 4 || (s.size() > 1 && s[0] == '0')) return false;
  mode = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Accepts a relative path whose elements are non-empty and neither "." nor "..", so it stays below
// the package directory by its text and has one spelling, which the duplicate check and the
// comparison by path rely on.
bool ValidPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  // `<=` gives a trailing slash its empty last element: for "a/" the second round starts at 2, the
  // size, and finds "". For "a" `pos` becomes 2, past the size of 1, and the loop ends.
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view e = p.substr(pos, end - pos);
    if (e.empty() || e == "." || e == "..") return false;
    pos = end + 1;
  }
  return true;
}

// Appends the f, l and d entries below the directory `dir` (whose path is `prefix`, "" at the
// top) to `out`, unsorted; the regular files MANIFEST and MANIFEST.sig at the top are left out.
apputil::Status ListTree(int dir, const std::string& prefix, int depth,
                         std::vector<ManifestEntry>& out) {
  const std::string shown = prefix.empty() ? "." : prefix;
  if (depth > kMaxDepth) return apputil::Error{"list", shown, "nested too deep"};
  // Works on a duplicate because the listing takes over the descriptor it is given, while `dir`
  // belongs to the caller and is still needed for the fstatat and openat calls below.
  apputil::Dir listing{apputil::UniqueFd(fcntl(dir, F_DUPFD_CLOEXEC, 0))};
  std::vector<apputil::DirEntry> entries;
  if (!listing.Valid()) return apputil::Error::Sys("list", shown, errno);
  if (auto err = listing.List(entries)) return err.At("list", shown);
  for (const auto& entry : entries) {
    const std::string& name = entry.name;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (name.find('\n') != std::string::npos)
      return apputil::Error{"list", path, "a name with a line break"};
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return apputil::Error::Sys("stat", path, errno);
    if (S_ISREG(st.st_mode)) {
      if (prefix.empty() && (name == "MANIFEST" || name == "MANIFEST.sig")) continue;
      // The name may have been replaced since fstatat. O_NOFOLLOW refuses a link put there,
      // O_NONBLOCK keeps a FIFO from blocking the open, and the second fstat makes sure that what
      // was opened is still a regular file.
      apputil::UniqueFd fd(
          openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.Valid() || fstat(fd.Get(), &st) != 0) return apputil::Error::Sys("open", path, errno);
      if (!S_ISREG(st.st_mode)) return apputil::Error{"open", path, "changed while listed"};
      // Mode and size come from the open descriptor that is also hashed, not from the earlier look
      // at the name.
      ManifestEntry e{'f', static_cast<unsigned>(st.st_mode) & 07777, "", path,
                      static_cast<uint64_t>(st.st_size)};
      if (auto err = Sha256Fd(fd.Get(), path, e.sha256)) return err;
      out.push_back(std::move(e));
    } else if (S_ISDIR(st.st_mode)) {
      apputil::UniqueFd fd(
          openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.Valid() || fstat(fd.Get(), &st) != 0) return apputil::Error::Sys("open", path, errno);
      out.push_back({'d', static_cast<unsigned>(st.st_mode) & 07777, "", path, {}});
      if (auto err = ListTree(fd.Get(), path, depth + 1, out)) return err;
    } else if (S_ISLNK(st.st_mode)) {
      auto link = apputil::ReadLinkAt(dir, name.c_str());
      if (link.error) return link.error.At("readlink", path);
      const std::string& text = link.value;
      // A link is recorded by the checksum of its target text, so the target need not exist. Its
      // mode stays 0 because Line writes "-" for it.
      out.push_back({'l', 0, Sha256Hex(text), path, {}});
    } else {
      return apputil::Error{"list", path, "a special file"};
    }
  }
  return std::nullopt;
}

bool ByPath(const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; }

}  // namespace

namespace {

// ASCII only, whatever the locale.
bool AsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// With no spaces or line breaks allowed, a version that WriteManifest accepts stays on its one
// header line.
bool ValidVersion(std::string_view version) {
  return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return AsciiAlnum(c) || std::string_view(".+~:_-").find(c) != std::string_view::npos;
  });
}

// Narrower than ValidVersion: the first character must be a letter or digit, and ':' and '~' are
// refused.
bool ValidApp(std::string_view app) {
  return !app.empty() && AsciiAlnum(app[0]) && std::all_of(app.begin(), app.end(), [](char c) {
    return AsciiAlnum(c) || std::string_view("._+-").find(c) != std::string_view::npos;
  });
}

// Resets `out` first; after an error it may hold the header and the entries read so far, so use it
// only on success. The line views point into `text`, but what goes into `out` is copied.
apputil::Status ParseManifest(std::string_view text, Manifest& out) {
  out = Manifest{};
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // A final line break is optional and adds no line. A blank line elsewhere is kept, and is
  // refused below as an entry, so line numbers in errors match the text.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const auto bad = [](size_t n, std::string reason) {
    return apputil::Error{"parse", "MANIFEST:" + std::to_string(n + 1), std::move(reason)};
  };
  size_t first = 0;
  if (!lines.empty() && lines[0].starts_with("app ")) {
    static constexpr std::string_view kKeys[] = {"app ", "version ", "arch "};
    std::string* fields[] = {&out.app, &out.version, &out.arch};
    for (size_t i = 0; i < 3; ++i) {
      if (i >= lines.size() || !lines[i].starts_with(kKeys[i]) ||
          lines[i].size() == kKeys[i].size())
        return bad(i, "the header needs lines app, version and arch");
      *fields[i] = std::string(lines[i].substr(kKeys[i].size()));
    }
    out.has_header = true;
    first = 3;
  }
  std::map<std::string_view, char> kinds;  // the kind of each f, l and d path
  std::set<std::string_view> marked;       // the paths of c lines
  std::vector<size_t> c_lines;
  for (size_t n = first; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // KIND MODE SUM PATH: the path is everything after the third space. A file's line may hold
    // its size before the sum (a 64-digit sum is never a size: it would not fit 64 bits).
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    size_t s3 = s2 == std::string_view::npos ? s2 : line.find(' ', s2 + 1);
    // The kind must be one character, so the mode always starts at index 2.
    if (s3 == std::string_view::npos || s1 != 1) return bad(n, "not an entry line");
    const std::string_view mode = line.substr(2, s2 - 2);
    std::string_view sum = line.substr(s2 + 1, s3 - s2 - 1);
    uint64_t size = 0;
    // In "f 644 12 SUM 7 b" the third field "12" is a size: the sum is then read up to the fourth
    // space and `s3` moves there, leaving "7 b" as the path.
    if (line[0] == 'f' && !IsHex64(sum) && ParseSize(sum, size)) {
      const size_t s4 = line.find(' ', s3 + 1);
      if (s4 == std::string_view::npos) return bad(n, "not an entry line");
      sum = line.substr(s3 + 1, s4 - s3 - 1);
      s3 = s4;
    }
    const std::string_view path = line.substr(s3 + 1);
    ManifestEntry e{line[0], 0, "", std::string(path), {}};
    bool ok = false;
    switch (e.kind) {
      case 'f':
        ok = ParseMode(mode, e.mode) && IsHex64(sum);
        e.sha256 = std::string(sum);
        // `sum` starts elsewhere than the third field only if a size was read before it. This also
        // records a size of 0, which `size` alone could not tell from none.
        if (sum.data() != line.data() + s2 + 1) e.size = size;
        break;
      case 'l':
        ok = mode == "-" && IsHex64(sum);
        e.sha256 = std::string(sum);
        break;
      case 'd':
        ok = ParseMode(mode, e.mode) && sum == "-";
        break;
      case 'c':
        ok = mode == "-" && sum == "-";
        break;
    }
    if (!ok) return bad(n, "not an entry line");
    if (!ValidPath(path)) return bad(n, "a bad path");
    if (e.kind == 'c') {
      // Kept apart from `kinds`, since a c line repeats the path of its f line; only a second c
      // line is a duplicate.
      if (!marked.insert(path).second) return bad(n, "a path listed twice");
      c_lines.push_back(n);
    } else if (!kinds.emplace(path, e.kind).second) {
      return bad(n, "a path listed twice");
    }
    out.entries.push_back(std::move(e));
  }
  // Runs after all entries are read because a c line may come before its f line. The 6 skips "c -
  // - ".
  for (size_t n : c_lines) {
    auto it = kinds.find(lines[n].substr(6));
    if (it == kinds.end() || it->second != 'f')
      return bad(n, "a configuration file not listed as a file");
  }
  return std::nullopt;
}

// Turns absolute paths into the relative form used in entries. Order and duplicates are kept;
// WriteManifest drops the duplicates.
apputil::Status ConffilesFromList(std::string_view list, std::vector<std::string>& out) {
  out.clear();
  for (const std::string& entry : apputil::SplitList(list)) {
    if (entry.front() != '/') return apputil::Error{"read", entry, "not an absolute path"};
    const auto elements = Elements(entry);
    if (std::find(elements.begin(), elements.end(), "..") != elements.end())
      return apputil::Error{"read", entry, "holds a \"..\" element"};
    std::string path = Join(elements, elements.size());
    if (path.empty()) return apputil::Error{"read", entry, "names no file"};
    out.push_back(std::move(path));
  }
  return std::nullopt;
}

// `out` is assigned only at the end, so an error leaves it as it was. The names are checked before
// the directory is read.
apputil::Status WriteManifest(int dir, const std::string& app, const std::string& version,
                              const std::vector<std::string>& conffiles, std::string& out) {
  if (!ValidApp(app)) return apputil::Error{"check", app, "not an application name"};
  if (!ValidVersion(version))
    return apputil::Error{"check", version, "only letters, digits and .+~:_- are allowed"};
  // A link, a missing file, a non-regular file and a non-ELF file all end with an empty `arch` and
  // share one error.
  apputil::UniqueFd installer(
      openat(dir, "installer", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  std::string arch;
  if (installer.Valid() && fstat(installer.Get(), &st) == 0 && S_ISREG(st.st_mode))
    arch = ElfArch(installer.Get());
  if (arch.empty()) return apputil::Error{"read", "installer", "missing or not an ELF executable"};

  std::vector<ManifestEntry> entries;
  if (auto err = ListTree(dir, "", 0, entries)) return err;
  for (const std::string& c : conffiles) {
    const bool is_file = std::any_of(entries.begin(), entries.end(), [&](const ManifestEntry& e) {
      return e.kind == 'f' && e.path == c;
    });
    if (!is_file)
      return apputil::Error{"check", c, "a configuration file that is not a file of the package"};
  }
  // The set drops repeated paths, because ParseManifest refuses a second c line for a path.
  for (const std::string& c : std::set<std::string>(conffiles.begin(), conffiles.end()))
    entries.push_back({'c', 0, "", c, {}});
  // By path; a c line after the f line of its path.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) {
                     // The kind decides only between equal paths, where f goes before c.
                     return a.path != b.path ? a.path < b.path : a.kind != 'c' && b.kind == 'c';
                   });
  out = "app " + app + "\nversion " + version + "\narch " + arch + "\n";
  for (const auto& e : entries) out += Line(e) + "\n";
  return std::nullopt;
}

// Compares the tree with the entries of `m` by their rendered lines, so kind, mode, size and
// checksum are covered at once. The header is not compared, and c lines are left out as the tree
// holds nothing to match them. An error carries the first differing path and the lines as its
// reason.
apputil::Status CheckTree(int dir, const Manifest& m) {
  std::vector<ManifestEntry> found;
  if (auto err = ListTree(dir, "", 0, found)) return err;
  std::vector<ManifestEntry> listed;
  for (const auto& e : m.entries) {
    if (e.kind != 'c') listed.push_back(e);
  }
  std::sort(found.begin(), found.end(), ByPath);
  std::sort(listed.begin(), listed.end(), ByPath);
  // Both sorted by path, each path once: walked side by side.
  std::vector<std::string> diff;
  std::string first;
  size_t i = 0, j = 0;
  while ((i < listed.size() || j < found.size()) && diff.size() < kMaxShown) {
    // The smaller path is taken alone, equal paths together: with "var" listed and "etc/x" found,
    // only "etc/x" is taken and shown as added.
    const bool take_listed =
        i < listed.size() && (j == found.size() || listed[i].path <= found[j].path);
    const bool take_found =
        j < found.size() && (i == listed.size() || found[j].path <= listed[i].path);
    // A list without sizes is held against the tree without them.
    const bool sized = !take_listed || listed[i].kind != 'f' || listed[i].size;
    const std::string l = take_listed ? Line(listed[i]) : "";
    // A side not taken stays "", which equals no entry line, so a path on one side only always
    // counts as a difference.
    const std::string f = take_found ? Line(found[j], sized) : "";
    if (l != f) {
      if (first.empty()) first = take_listed ? listed[i].path : found[j].path;
      if (take_listed) diff.push_back("< " + l);
      // A changed entry adds two lines; if the first was the twentieth, the second is dropped.
      if (take_found && diff.size() < kMaxShown) diff.push_back("> " + f);
    }
    i += take_listed;
    j += take_found;
  }
  if (diff.empty()) return std::nullopt;
  std::string reason;
  for (const auto& d : diff) {
    if (!reason.empty()) reason += '\n';
    reason += d;
  }
  return apputil::Error{"check", first, reason};
}

}  // namespace deploy
