// The package tarball, read once: gzip inflated with zlib and the tar stream parsed here, every
// entry made relative to directory descriptors.

#include "deploy/tarball.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "deploy/walk.h"

namespace deploy {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kChunk = 128 * 1024;
// Longer names than any file system takes; more extended records before one entry than any real
// tarball has.
constexpr size_t kMaxName = 4095;
constexpr uint64_t kMaxExtended = 1 << 20;
// The largest size whose padding to a whole block still fits in 64 bits.
constexpr uint64_t kMaxSize = UINT64_MAX - (kBlock - 1);
// Deeper than any real package (the checks of the unpacked tree stop there too).
constexpr size_t kMaxDepth = 256;

using apputil::Error;
using apputil::Status;
using apputil::UniqueFd;

// The inflated bytes of a gzip file (one member or several), read in order.
class Gunzip {
 public:
  explicit Gunzip(std::string path) : path_(std::move(path)), in_(new unsigned char[kChunk]) {}
  ~Gunzip() {
    if (started_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  Status Open() {
    fd_ = UniqueFd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.Valid()) return Error::Sys("open", path_, errno);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Error{"inflate", path_, "out of memory"};
    started_ = true;
    return std::nullopt;
  }

  /// Up to `n` bytes into `out`; `got` is 0 only at the end of the data.
  Status Read(unsigned char* out, size_t n, size_t& got) {
    got = 0;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n && !done_) {
      if (z_.avail_in == 0) {
        if (auto err = Fill()) return err;
        if (z_.avail_in == 0) return Error{"read", path_, "truncated gzip data"};
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        if (auto err = NextMember()) return err;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Error{"read", path_,
                     std::string("corrupt gzip data (") + (z_.msg ? z_.msg : "?") + ")"};
      }
    }
    got = n - z_.avail_out;
    return std::nullopt;
  }

  /// Exactly `n` bytes; the end of the data before them is an error.
  Status ReadFull(unsigned char* out, size_t n, bool& at_end) {
    size_t total = 0;
    at_end = false;
    while (total < n) {
      size_t got = 0;
      if (auto err = Read(out + total, n - total, got)) return err;
      if (got == 0) {
        at_end = true;
        return std::nullopt;
      }
      total += got;
    }
    return std::nullopt;
  }

 private:
  Status Fill() {
    for (;;) {
      const ssize_t r = read(fd_.Get(), in_.get(), kChunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error::Sys("read", path_, errno);
      z_.next_in = in_.get();
      z_.avail_in = static_cast<uInt>(r);
      return std::nullopt;
    }
  }

  // After a member's end: another member, or only zero bytes to the end of the file.
  Status NextMember() {
    for (;;) {
      while (z_.avail_in > 0 && *z_.next_in == 0) {
        ++z_.next_in;
        --z_.avail_in;
        zeros_ = true;
      }
      if (z_.avail_in > 0) break;
      if (auto err = Fill()) return err;
      if (z_.avail_in == 0) {
        done_ = true;
        return std::nullopt;
      }
    }
    if (zeros_ || *z_.next_in != 0x1f)
      return Error{"read", path_, "trailing garbage after the gzip data"};
    inflateReset(&z_);
    return std::nullopt;
  }

  std::string path_;
  UniqueFd fd_;
  z_stream z_{};
  bool started_ = false;
  bool done_ = false;
  bool zeros_ = false;
  std::unique_ptr<unsigned char[]> in_;
};

// A numeric header field: octal (spaces and NULs around it), or GNU's base-256.
bool Number(const unsigned char* field, size_t len, uint64_t& value) {
  value = 0;
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return false;  // negative or too large
    for (size_t i = 1; i < len; ++i) {
      if (value >> 56) return false;
      value = value << 8 | field[i];
    }
    return true;
  }
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) return false;
    value = value * 8 + (field[i] - '0');
    digits = true;
  }
  for (; i < len; ++i) {
    if (field[i] != ' ' && field[i] != 0) return false;
  }
  return digits;
}

std::string Field(const unsigned char* field, size_t len) {
  const void* nul = std::memchr(field, 0, len);
  return std::string(reinterpret_cast<const char*>(field),
                     nul ? static_cast<const unsigned char*>(nul) - field : len);
}

bool Checksum(const unsigned char* h) {
  uint64_t stored = 0;
  if (!Number(h + 148, 8, stored)) return false;
  uint64_t sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
    sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return stored == sum || static_cast<int64_t>(stored) == signed_sum;
}

