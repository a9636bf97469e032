/*
 * Runs UnpackVerified and PackageApp on real gzipped tarballs in temporary directories. Signer
 * makes a fresh key pair, List and Body describe one small package that agrees with itself, and
 * Package signs the list and puts everything in the required order. Without and Changed then spoil
 * a copy in one place. The first test checks the exact tree a good package leaves; the second goes
 * through a table of bad ones and checks the exact error and that the target directory stays
 * empty.
 */
#include "deploy/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "deploy/test_tar.h"
#include "deploy/test_util.h"

namespace deploy {
namespace {

using testing::Entry;
using testing::Gzip;
using testing::OpenDir;
using testing::Quote;
using testing::Sh;
using testing::Tar;

// A signify key pair made here: the public half as deploy trusts it, the secret to sign with.
struct Signer {
  SignifyKey pub;
  unsigned char secret[crypto_sign_SECRETKEYBYTES];

  Signer() {
    // sodium_init returns 1 when it has already run, as for a second Signer, so only a negative
    // result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.key.data(), secret);
    randombytes_buf(pub.keynum.data(), pub.keynum.size());
  }

  // MANIFEST.sig for `message`, as signify writes it.
  std::string Sign(const std::string& message) const {
    // The decoded form is the letters Ed, the key number and the detached signature, in that
    // order.
    std::string raw = "Ed" + std::string(pub.keynum.begin(), pub.keynum.end());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret);
    raw.append(reinterpret_cast<char*>(sig), sizeof sig);
    // The length counts the closing NUL that sodium_bin2base64 writes. It is cut off below, before
    // the newline is added.
    std::string b64(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.find('\0'));
    return "untrusted comment: verify with release.pub\n" + b64 + "\n";
  }
};

const std::string kArch = "arch amd64\n";
// Five bytes, the size that List writes out as "5 "; the two must change together.
const std::string kData = "hello";

// The list of the package below: a directory, a file and a link.
std::string List(const std::string& app = "app", bool sizes = true) {
  return "app " + app + "\nversion 1\n" + kArch + "d 755 - usr\nf 644 " + (sizes ? "5 " : "") +
         Sha256Hex(kData) + " usr/f\nl - " + Sha256Hex("f") + " usr/l\n";
}

// A file first: its data follows the headers read before anything is written.
std::vector<Entry> Body() {
  // usr/f comes before the entry of its own directory, so unpacking must also cope with a parent
  // it has not met yet.
  return {{"app/usr/f", '0', kData, 0644},
          {"app/usr/", '5', "", 0755},
          {"app/usr/l", '2', "", 0777, "f"}};
}

// APP/, MANIFEST, MANIFEST.sig (signed by `by`), then `body`.
std::vector<Entry> Package(const Signer& by, const std::vector<Entry>& body = Body(),
                           const std::string& list = List()) {
  // The signature is made over `list` as passed, so a body that does not fit the list still comes
  // with a valid signature.
  std::vector<Entry> out = {{"app/", '5', "", 0755},
                            {"app/MANIFEST", '0', list},
                            {"app/MANIFEST.sig", '0', by.Sign(list)}};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A name that matches no entry changes nothing and raises no error, so it must be spelt as in the
// entry, with the closing slash for a directory such as app/usr/.
std::vector<Entry> Without(std::vector<Entry> entries, const std::string& name) {
  std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
  return entries;
}

// Nothing is signed again: a changed MANIFEST therefore fails on its signature, and a changed body
// entry on the list.
std::vector<Entry> Changed(std::vector<Entry> entries, const std::string& name,
                           const std::function<void(Entry&)>& change) {
  for (auto& e : entries) {
    if (e.name == name) change(e);
  }
  return entries;
}

std::string Listing(const std::string& dir) {
  // Gives the type, mode, size and link target of everything in the directory, itself included.
  // LC_ALL=C sorts by bytes, so the order does not hang on the locale.
  return Sh("cd " + Quote(dir) + " && find . -printf '%p %M %s -> %l\\n' | LC_ALL=C sort").out;
}

TEST(UnpackVerified, ASignedPackageIsUnpackedAsItsListSays) {
  Signer key, other;
  TempDir dir;
  // The key that does not fit comes first, so Trust has to go on past it.
  const TrustedKeys keys{"/keys", {{"/keys/other.pub", other.pub}, {"/keys/release.pub", key.pub}}};
  // Without sizes the length check is skipped, and the hash alone decides on the content.
  for (bool sizes : {true, false}) {
    SCOPED_TRACE(sizes ? "a list with sizes" : "a list made before sizes");
    TempDir work;
    const std::string list = List("app", sizes);
    const std::string t = work.Write("t.tar.gz", Gzip(Tar(Package(key, Body(), list))));
    mkdir((work / "into").c_str(), 0700);
    auto into = OpenDir(work / "into");
    VerifiedPackage p;
    // The default limits also keep 1 GiB or 5 % free, so on a nearly full file system this fails
    // with a space error.
    auto err = UnpackVerified(t, into.Get(), keys, UnpackLimits{}, p);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(p.app, "app");
    EXPECT_EQ(p.key, "/keys/release.pub");
    EXPECT_TRUE(p.has_list);
    EXPECT_EQ(p.list, list);
    EXPECT_EQ(p.manifest.entries.size(), 3u);
    // 4096 is what file systems such as ext4 give for a small directory. The link's size of 1 is
    // the length of its target.
    EXPECT_EQ(Listing(work / "into"),
              ". drwx------ 4096 -> \n"
              "./app drwxr-xr-x 4096 -> \n"
              "./app/MANIFEST -rw-r--r-- " +
                  std::to_string(list.size()) +
                  " -> \n"
                  "./app/MANIFEST.sig -rw-r--r-- " +
                  std::to_string(key.Sign(list).size()) +
                  " -> \n"
                  "./app/usr drwxr-xr-x 4096 -> \n"
                  "./app/usr/f -rw-r--r-- 5 -> \n"
                  "./app/usr/l lrwxrwxrwx 1 -> f\n");
    std::string app;
    ASSERT_FALSE(PackageApp(t, app));
    EXPECT_EQ(app, "app");
  }
}

TEST(UnpackVerified, HostilePackagesAreRefusedAndNothingStays) {
  Signer key, other;
  const TrustedKeys keys{"/etc/deploy/keys", {{"/etc/deploy/keys/release.pub", key.pub}}};
  const std::string good_list = List();
  // 1 MiB against the 5 bytes listed; as zeros it packs down to very little.
  const std::string big(1 << 20, '\0');
  UnpackLimits unsigned_ok;
  unsigned_ok.allow_unsigned = true;
  UnpackLimits full = unsigned_ok;
  // A floor far above any real disk, so the first piece of data stops the unpacking. It is 2^63 -
  // 1 bytes, which MiB rounds down to 8796093022207.
  full.free_floor = UINT64_MAX / 2;
  const std::vector<Entry> unsigned_pkg = Without(Package(key), "app/MANIFEST.sig");
  // With neither list nor signature, Take has nothing to hold the entries against and only charges
  // their data to the space budget.
  const std::vector<Entry> plain = Without(unsigned_pkg, "app/MANIFEST");
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // with T for the tarball
    // Refused before anything is written: the same refusal with no directory to write to.
    bool before_write = true;
    // Cases that leave this out run with the defaults, under which an unsigned package is refused.
    UnpackLimits limits = {};
  } cases[] = {
      {"not signed, a large file first",
       {{"app/", '5', "", 0755}, {"app/zeros", '0', big}, {"app/MANIFEST", '0', good_list}},
       "refuse T: not signed (no MANIFEST.sig); --allow-unsigned accepts it"},
      {"not signed, with a list", unsigned_pkg,
       "refuse T: not signed (no MANIFEST.sig); --allow-unsigned accepts it"},
      {"list and signature last",
       [&] {
         // The body comes ahead of the list. Steps reads on, finds the late signature and so gives
         // this message instead of the one for unsigned packages.
         auto e = Body();
         e.insert(e.begin(), Entry{"app/", '5', "", 0755});
         e.push_back({"app/MANIFEST", '0', good_list});
         e.push_back({"app/MANIFEST.sig", '0', key.Sign(good_list)});
         return e;
       }(),
       "refuse T: MANIFEST and MANIFEST.sig must come first (made by an older make-package)"},
      {"signature before the list",
       {{"app/", '5', "", 0755},
        {"app/MANIFEST.sig", '0', key.Sign(good_list)},
        {"app/MANIFEST", '0', good_list}},
       "refuse T: MANIFEST and MANIFEST.sig must come first (made by an older make-package)"},
      {"a signature later, unsigned allowed",
       [&] {
         // With unsigned packages allowed, Steps does not read ahead. The body is already written
         // when Take meets the signature, which is why before_write is false.
         auto e = unsigned_pkg;
         e.push_back({"app/MANIFEST.sig", '0', key.Sign(good_list)});
         return e;
       }(),
       "refuse T: MANIFEST and MANIFEST.sig must come first (made by an older make-package)", false,
       unsigned_ok},
      {"first entry a file",
       {{"app", '0', "x"}},
       "refuse T: not a package (its first entry is not a directory APP/)"},
      {"first entry two levels",
       {{"app/usr/", '5'}},
       "refuse T: not a package (its first entry is not a directory APP/)"},
      {"first entry no application name",
       {{"-app/", '5'}},
       "refuse T: not a package (its first entry is not a directory APP/)"},
      {"a list over 16 MiB",
       {{"app/", '5'}, {"app/MANIFEST", '0', std::string((16 << 20) + 1, 'f')}},
       "refuse T: MANIFEST is over 16 MiB"},
      {"a signature over 4 KiB",
       {{"app/", '5'},
        {"app/MANIFEST", '0', good_list},
        {"app/MANIFEST.sig", '0', std::string(4097, 's')}},
       "refuse T: MANIFEST.sig is over 4 KiB"},
      {"signed by another key", Package(other),
       "refuse T: no trusted key in /etc/deploy/keys verifies its signature"},
      {"the list changed after signing",
       Changed(Package(key), "app/MANIFEST",
               [](Entry& e) { e.data += "f 644 0 " + std::string(64, '0') + " usr/x\n"; }),
       "refuse T: no trusted key in /etc/deploy/keys verifies its signature"},
      {"a list with no header", Package(key, Body(), good_list.substr(good_list.find("d 755"))),
       "refuse T: its signed MANIFEST names no application, version and architecture (made by an "
       "older make-package)"},
      {"the list of another application", Package(key, Body(), List("ssh")),
       "refuse T: its MANIFEST is for application ssh, not app"},
      {"a list that does not parse", Package(key, Body(), good_list + "x\n"),
       "refuse T: MANIFEST: parse MANIFEST:7: not an entry line"},
      {"content changed", Changed(Package(key), "app/usr/f", [](Entry& e) { e.data = "HELLO"; }),
       "refuse T: app/usr/f does not match its MANIFEST", false},
      {"larger than listed", Changed(Package(key), "app/usr/f", [&](Entry& e) { e.data = big; }),
       "refuse T: app/usr/f does not match its MANIFEST", false},
      {"mode changed", Changed(Package(key), "app/usr/f", [](Entry& e) { e.mode = 04755; }),
       "refuse T: app/usr/f does not match its MANIFEST", false},
      {"a link for a file",
       Changed(Package(key), "app/usr/f",
               [](Entry& e) {
                 // A link carries no data, so the file's is emptied. The list still says 'f', and
                 // Take refuses on the kind before it looks at the target.
                 e.type = '2';
                 e.data = "";
                 e.link = "/etc/shadow";
               }),
       "refuse T: app/usr/f does not match its MANIFEST", false},
      {"a link retargeted", Changed(Package(key), "app/usr/l", [](Entry& e) { e.link = "/etc"; }),
       "refuse T: app/usr/l does not match its MANIFEST", false},
      {"directory mode", Changed(Package(key), "app/usr/", [](Entry& e) { e.mode = 0777; }),
       "refuse T: app/usr does not match its MANIFEST", false},
      {"an entry not listed",
       [&] {
         // List and signature are untouched and agree; only the lookup of usr/extra in listed_
         // fails.
         auto e = Package(key);
         e.push_back({"app/usr/extra", '0', "x"});
         return e;
       }(),
       "refuse T: app/usr/extra does not match its MANIFEST", false},
      {"a listed entry missing", Without(Package(key), "app/usr/l"),
       "refuse T: app/usr/l does not match its MANIFEST", false},
      {"outside the application",
       [&] {
         // Refused on its path, before the list is consulted. The message shows the name as the
         // tarball spells it, slash included.
         auto e = Package(key);
         e.push_back({"other/", '5'});
         return e;
       }(),
       "refuse T: other/ lies outside app/", false},
      {"the list twice",
       [&] {
         // The reader refuses the repeated path before Take sees it, hence the op "unpack" and a
         // path inside the tarball.
         auto e = Package(key);
         e.push_back({"app/MANIFEST", '0', good_list});
         return e;
       }(),
       "unpack app/MANIFEST: met twice", false},
      {"unsigned, no list, the file system full", plain,
       "space T: unpacking stopped with FREE free on the package store's file system, which keeps "
       "KEEP (5 % of its size or 8796093022207 MiB, whichever is larger); what was unpacked is "
       "removed",
       false, full},
      {"unsigned, checked against its list",
       Changed(unsigned_pkg, "app/usr/f", [](Entry& e) { e.data = "HELLO"; }),
       "refuse T: app/usr/f does not match its MANIFEST", false, unsigned_ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string t = work.Write("T", Gzip(Tar(c.entries)));
    mkdir((work / "into").c_str(), 0700);
    auto into = OpenDir(work / "into");
    VerifiedPackage p;
    auto err = UnpackVerified(t, into.Get(), keys, c.limits, p);
    ASSERT_TRUE(err);
    // A copy is edited because the text of err itself is compared again below. The tarball's path
    // differs on each run, so it is shown as T.
    apputil::Error shown = *err;
    if (shown.path == t) shown.path = "T";
    if (shown.op == "space") {
      // The numbers are this machine's.
      const size_t free = shown.reason.find("with ") + 5, keep = shown.reason.find("keeps ") + 6;
      // KEEP goes in first because it stands later in the text; putting FREE in first would shift
      // the position held in `keep`.
      shown.reason.replace(keep, shown.reason.find(" (") - keep, "KEEP");
      shown.reason.replace(free, shown.reason.find(" free") - free, "FREE");
    }
    EXPECT_EQ(shown.Text(), c.error);
    // ls -A lists dot files too, and Sh captures its errors, so an empty string means the
    // directory is still there and holds nothing.
    EXPECT_EQ(Sh("ls -A " + Quote(work / "into")).out, "");
    if (c.before_write) {
      VerifiedPackage q;
      // The second run gets -1 for the directory. The same text as before shows that the refusal
      // does not depend on having one.
      auto again = UnpackVerified(t, -1, keys, c.limits, q);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Text(), err->Text());
    }
  }
}

}  // namespace
}  // namespace deploy
