// The work directory and the saved configuration under attack: another user owns /tmp's entries
// or renames them (where /tmp lacks its sticky bit), the application's account owns directories
// that back_list names, and /tmp may be full. Attacks run as uid 1000.
#include <regex>

#include "system.h"

namespace {

// Archives /tmp/evil/etc/pwned as /tmp/evil.bz2 (member etc/pwned), readable by all: unpacked
// over "/" as root it would leave /etc/pwned.
constexpr const char* kEvilArchive = R"sh(
mkdir -p /tmp/evil/etc && echo pwned >/tmp/evil/etc/pwned
tar -cjf /tmp/evil.bz2 -C /tmp/evil etc && chmod 644 /tmp/evil.bz2
)sh";

// ---------------------------------------------------------------------------------------------
// Making the work directory.

using WorkDirMake = InstallerTest;

TEST_F(WorkDirMake, DirectoryThatCannotBeMadeStopsBeforeAnythingChanges) {
  Pkg("etc/demo.conf", "packaged\n");
  Pkg("kill_list", "demo-daemon\n");
  // Without the work directory there is no lock, and a user who made it later would own the
  // archive that the restore unpacks.
  const struct {
    const char* name;
    std::string make, reason;
  } cases[] = {
      {"full /tmp (no inode left)", "mount -t tmpfs -o nr_inodes=1,mode=1777 tmpfs /tmp",
       "no space left on device"},
      {"read-only /tmp", "mount --bind /tmp /tmp && mount -o remount,ro,bind /tmp",
       "read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Result r = root.Run(c.make + " && /opt/pkg/demo/installer");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Untimed(r.err), "TIME mkdir /tmp/databack: " + c.reason + "\n");
    EXPECT_EQ(root.Changes(), std::vector<std::string>{}) << root.ChangesText();
  }
}

TEST_F(WorkDirMake, UnsafeDirectoryIsMovedAsideAndTheRunGoesOn) {
  const struct {
    const char* name;
    std::string make;  // run as root; what uid 1000 does is run by kAsUser
    std::string reason;
    std::string kept;  // what `ls -ld` shows of the moved entry: its kind and owner
  } cases[] = {
      {"link made by another user",
       std::string(kAsUser) + "sh -c 'mkdir /tmp/mine && ln -s /tmp/mine /tmp/databack'",
       "is a symbolic link", "l 1000"},
      {"file made by another user", std::string(kAsUser) + "touch /tmp/databack", "not a directory",
       "- 1000"},
      {"directory of another user", std::string(kAsUser) + "mkdir -m 700 /tmp/databack",
       "owned by another user", "d 1000"},
      {"root's directory writable by all", "mkdir -m 777 /tmp/databack",
       "writable by group or others", "d 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    r0.Write(std::string(kPkg) + "/etc/demo.conf", "packaged\n");
    // Another user takes the names of the next seconds, each with a thousand alternatives: a
    // name that can be known in advance would stop every run. The seconds are counted from one
    // reading of the clock: a loop that read it again would skip the second it crossed into.
    sandbox::Result r = r0.Run(c.make + R"sh(
now=$(date +%s)
for s in 0 1 2 3 4 5 6 7 8 9; do
  t=$(date -d "@$((now + s))" +%Y%m%d%H%M%S); echo /tmp/databack.unsafe-$t; seq -f "/tmp/databack.unsafe-$t-%g" 999
done | )sh" + kAsUser + R"sh(xargs touch
/opt/pkg/demo/installer; echo "exit $?"
m=$(ls -d /tmp/databack.unsafe-*-????????)
stat -c '%A %u' "$m" | sed 's/^\(.\)[^ ]* /\1 /'
stat -c '%F %a %u' /tmp/databack
)sh");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    static const std::regex moved(R"(moved to /tmp/databack\.unsafe-\d{14}-[A-Za-z0-9]{8}\n)");
    EXPECT_EQ(std::regex_replace(Unstamped(r.out), moved, "moved to NEWPATH\n"),
              "[Error] unsafe work directory /tmp/databack (" + c.reason + "): moved to NEWPATH\n" +
                  Started(2) + SafeCopy("/etc/demo.conf") + Updated("/etc/demo.conf") +
                  Doc(1, 2, 0, "update sys app") + " \n" + Completed(2) + "exit 0\n" + c.kept +
                  "\ndirectory 755 0\n")
        << r.out;
  }
}

TEST_F(WorkDirMake, FreshDirectoryCannotBeTakenByARacingUser) {
  // Another user tries to make the directory again after each mkdir and rename of the installer
  // (strace stops it there with SIGSTOP): once the unsafe one has been moved aside, the fresh
  // directory must already be in place.
  root.SetTimeout(std::chrono::seconds(60));
  sandbox::Result r = root.Run(WaitFor() + kAsUser + "mkdir -m 755 /tmp/databack\n" +
                               R"sh(: >/tmp/trace
ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -o /tmp/trace \
  -e trace=mkdir,mkdirat,rename,renameat,renameat2 \
  -e inject=mkdir,mkdirat,rename,renameat,renameat2:signal=SIGSTOP \
  /opt/pkg/demo/installer | tail -n 1 &
stops=1
until ! wait_for 30 '[ $(grep -c stopped.by.SIGSTOP /tmp/trace) -ge $stops ] || grep -q ^+++ /tmp/trace' ||
  grep -q ^+++ /tmp/trace; do
  )sh" + kAsUser + R"sh(mkdir -m 755 /tmp/databack 2>/dev/null
  kill -CONT $(pidof installer); stops=$((stops + 1))
done
if ! grep -q ^+++ /tmp/trace; then echo "the installer was left stopped"; kill -KILL $(pidof installer); fi
wait $!; echo "exit $?"
stat -c '%F %a %u' /tmp/databack
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "install complete!!!\nexit 0\ndirectory 755 0\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------------------------
// The directory held for the whole run.

using WorkDirHeld = InstallerTest;

TEST_F(WorkDirHeld, RenamingItAwayMidRunChangesNothing) {
  root.Write("/etc/demo.conf", "configured\n");
  Pkg("etc/demo.conf", "packaged\n");
  Pkg("back_list", "/etc/demo.conf\n");
  // Before the restore, another user moves the work directory away (/tmp without its sticky
  // bit) and puts one of theirs in its place, with an archive of their choosing.
  Pkg("install.sh",
      std::string("#!/bin/sh\n") + kAsUser +
          "sh -c 'mv /tmp/databack /tmp/moved && mkdir -m 755 /tmp/databack && "
          "cp /tmp/evil.bz2 /tmp/databack/app-config-demo.bz2'\n",
      0755);
  sandbox::Result r = root.Run(std::string(kEvilArchive) + R"sh(
chmod 777 /tmp
/opt/pkg/demo/installer | tail -n 2; echo "exit $?"
cat /etc/demo.conf /tmp/moved/json-demo; echo
ls -A /tmp/moved /tmp/databack
test -e /etc/pwned && echo "/etc/pwned made"
true
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Completed(4) + "exit 0\nconfigured\n" + Doc(4, 4, 1, "update sys app") +
                       "\n/tmp/databack:\napp-config-demo.bz2\n\n/tmp/moved:\njson-demo\nlock\n");
}

// ---------------------------------------------------------------------------------------------
// The saved configuration: what is archived, and how it is put back.

using WorkDirRestore = InstallerTest;

TEST_F(WorkDirRestore, EntriesComeBackWithTheirModesAndOwners) {
  // The application's account owns its state; the package ships defaults over part of it, and a
  // script removes a directory that the restore must make again as it was.
  ASSERT_EQ(root.Prepare(R"sh(
mkdir -p /var/lib/demo/state && echo 'level=3' >/var/lib/demo/state/level
echo 'secret' >/var/lib/demo/key && ln -s key /var/lib/demo/key.current
chown -hR 1000:1000 /var/lib/demo && chmod 750 /var/lib/demo/state && chmod 4750 /var/lib/demo/key
)sh")
                .status,
            0);
  Pkg("var/lib/demo/key", "shipped\n");
  Pkg("var/lib/demo/key.current", "shipped\n");
  Pkg("back_list", "/var/lib/demo/key /var/lib/demo/key.current\n/var/lib/demo/state\n");
  Pkg("install.sh", "#!/bin/sh\nrm -r /var/lib/demo/state\n", 0755);
  sandbox::Result r = root.Run(R"sh(/opt/pkg/demo/installer | tail -n 2
cd /var/lib/demo && stat -c '%n %F %a %u:%g' key key.current state state/level
cat key state/level; readlink key.current; ls -A /tmp/databack
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Completed(5) +
                       "key regular file 4750 1000:1000\n"
                       "key.current symbolic link 777 1000:1000\n"
                       "state directory 750 1000:1000\n"
                       "state/level regular file 644 1000:1000\n"
                       "secret\nlevel=3\nkey\njson-demo\nlock\n");
}

TEST_F(WorkDirRestore, SavedDirectoriesGetTheirModesBackAndAnyLegalNameComesBack) {
  // The administrator's /etc/demo holds a file with a legal 250-byte name. The empty
  // /etc/demo.d (0755) is saved, then removed (remove_list) and made again by the update with
  // the package's 0700: the restore puts the administrator's mode back. /var/lib/demo (the
  // account's, 0750) only leads to the saved state: tar makes it on the way when it unpacks, and it
  // keeps its own mode and owner, even where the account names a directory so that a listing read
  // line by line would hold it.
  const std::string long_name(250, 'n');
  ASSERT_EQ(root.Prepare("mkdir -m 755 /etc/demo /etc/demo.d && echo local >/etc/demo/demo.conf && "
                         "echo long >/etc/demo/" +
                         long_name + R"sh(
mkdir -p /var/lib/demo/state && chmod 750 /var/lib/demo && chmod 700 /var/lib/demo/state
chown -R 1000:1000 /var/lib/demo
)sh" + kAsUser + "mkdir -p '/var/lib/demo/state/x\nvar/lib/demo'\n")
                .err,
            "");
  Pkg("etc/demo/demo.conf", "shipped\n");
  root.Mkdir(std::string(kPkg) + "/etc/demo.d", 0700);
  Pkg("etc/demo.d/defaults", "shipped\n");
  Pkg("var/lib/demo/state/level", "1\n");
  Pkg("back_list", "/etc/demo /etc/demo.d\n/var/lib/demo/state\n");
  Pkg("remove_list", "/etc/demo.d\n");
  sandbox::Result r =
      root.Run(R"sh(/opt/pkg/demo/installer | grep -e '^.Error' -e '^install complete'
stat -c '%n %a %u:%g' /etc/demo.d /var/lib/demo /var/lib/demo/state
cat /etc/demo/demo.conf /etc/demo/)sh" +
               long_name + "\nls -A /tmp/databack\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "install complete!!!\n/etc/demo.d 755 0:0\n/var/lib/demo 750 1000:1000\n"
            "/var/lib/demo/state 700 1000:1000\nlocal\nlong\njson-demo\nlock\n");
}

TEST_F(WorkDirRestore, LinkPlantedAfterTheBackupIsNotFollowed) {
  // The account's configuration directory becomes a link to /etc/modprobe.d between the backup
  // and the restore: the archived file, whose content the account chose, must not land there.
  ASSERT_EQ(root.Prepare(R"sh(
mkdir -p /etc/modprobe.d /var/lib/demo/conf
echo 'install usb-storage /bin/true' >/var/lib/demo/conf/evil.conf
chown -R 1000:1000 /var/lib/demo
)sh")
                .status,
            0);
  Pkg("usr/share/demo/readme", "v2\n");
  Pkg("back_list", "/var/lib/demo/conf/evil.conf\n");
  Pkg("install.sh",
      std::string("#!/bin/sh\n") + kAsUser +
          "sh -c 'mv /var/lib/demo/conf /var/lib/demo/conf.old && "
          "ln -s /etc/modprobe.d /var/lib/demo/conf'\n",
      0755);
  sandbox::Result r = root.Run(R"sh(/opt/pkg/demo/installer | tail -n 3
ls /etc/modprobe.d; ls -A /tmp/databack
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  static const std::regex stamp(R"(\.failed-\d{14}\n)");
  EXPECT_EQ(
      std::regex_replace(r.out, stamp, ".failed-STAMP\n"),
      Doc(4, 4, 1, "update sys app") +
          " \n[Error] restore /tmp/databack/app-config-demo.bz2: open /var/lib/demo/conf: too "
          "many levels of symbolic links: kept as "
          "/tmp/databack/app-config-demo.bz2.failed-STAMP\n"
          "install complete!!!\napp-config-demo.bz2.failed-STAMP\njson-demo\nlock\n");
}

TEST_F(WorkDirRestore, BackListLinkOfAnotherUserIsSavedAsALink) {
  // The account points its data directory at the program's own: saving what the link leads to
  // would put the old program back over the update.
  ASSERT_EQ(root.Prepare(std::string("mkdir -p /usr/lib/demo /var/lib/demo && echo v1 "
                                     ">/usr/lib/demo/prog && chown 1000:1000 /var/lib/demo && ") +
                         kAsUser + "ln -s /usr/lib/demo /var/lib/demo/data")
                .status,
            0);
  Pkg("usr/lib/demo/prog", "v2\n");
  Pkg("back_list", "/var/lib/demo/data\n");
  sandbox::Result r = root.Run(R"sh(/opt/pkg/demo/installer | tail -n 1
cat /usr/lib/demo/prog; stat -c '%F %u' /var/lib/demo/data
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "install complete!!!\nv2\nsymbolic link 1000\n");
}

TEST_F(WorkDirRestore, SparseFileIsSavedAndPutBackByItsData) {
  // A terabyte of holes in a saved directory: read byte by byte it would hold the run for hours.
  root.SetTimeout(std::chrono::seconds(60));
  ASSERT_EQ(root.Prepare("mkdir -p /etc/demo && echo local >/etc/demo/demo.conf").status, 0);
  Pkg("etc/demo/demo.conf", "shipped\n");
  Pkg("back_list", "/etc/demo\n");
  sandbox::Result r = root.Run(R"sh(
truncate -s 1T /etc/demo/disk.img && printf data | dd of=/etc/demo/disk.img bs=1 seek=1G conv=notrunc 2>/dev/null
/opt/pkg/demo/installer | tail -n 1
cat /etc/demo/demo.conf; stat -c '%s' /etc/demo/disk.img
[ "$(du -k /etc/demo/disk.img | cut -f1)" -lt 1024 ] && echo sparse
dd if=/etc/demo/disk.img bs=1 skip=1G count=4 2>/dev/null; echo
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "install complete!!!\nlocal\n1099511627776\nsparse\ndata\n");
}

}  // namespace