// The records "LEN KEY=VALUE\n" of a pax extended header, into `out`.
bool PaxRecords(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return false;
    uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') return false;
    const std::string_view record = data.substr(space + 1, len - space - 2);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    out[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
    data.remove_prefix(len);
  }
  return true;
}

// Where the entries go: `into`, each entry's directory reached afresh (or kept from the last
// entry) without following a link.
class Tree {
 public:
  explicit Tree(int into) : into_(into) {}

  /// The directory that holds `path`, made (0700) where missing; `leaf` its last element.
  Status Parent(const std::string& name, const std::vector<std::string_view>& elements, int& fd) {
    const std::string dir = Join(elements, elements.size() - 1);
    if (parent_.Valid() && dir == parent_path_) {
      fd = parent_.Get();
      return std::nullopt;
    }
    UniqueFd cur(openat(into_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.Valid()) return Error::Sys("open", ".", errno);
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      const std::string e(elements[i]);
      const std::string walked = Join(elements, i + 1);
      UniqueFd next(openat(cur.Get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.Valid() && errno == ENOENT) {
        // A directory the tarball names no entry for: made as tar makes it.
        if (mkdirat(cur.Get(), e.c_str(), 0700) != 0) return Error::Sys("mkdir", walked, errno);
        implicit_.insert(walked);
        modes_[walked] = 0755;
        next =
            UniqueFd(openat(cur.Get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!next.Valid()) {
        if (errno == ELOOP || errno == ENOTDIR) {
          struct stat st;
          const bool link =
              fstatat(cur.Get(), e.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
          return Error{
              "unpack", name,
              link ? "lies below a link (" + walked + ")" : "lies below a file (" + walked + ")"};
        }
        return Error::Sys("open", walked, errno);
      }
      cur = std::move(next);
    }
    parent_ = std::move(cur);
    parent_path_ = dir;
    fd = parent_.Get();
    return std::nullopt;
  }

  /// Whether `path` was made as a parent of an earlier entry, with no entry of its own yet.
  bool TakeImplicit(const std::string& path) { return implicit_.erase(path) > 0; }
  void SetMode(const std::string& path, unsigned mode) { modes_[path] = mode; }

  /// Gives every directory its mode, the deepest first (a mode without search permission
  /// would otherwise bar the way to those below it).
  Status FinishModes() {
    parent_ = UniqueFd();
    std::vector<std::pair<std::string, unsigned>> dirs(modes_.begin(), modes_.end());
    std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
      return std::count(a.first.begin(), a.first.end(), '/') >
             std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [path, mode] : dirs) {
      std::string leaf;
      UniqueFd parent = OpenParent(into_, path, leaf);
      if (!parent.Valid()) return Error::Sys("open", path, errno);
      UniqueFd d(
          openat(parent.Get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!d.Valid()) return Error::Sys("open", path, errno);
      if (fchmod(d.Get(), mode) != 0) return Error::Sys("chmod", path, errno);
    }
    return std::nullopt;
  }

 private:
  int into_;
  UniqueFd parent_;
  std::string parent_path_;
  std::set<std::string> implicit_;
  std::map<std::string, unsigned> modes_;
};

}  // namespace

struct TarReader::Impl {
  Impl(std::string tarball, int into)
      : gz(tarball), tarball(std::move(tarball)), tree(into), buf(new unsigned char[kChunk]) {}

  Gunzip gz;
  std::string tarball;
  Tree tree;
  bool opened = false;
  std::string last = "the start";  // the entry before, for errors in the stream
  uint64_t size = 0, left = 0;     // the current entry's data length, and what is left with padding
  std::set<std::string> seen;
  std::unique_ptr<unsigned char[]> buf;

  Error Bad(const std::string& why) const { return Error{"read", tarball, why}; }

  // The current entry's remaining data and padding, each useful piece given to `each`.
  Status Data(const std::function<Status(std::string_view)>& each) {
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      bool end = false;
      if (auto err = gz.ReadFull(buf.get(), want, end)) return err;
      if (end) return Bad("truncated tar data (in " + last + ")");
      const uint64_t padded = size + (kBlock - size % kBlock) % kBlock;
      const uint64_t done = padded - left;
      const size_t useful =
          done >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(want, size - done));
      left -= want;
      if (useful > 0 && each) {
        if (auto err = each(std::string_view(reinterpret_cast<char*>(buf.get()), useful)))
          return err;
      }
    }
    return std::nullopt;
  }

  // After the first zero block: nothing but zeros to the end.
  Status Rest() {
    for (;;) {
      size_t got = 0;
      if (auto err = gz.Read(buf.get(), kChunk, got)) return err;
      if (got == 0) return std::nullopt;
      if (!std::all_of(buf.get(), buf.get() + got, [](unsigned char c) { return c == 0; }))
        return Bad("trailing garbage after the end of the tar data");
    }
  }

  // The next header block, its data waiting; `end` at the end blocks.
  Status Header(TarEntry& e, bool& end) {
    unsigned char h[kBlock];
    bool at_end = false;
    if (auto err = gz.ReadFull(h, kBlock, at_end)) return err;
    if (at_end) return Bad("truncated tar data (no end after " + last + ")");
    if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) {
      end = true;
      return Rest();
    }
    if (!Checksum(h)) return Bad("corrupt tar header after " + last);
    e = TarEntry{};
    e.type = static_cast<char>(h[156]);
    uint64_t mode = 0;
    if (!Number(h + 100, 8, mode) || !Number(h + 124, 12, e.size))
      return Bad("corrupt tar header after " + last);
    if (e.size > kMaxSize) return Bad("a size too large after " + last);
    e.mode = static_cast<unsigned>(mode & 07777);
    e.name = Field(h, 100);
    // The ustar prefix; GNU's own format ("ustar  ") keeps other fields there.
    if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != 0)
      e.name = Field(h + 345, 155) + "/" + e.name;
    e.linkname = Field(h + 157, 100);
    size = e.size;
    left = size + (kBlock - size % kBlock) % kBlock;
    return std::nullopt;
  }

  Status Next(TarEntry& e, bool& end) {
    end = false;
    if (!opened) {
      if (auto err = gz.Open()) return err;
      opened = true;
    }
    if (auto err = Data(nullptr)) return err;
    // This entry's extended headers, bounded together and forgotten after it.
    std::map<std::string, std::string> pax;
    std::optional<std::string> long_name, long_link;
    uint64_t extended = 0;
    for (;;) {
      if (auto err = Header(e, end)) return err;
      if (end) return std::nullopt;
      if (e.type != 'L' && e.type != 'K' && e.type != 'x' && e.type != 'g') break;
      if (e.size > kMaxExtended - extended) return Bad("extended headers over 1 MiB after " + last);
      extended += e.size;
      std::string data;
      data.reserve(static_cast<size_t>(e.size));
      if (auto err = Data([&](std::string_view piece) {
            data.append(piece);
            return Status();
          }))
        return err;
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      if (e.type == 'L') long_name = Field(bytes, data.size());
      if (e.type == 'K') long_link = Field(bytes, data.size());
      if (e.type == 'x' && !PaxRecords(data, pax))
        return Bad("a corrupt extended header after " + last);
      if (e.type == 'g') {
        // Global records would steer every later entry: those that name or size one are
        // refused, the others (times, comments) have no use here.
        std::map<std::string, std::string> global;
        if (!PaxRecords(data, global)) return Bad("a corrupt extended header after " + last);
        for (const auto& [key, value] : global) {
          if (key == "path" || key == "linkpath" || key == "size" || key.starts_with("GNU.sparse"))
            return Bad("a global extended header that sets " + key + " after " + last);
        }
      }
    }
    if (auto it = pax.find("path"); it != pax.end()) e.name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) e.linkname = it->second;
    if (auto it = pax.find("size"); it != pax.end()) {
      const std::string& s = it->second;
      if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), ::isdigit))
        return Bad("a corrupt extended header after " + last);
      e.size = size = std::stoull(s);
      left = size + (kBlock - size % kBlock) % kBlock;
    }
    for (const auto& [key, value] : pax) {
      if (key.starts_with("GNU.sparse"))
        return Error{"unpack", e.name, "a sparse file, which packages do not hold"};
    }
    // Readers differ on which of a pax record and a GNU long name wins: one that names an
    // entry twice, two ways, is refused rather than read one way here and another elsewhere.
    if (long_name && pax.count("path") && pax["path"] != *long_name)
      return Error{"unpack", *long_name, "named two ways by its extended headers"};
    if (long_link && pax.count("linkpath") && pax["linkpath"] != *long_link)
      return Error{"unpack", e.name, "linked two ways by its extended headers"};
    if (long_name) e.name = *long_name;
    if (long_link) e.linkname = *long_link;
    last = e.name;
    return Check(e);
  }

  // The entry's name and kind, before anything is made for it.
  Status Check(TarEntry& e) {
    const auto refuse = [&](std::string why) { return Error{"unpack", e.name, std::move(why)}; };
    std::string_view name = e.name;
    while (name.starts_with("./")) name.remove_prefix(2);
    if (e.name.empty()) return refuse("an empty name");
    if (name.starts_with("/")) return refuse("an absolute name");
    if (e.name.size() > kMaxName) return refuse("a name too long");
    const auto elements = Elements(name);
    if (std::find(elements.begin(), elements.end(), "..") != elements.end())
      return refuse("a \"..\" element");
    if (elements.size() > kMaxDepth) return refuse("nested too deep");
    e.path = Join(elements, elements.size());
    if (elements.empty()) {
      // "./": the directory unpacked into, which keeps its own mode.
      if (e.type != '5') return refuse("not a directory");
      return std::nullopt;
    }
    if (!seen.insert(e.path).second) return refuse("met twice");
    if (name.ends_with("/") && e.type != '5') return refuse("not a directory, named as one");
    switch (e.type) {
      case '0':
      case '\0':
      case '7':
        e.type = '0';
        return std::nullopt;
      case '2':
        if (e.linkname.empty()) return refuse("a link to nothing");
        return std::nullopt;
      case '5':
        return std::nullopt;
      case '1':
        return refuse("a hard link, which packages do not hold");
      case '3':
      case '4':
        return refuse("a device, which packages do not hold");
      case '6':
        return refuse("a FIFO, which packages do not hold");
      default:
        return refuse(std::string("an entry of unknown type '") + e.type + "'");
    }
  }

  Status Make(const TarEntry& e, const DataCheck& check, const std::string_view* held) {
    if (e.path.empty()) return held ? std::nullopt : Data(nullptr);
    const auto elements = Elements(e.path);
    int parent = -1;
    if (auto err = tree.Parent(e.name, elements, parent)) return err;
    const std::string leaf(elements.back());
    if (e.type == '5') {
      if (!tree.TakeImplicit(e.path) && mkdirat(parent, leaf.c_str(), 0700) != 0)
        return Error::Sys("mkdir", e.name, errno);
      tree.SetMode(e.path, e.mode);
      return held ? std::nullopt : Data(nullptr);
    }
    if (e.type == '2') {
      if (symlinkat(e.linkname.c_str(), parent, leaf.c_str()) != 0)
        return Error::Sys("symlink", e.name, errno);
      return held ? std::nullopt : Data(nullptr);
    }
    UniqueFd fd(
        openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return Error::Sys("create", e.name, errno);
    const int out = fd.Get();
    const auto write = [&](std::string_view piece) -> Status {
      if (check) {
        if (auto err = check(piece)) return err;
      }
      if (auto err = apputil::WriteAll(out, piece)) return err.At("write", e.name);
      return std::nullopt;
    };
    if (auto err = held ? write(*held) : Data(write)) return err;
    if (fchmod(out, e.mode) != 0) return Error::Sys("chmod", e.name, errno);
    if (auto err = fd.Close()) return err.At("close", e.name);
    return std::nullopt;
  }
};

