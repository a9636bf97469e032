#!/usr/bin/python3
"""Block-level recording and replay for the power-cut test (tests/powercut_test.sh).

  powercut.py serve IMAGE LOG MOUNTPOINT
      Serves a FUSE file system at MOUNTPOINT holding one file, "disk", backed by IMAGE. A loop
      device over MOUNTPOINT/disk carries the file system under test: every WRITE that reaches
      this daemon is appended to LOG (offset and bytes), and every FSYNC or FLUSH is appended as
      a barrier. Single-threaded, so LOG is in the order the requests were answered.
  powercut.py commits PUMP GROWN MOUNTPOINT DIR...
      Until stopped: at every open on the file system at MOUNTPOINT that follows a change in a
      DIR, holds the open, writes a byte of PUMP and flushes it (which commits the journal then
      and there, as its timer or another program's fsync may at any moment), starts writing
      GROWN's dirty pages back (as the kernel may), and lets the open go on. Prints "ready" once
      it watches.
  powercut.py probe LOG START PATTERN
      Exit 0 when, among LOG's records from byte START on, a write holding PATTERN is followed by
      a barrier: an fsync in the file system above arrived here as one.
  powercut.py plan LOG START MAX
      Prints the crash states of the records from byte START on, one a line, "SPEC<TAB>WHAT":
      the state at every barrier (every write before it on disk), then between barriers: the
      first half of an interval's writes, all of them but its first, and all before its last
      write of more than a sector plus the first half of that one's sectors (torn). When there
      are more than MAX, every barrier state is kept and the others are sampled evenly.
  powercut.py dump LOG START WORD...
      Lists the records, naming the WORDs each write holds (to see where a file reached the disk).
  powercut.py apply LOG START IMAGE SPEC
      Writes onto IMAGE (a copy of the image as it was at START) the writes SPEC names:
      "upto:N" the writes among the first N records, "skip:N:J" the same but record J,
      "torn:J:BYTES" the writes before record J and the first BYTES bytes of record J.
"""
import errno
import os
import stat
import struct
import sys

HEADER = struct.Struct("<cQI")  # kind (b"W" write, b"F" barrier), offset, length
# A disk writes a sector whole or not at all; ext4 here has blocks of one such 4096-byte sector.
SECTOR = 4096


def read_log(path, start):
    """Records (kind, offset, length, position of the data in the log) from byte `start` on."""
    records = []
    with open(path, "rb") as log:
        log.seek(start)
        pos = start
        while True:
            head = log.read(HEADER.size)
            if len(head) < HEADER.size:
                break
            kind, offset, length = HEADER.unpack(head)
            pos += HEADER.size
            records.append((kind, offset, length, pos))
            if kind == b"W":
                log.seek(length, os.SEEK_CUR)
                pos += length
    return records


def serve(image, log_path, mountpoint):
    from fusepy import FUSE, FuseOSError, Operations

    class Disk(Operations):
        def __init__(self):
            self.fd = os.open(image, os.O_RDWR)
            self.log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

        def barrier(self):
            os.write(self.log, HEADER.pack(b"F", 0, 0))

        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
            if path != "/disk":
                raise FuseOSError(errno.ENOENT)
            st = os.fstat(self.fd)
            return {"st_mode": stat.S_IFREG | 0o600, "st_nlink": 1, "st_size": st.st_size}

        def readdir(self, path, fh):
            return [".", "..", "disk"]

        def open(self, path, flags):
            return 0

        def read(self, path, size, offset, fh):
            return os.pread(self.fd, size, offset)

        def write(self, path, data, offset, fh):
            # One append a record: the log read while this runs ends on a record's boundary.
            os.write(self.log, HEADER.pack(b"W", offset, len(data)) + data)
            return os.pwrite(self.fd, data, offset)

        def fsync(self, path, datasync, fh):
            self.barrier()
            return 0

        def flush(self, path, fh):
            self.barrier()
            return 0

        def truncate(self, path, length, fh=None):
            raise FuseOSError(errno.EPERM)

        def destroy(self, path):
            os.close(self.log)

    FUSE(Disk(), mountpoint, foreground=True, nothreads=True, big_writes=True,
         max_write=131072)


def commits(pump, grown, fs, dirs):
    """At every open on the file system `fs` that follows a change in one of `dirs`, holds the
    open, commits the journal, writes `grown` back and lets the open go on: what the journal's
    timer or another program's fsync, and the kernel's writeback, may do at any moment, done
    between each step of the run and the next."""
    import ctypes
    import signal
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                   ctypes.c_char_p]
    libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    fan_class_content, fan_cloexec, fan_allow = 0x4, 0x1, 0x1
    fan_mark_add, fan_mark_filesystem, fan_open_perm, fan_ondir = 0x1, 0x100, 0x10000, 0x40000000
    # modify, attrib, close-write, moved-from, moved-to, create, delete
    changes = 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x100 | 0x200
    sync_file_range_write = 0x2

    def check(result, what):
        if result < 0:
            raise OSError(ctypes.get_errno(), what)
        return result

    inotify = check(libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK), "inotify_init1")
    for d in dirs:
        check(libc.inotify_add_watch(inotify, d.encode(), changes), "inotify_add_watch " + d)
    fan = check(libc.fanotify_init(fan_class_content | fan_cloexec, os.O_RDONLY), "fanotify_init")
    pump_fd = os.open(pump, os.O_WRONLY | os.O_CREAT, 0o600)
    grown_fd = os.open(grown, os.O_RDONLY)
    check(libc.fanotify_mark(fan, fan_mark_add | fan_mark_filesystem, fan_open_perm | fan_ondir,
                             -100, fs.encode()), "fanotify_mark " + fs)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    event = struct.Struct("<IBBHQii")  # fanotify_event_metadata
    print("ready", flush=True)
    while True:
        buf = os.read(fan, 4096)
        changed = False
        try:
            while os.read(inotify, 65536):
                changed = True
        except BlockingIOError:
            pass
        if changed:
            os.pwrite(pump_fd, b"x", 0)
            os.fsync(pump_fd)
            libc.sync_file_range(grown_fd, 0, 0, sync_file_range_write)
        pos = 0
        while pos + event.size <= len(buf):
            length, _, _, _, _, fd, _ = event.unpack_from(buf, pos)
            if fd >= 0:
                os.write(fan, struct.pack("<iI", fd, fan_allow))
                os.close(fd)
            pos += length


