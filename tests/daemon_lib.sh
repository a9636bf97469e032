# A small daemon shipped as Debian packages, for the tests that update a running service: sourced
# after lib.sh, not run.
#
# minid is a real ELF, compiled here, so that an update replaces a program that runs. It reads its
# port from the conffile /etc/minid/port and a word from the conffile /etc/minid/greeting, binds
# 127.0.0.1:PORT, leaves the foreground once it listens and /run/minid.pid names it, and
# answers every connection with "minid VERSION GREETING". `minid --ask` is its client: it prints
# the answer of the daemon on the configured port (exit status 1 when none answers).
#
#   daemon_debs DIR PORT [GCC_FLAG...]   builds into DIR (the flags, -static say, for each binary):
#     minid_1.0.deb   the daemon, its two conffiles (port PORT, greeting "hello"), maintainer
#                     scripts (postinst, prerm) and Depends on libc6
#     minid_2.0.deb   a changed binary and greeting "hello-2" (the port file is the same: the
#                     host is the one that edits it)
#     minid_3.0.deb   a binary that fails at start: its health check fails
#     start, stop, health   the steps for the package root: start the daemon (it returns once the
#                     daemon listens), stop it (bounded wait for its end), check that the daemon
#                     answers with the version in the package's MANIFEST
# Inside the root, /usr/sbin/minid --ask prints what the daemon answers.

daemon_source='
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int conf(const char *name, char *buf, int size) {
  char path[64];
  snprintf(path, sizeof path, "/etc/minid/%s", name);
  FILE *f = fopen(path, "r");
  if (!f || !fgets(buf, size, f)) { fprintf(stderr, "minid: %s: cannot be read\n", path); return -1; }
  fclose(f);
  buf[strcspn(buf, "\n")] = 0;
  return 0;
}

int main(int argc, char **argv) {
  char port[32], greeting[64];
  if (conf("port", port, sizeof port) || conf("greeting", greeting, sizeof greeting)) return 1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(port))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (argc > 1 && !strcmp(argv[1], "--ask")) {
    char line[128];
    ssize_t n;
    if (connect(s, (struct sockaddr *)&a, sizeof a) || (n = read(s, line, sizeof line)) <= 0) return 1;
    return fwrite(line, 1, n, stdout) != (size_t)n;
  }
#ifdef BROKEN
  fprintf(stderr, "minid: broken build\n");
  return 1;
#endif
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 8)) { perror("minid: 127.0.0.1"); return 1; }
  // Leaves the foreground once the pid file names the daemon: whoever started it can stop it.
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    FILE *pid = fopen("/run/minid.pid", "w");
    if (!pid || fprintf(pid, "%d\n", (int)child) < 0 || fclose(pid)) { perror("minid: /run/minid.pid"); return 1; }
    return 0;
  }
  setsid();
  if (chdir("/")) return 1;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0), dup2(null, 1), dup2(null, 2);
  for (;;) {
    int c = accept(s, 0, 0);
    if (c < 0) continue;
    dprintf(c, "minid %s %s\n", VERSION, greeting);
    close(c);
  }
}
'

# daemon_deb DIR VERSION GREETING [CFLAGS...]: DIR/minid_VERSION.deb.
daemon_deb() {
  local dir=$1 version=$2 greeting=$3
  shift 3
  local root=$dir/minid-$version
  mkdir -p "$root/DEBIAN" "$root/usr/sbin" "$root/etc/minid"
  printf '%s' "$daemon_source" | gcc -x c -O1 -DVERSION="\"$version\"" "$@" -o "$root/usr/sbin/minid" -
  echo "$daemon_port" >"$root/etc/minid/port"
  echo "$greeting" >"$root/etc/minid/greeting"
  printf '/etc/minid/port\n/etc/minid/greeting\n' >"$root/DEBIAN/conffiles"
  cat >"$root/DEBIAN/control" <<EOF
Package: minid
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: t <t@example.org>
Depends: libc6 (>= 2.34)
Description: a daemon that answers with its version
EOF
  printf '#!/bin/sh\nset -e\nmkdir -p /var/lib/minid\n' >"$root/DEBIAN/postinst"
  printf '#!/bin/sh\nset -e\n[ ! -f /run/minid.pid ] || kill "$(cat /run/minid.pid)"\n' >"$root/DEBIAN/prerm"
  chmod 755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm"
  dpkg-deb --root-owner-group -b "$root" "$dir/minid_$version.deb" >/dev/null
}

daemon_debs() {
  local dir=$1
  daemon_port=$2
  shift 2
  "$repo/scripts/deps" gcc dpkg >/dev/null
  mkdir -p "$dir"
  daemon_deb "$dir" 1.0 hello "$@"
  daemon_deb "$dir" 2.0 hello-2 "$@"
  daemon_deb "$dir" 3.0 hello-2 -DBROKEN "$@"
  printf '#!/bin/sh\nexec /usr/sbin/minid\n' >"$dir/start"
  # The daemon ends on SIGTERM; the wait for it is bounded (10 s).
  cat >"$dir/stop" <<'EOF'
#!/bin/sh
[ -f /run/minid.pid ] || exit 0
pid=$(cat /run/minid.pid)
kill "$pid" 2>/dev/null || { rm -f /run/minid.pid; exit 0; }
n=0
while kill -0 "$pid" 2>/dev/null; do
  n=$((n + 1))
  [ $n -le 100 ] || { echo "stop: minid (pid $pid) still runs" >&2; exit 1; }
  sleep 0.1
done
rm -f /run/minid.pid
EOF
  cat >"$dir/health" <<'EOF'
#!/bin/sh
want=$(sed -n 's/^version //p' "$(dirname "$0")/MANIFEST")
got=$(/usr/sbin/minid --ask) || { echo "health: minid does not answer" >&2; exit 1; }
case $got in
  "minid $want "*) exit 0 ;;
  *) echo "health: minid answers \"$got\", not version $want" >&2; exit 1 ;;
esac
EOF
  chmod 755 "$dir/start" "$dir/stop" "$dir/health"
}
