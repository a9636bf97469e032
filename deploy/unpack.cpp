// The package tarball verified as it is unpacked: the signed list first, then each entry only as
// the list says, read once with deploy's one tar reader.

#include "deploy/unpack.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "deploy/store.h"
#include "deploy/tarball.h"

namespace deploy {

namespace {

using apputil::Error;
using apputil::Status;

constexpr const char* kNotPackage = "not a package (its first entry is not a directory APP/)";
constexpr const char* kNotSigned = "not signed (no MANIFEST.sig); --allow-unsigned accepts it";
constexpr const char* kNotFirst =
    "MANIFEST and MANIFEST.sig must come first (made by an older make-package)";
// The free space is looked at again at least this often while files are written.
constexpr uint64_t kSpaceLook = 16 << 20;

std::string MiB(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Whole MiB when it divides evenly, else KiB rounded down: 16 << 20 gives "16 MiB" and 4 << 10
// gives "4 KiB".
std::string Size(uint64_t bytes) {
  return bytes % (1 << 20) == 0 ? MiB(bytes) : std::to_string(bytes >> 10) + " KiB";
}

// Keeps the file system of a directory from filling: each write is taken from a budget, which
// is measured again when spent.
class SpaceGuard {
 public:
  SpaceGuard(int dir, const UnpackLimits& limits) : dir_(dir), limits_(limits) {}

  // The budget starts at 0, so the first piece with data measures the file system. Up to 16 MiB of
  // later pieces then pass without a system call, and space used by other programs is noticed only
  // at the next measurement.
  Status Take(const std::string& tarball, size_t n) {
    if (budget_ >= n) {
      budget_ -= n;
      return std::nullopt;
    }
    struct statvfs v;
    if (fstatvfs(dir_, &v) != 0) return Error::Sys("statvfs", "the package store", errno);
    const uint64_t total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
    const uint64_t avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    // The larger bound wins: with a floor of 1 GiB and 5 %, a 100 GiB file system keeps about 5
    // GiB and a 10 GiB one keeps 1 GiB. Dividing first keeps the product from overflowing.
    const uint64_t keep =
        std::max<uint64_t>(limits_.free_floor, total / 100 * limits_.free_percent);
    // avail < keep is tested first because the unsigned subtraction would otherwise wrap.
    if (avail < keep || avail - keep < n) {
      return Error{"space", tarball,
                   "unpacking stopped with " + MiB(avail) +
                       " free on the package store's file "
                       "system, which keeps " +
                       MiB(keep) + " (" + std::to_string(limits_.free_percent) +
                       " % of its size or " + MiB(limits_.free_floor) +
                       ", whichever is larger); what was unpacked is removed"};
    }
    // The n bytes come off the measured space at once. What was left of the old budget is dropped,
    // since the new measurement replaces it.
    budget_ = std::min<uint64_t>(avail - keep - n, kSpaceLook);
    return std::nullopt;
  }

 private:
  int dir_;
  const UnpackLimits& limits_;
  uint64_t budget_ = 0;
};

// Every type but '5' and '2' counts as a file when it is compared with the list's kind.
char KindOf(char type) { return type == '5' ? 'd' : type == '2' ? 'l' : 'f'; }

// The first entry: the directory APP/.
Status FirstEntry(TarReader& reader, const std::string& tarball, TarEntry& e) {
  bool end = false;
  if (auto err = reader.Next(e, end)) return err;
  // The path has no closing slash, so a '/' in it means a second level: app/ is taken, app/usr/ is
  // refused.
  if (end || e.type != '5' || e.path.find('/') != std::string::npos || !ValidApp(e.path))
    return Error{"refuse", tarball, kNotPackage};
  return std::nullopt;
}

// One unpack, run once. Steps reads the list and signature into memory, Trust judges them, and
// only then does Take write entry by entry. Run removes the application's tree when a step fails
// after writing began.
class Verified {
 public:
  Verified(const std::string& tarball, int into, const TrustedKeys& keys,
           const UnpackLimits& limits, VerifiedPackage& out)
      : tarball_(tarball),
        into_(into),
        keys_(keys),
        limits_(limits),
        out_(out),
        reader_(tarball, into),
        space_(into, limits) {}

  Status Run() {
    auto err = Steps();
    // made_ keeps a refusal before the first write from touching into_. An error of the removal is
    // dropped, so that the one reported is the reason the unpack failed.
    if (err && made_) (void)RemoveTree(into_, app_);
    return err;
  }

 private:
  Error Refuse(std::string why) const { return Error{"refuse", tarball_, std::move(why)}; }
  Error Mismatch(const std::string& path) const {
    return Refuse(app_ + "/" + path + " does not match its MANIFEST");
  }

  // APP/NAME when `e` is the regular file NAME at the package's top.
  bool Is(const TarEntry& e, const char* name) const {
    return e.type == '0' && e.path == app_ + "/" + name;
  }

  Status Steps() {
    TarEntry top;
    if (auto err = FirstEntry(reader_, tarball_, top)) return err;
    app_ = out_.app = top.path;

    // The reader moves on before the list and signature are judged, so their entries are kept for
    // MakeEarlier to write afterwards.
    TarEntry e, list_entry, sig_entry;
    bool end = false;
    if (auto err = reader_.Next(e, end)) return err;
    std::string sig;
    bool pending = !end;  // `e` is an entry not yet taken
    if (pending && Is(e, "MANIFEST")) {
      // Checked before Read, so that a list over the limit is not taken into memory; the signature
      // is treated the same way.
      if (e.size > limits_.manifest_max)
        return Refuse("MANIFEST is over " + Size(limits_.manifest_max));
      if (auto err = reader_.Read(out_.list)) return err;
      out_.has_list = true;
      list_entry = e;
      if (auto err = reader_.Next(e, end)) return err;
      pending = !end;
      if (pending && Is(e, "MANIFEST.sig")) {
        if (e.size > limits_.signature_max)
          return Refuse("MANIFEST.sig is over " + Size(limits_.signature_max));
        if (auto err = reader_.Read(sig)) return err;
        sig_entry = e;
        if (auto err = reader_.Next(e, end)) return err;
        pending = !end;
      }
    } else if (pending && Is(e, "MANIFEST.sig")) {
      return Refuse(kNotFirst);
    }
    // An empty path in sig_entry stands for no signature. It is filled only after a list was read,
    // so a signature here implies a list.
    if (sig_entry.path.empty() && !limits_.allow_unsigned) {
      // Only read on, nothing written, to say which fault it is.
      while (pending) {
        if (Is(e, "MANIFEST.sig")) return Refuse(kNotFirst);
        if (auto err = reader_.Next(e, end)) return err;
        pending = !end;
      }
      return Refuse(kNotSigned);
    }
    if (auto err = Trust(sig, !sig_entry.path.empty())) return err;

    // Verified: from here on entries are written.
    made_ = true;
    // made_ is already set, so a failure in this first write is cleaned up too.
    if (auto err = reader_.MakeEarlier(top)) return err;
    if (out_.has_list) {
      if (auto err = reader_.MakeEarlier(list_entry, out_.list)) return err;
      // listed_ points into out_.manifest.entries, which must not change until the last Take.
      // Entries of kind 'c' are left out here and in the final check: the tarball need not hold
      // them, and one that is listed in no other way is a mismatch.
      for (const auto& m : out_.manifest.entries) {
        if (m.kind != 'c') listed_.emplace(m.path, &m);
      }
    }
    if (!sig_entry.path.empty()) {
      if (auto err = reader_.MakeEarlier(sig_entry, sig)) return err;
    }
    // `e` already holds the first entry after the list and signature, so it is taken before Next
    // is called.
    while (pending) {
      if (auto err = Take(e)) return err;
      if (auto err = reader_.Next(e, end)) return err;
      pending = !end;
    }
    // Take catches what the list lacks, this loop what the tarball lacks. Without a list the
    // manifest is empty and the loop does nothing.
    for (const auto& m : out_.manifest.entries) {
      if (m.kind != 'c' && !met_.count(m.path)) return Mismatch(m.path);
    }
    return reader_.Finish();
  }

  // The signature and the list's header, before anything is written.
  Status Trust(const std::string& sig, bool is_signed) {
    // The first key that verifies wins, and its path in out_.key doubles as the mark of success.
    // That needs the field empty at the start, as UnpackVerified leaves it.
    if (is_signed) {
      for (const auto& [path, key] : keys_.keys) {
        if (Verifies(sig, out_.list, key)) {
          out_.key = path;
          break;
        }
      }
      if (out_.key.empty())
        return Refuse("no trusted key in " + keys_.dir + " verifies its signature");
    }
    if (!out_.has_list) return std::nullopt;
    // Parsed only after the signature was checked over the raw text, so for a signed package
    // ParseManifest sees just what a key has verified.
    if (auto err = ParseManifest(out_.list, out_.manifest))
      return Refuse("MANIFEST: " + err->Text());
    const Manifest& m = out_.manifest;
    // An unsigned list may lack the header. Where there is one, signed or not, it must name this
    // application, or a list signed for ssh would pass for app.
    if (is_signed && !m.has_header) {
      return Refuse(
          "its signed MANIFEST names no application, version and architecture (made by an older "
          "make-package)");
    }
    if (m.has_header && m.app != app_)
      return Refuse("its MANIFEST is for application " + m.app + ", not " + app_);
    return std::nullopt;
  }

  // One entry after the list: written when the list names it so.
  Status Take(const TarEntry& e) {
    if (e.path.empty()) return reader_.Make(e);  // "./"
    if (!e.path.starts_with(app_ + "/")) {
      std::string_view name = e.name;
      while (name.starts_with("./")) name.remove_prefix(2);
      return Refuse(std::string(name) + " lies outside " + app_ + "/");
    }
    const std::string rel = e.path.substr(app_.size() + 1);
    // Steps reads ahead for a late signature only when unsigned packages are barred. With them
    // allowed, it is met here, after earlier entries were written.
    if (rel == "MANIFEST" || rel == "MANIFEST.sig") return Refuse(kNotFirst);
    const auto space = [&](std::string_view piece) { return space_.Take(tarball_, piece.size()); };
    if (!out_.has_list) return reader_.Make(e, space);

    auto it = listed_.find(rel);
    if (it == listed_.end()) return Mismatch(rel);
    const ManifestEntry& m = *it->second;
    met_.insert(rel);
    if (m.kind != KindOf(e.type)) return Mismatch(rel);
    // A link's mode is not compared. Its target is, through the hash that the list gives for it.
    if (m.kind != 'l' && m.mode != e.mode) return Mismatch(rel);
    if (m.kind == 'l' && Sha256Hex(e.linkname) != m.sha256) return Mismatch(rel);
    if (m.kind != 'f') return reader_.Make(e);
    // The header's size is compared before any data is written. A list without sizes leaves this
    // to the hash below.
    if (m.size && *m.size != e.size) return Mismatch(rel);
    Sha256Stream sum;
    // Each piece is hashed and charged to the space budget in the same pass, so the file need not
    // be read back.
    if (auto err = reader_.Make(e, [&](std::string_view piece) -> Status {
          sum.Update(piece);
          return space(piece);
        }))
      return err;
    // The data has been written by now; returning the mismatch makes Run remove it with the whole
    // tree.
    if (sum.Hex() != m.sha256) return Mismatch(rel);
    return std::nullopt;
  }

  // The references are to the caller's objects, which must outlive this one.
  const std::string& tarball_;
  int into_;
  const TrustedKeys& keys_;
  const UnpackLimits& limits_;
  VerifiedPackage& out_;
  TarReader reader_;
  SpaceGuard space_;
  std::string app_;
  bool made_ = false;
  std::map<std::string, const ManifestEntry*> listed_;
  std::set<std::string> met_;
};

}  // namespace

apputil::Status UnpackVerified(const std::string& tarball, int into, const TrustedKeys& keys,
                               const UnpackLimits& limits, VerifiedPackage& out) {
  // A reused `out` must not bring an old key, list or has_list along, since Steps and Trust take
  // these fields as starting out empty.
  out = VerifiedPackage{};
  return Verified(tarball, into, keys, limits, out).Run();
}

apputil::Status PackageApp(const std::string& tarball, std::string& app) {
  app.clear();
  // -1 stands for no directory: only the first entry's header is asked for, and nothing is made.
  TarReader reader(tarball, -1);
  TarEntry e;
  if (auto err = FirstEntry(reader, tarball, e)) return err;
  app = e.path;
  return std::nullopt;
}

}  // namespace deploy