def probe(log_path, start, pattern):
    pattern = pattern.encode()
    seen = False
    with open(log_path, "rb") as log:
        for kind, _, length, pos in read_log(log_path, start):
            if kind == b"W" and not seen:
                log.seek(pos)
                seen = pattern in log.read(length)
            elif kind == b"F" and seen:
                return 0
    print("no barrier after a write holding %r" % pattern, file=sys.stderr)
    return 1


def plan(log_path, start, limit):
    records = read_log(log_path, start)
    barriers, between = [], []
    interval = []  # indices of the writes since the last barrier
    n_barrier = 0

    def close_interval(end):
        n = len(interval)
        where = "after barrier %d" % n_barrier
        if n >= 2:
            between.append(("upto:%d" % interval[n // 2],
                            "%s, %d of its %d unflushed writes on disk" % (where, n // 2, n)))
            between.append(("skip:%d:%d" % (end, interval[0]),
                            "%s, its %d unflushed writes but the first on disk" % (where, n)))
        torn = [j for j in interval if records[j][2] > SECTOR]
        if torn:
            last = torn[-1]
            length = records[last][2]
            keep = max(SECTOR, length // 2 // SECTOR * SECTOR)
            between.append(("torn:%d:%d" % (last, keep),
                            "%s, %d unflushed writes, the last of more than a sector torn"
                            " after %d of %d bytes" % (where, n, keep, length)))

    barriers.append(("upto:0", "before the update's first write"))
    for i, (kind, _, _, _) in enumerate(records):
        if kind == b"W":
            interval.append(i)
            continue
        if not interval:
            continue  # nothing new since the last barrier: the same state
        close_interval(i)
        interval.clear()
        n_barrier += 1
        barriers.append(("upto:%d" % (i + 1), "at barrier %d (record %d)" % (n_barrier, i)))
    if interval:
        close_interval(len(records))
    room = max(0, limit - len(barriers))
    if len(between) > room:
        step = len(between) / room if room else 0
        between = [between[int(k * step)] for k in range(room)]
    for spec, what in barriers + between:
        print("%s\t%s" % (spec, what))
    return 0


def apply(log_path, start, image, spec):
    parts = spec.split(":")
    records = read_log(log_path, start)
    torn = None
    if parts[0] == "upto":
        chosen = range(int(parts[1]))
        skip = -1
    elif parts[0] == "skip":
        chosen, skip = range(int(parts[1])), int(parts[2])
    elif parts[0] == "torn":
        chosen, skip, torn = range(int(parts[1]) + 1), -1, (int(parts[1]), int(parts[2]))
    else:
        print("bad state %s" % spec, file=sys.stderr)
        return 2
    fd = os.open(image, os.O_WRONLY)
    with open(log_path, "rb") as log:
        for i in chosen:
            kind, offset, length, pos = records[i]
            if kind != b"W" or i == skip:
                continue
            if torn and i == torn[0]:
                length = torn[1]
            log.seek(pos)
            os.pwrite(fd, log.read(length), offset)
    os.close(fd)
    return 0


def dump(log_path, start, words):
    """One line a record, naming the words its data holds: where a file's bytes reached the disk."""
    with open(log_path, "rb") as log:
        for i, (kind, offset, length, pos) in enumerate(read_log(log_path, start)):
            log.seek(pos)
            data = log.read(length) if kind == b"W" else b""
            found = [w for w in words if w.encode() in data]
            print("%d %s %d %d %s" % (i, kind.decode(), offset, length, " ".join(found)))
    return 0


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "serve" and len(argv) == 5:
        serve(argv[2], argv[3], argv[4])
        return 0
    if cmd == "commits" and len(argv) >= 6:
        commits(argv[2], argv[3], argv[4], argv[5:])
        return 0
    if cmd == "probe" and len(argv) == 5:
        return probe(argv[2], int(argv[3]), argv[4])
    if cmd == "plan" and len(argv) == 5:
        return plan(argv[2], int(argv[3]), int(argv[4]))
    if cmd == "apply" and len(argv) == 6:
        return apply(argv[2], int(argv[3]), argv[4], argv[5])
    if cmd == "dump" and len(argv) >= 4:
        return dump(argv[2], int(argv[3]), argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