TarReader::TarReader(std::string tarball, int into)
    : impl_(std::make_unique<Impl>(std::move(tarball), into)) {}
TarReader::~TarReader() = default;

Status TarReader::Next(TarEntry& e, bool& end) {
  TarEntry next;
  if (auto err = impl_->Next(next, end)) return err;
  if (!end) e = std::move(next);
  return std::nullopt;
}

Status TarReader::Read(std::string& out) {
  out.clear();
  return impl_->Data([&](std::string_view piece) {
    out.append(piece);
    return Status();
  });
}

Status TarReader::Skip() { return impl_->Data(nullptr); }

Status TarReader::Make(const TarEntry& e, const DataCheck& check) {
  return impl_->Make(e, check, nullptr);
}

Status TarReader::MakeEarlier(const TarEntry& e, std::string_view data) {
  return impl_->Make(e, nullptr, &data);
}

Status TarReader::Finish() { return impl_->tree.FinishModes(); }

apputil::Status Unpack(const std::string& tarball, int into, std::vector<std::string>& names) {
  names.clear();
  TarReader reader(tarball, into);
  for (;;) {
    TarEntry e;
    bool end = false;
    if (auto err = reader.Next(e, end)) return err;
    if (end) return reader.Finish();
    if (!e.path.empty()) {
      std::string_view name = e.name;
      while (name.starts_with("./")) name.remove_prefix(2);
      names.push_back(std::string(name));
    }
    if (auto err = reader.Make(e)) return err;
  }
}

}  // namespace deploy
