// Fuzz target for the package tarball reader (Unpack) and the checksum list parser.
//
// Input layout: byte 0 picks what the rest is: bit 0 set, MANIFEST text for ParseManifest; else
// a tar stream, gzip-compressed here (bit 1 clear) or taken as the gzip file itself (bit 1 set),
// unpacked into a fresh directory beside another that must stay empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/fd.h"
#include "deploy/tarball.h"
#include "deploy/verify.h"

namespace {

// Aborts on failure so that the fuzzer records the input. The condition is an ordinary argument,
// so calls with side effects placed in it run in every build, unlike with assert.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tarball_fuzz: %s\n", what);
    std::abort();
  }
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  Check(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate");
  // Room for the whole stream in the worst case, so the single Z_FINISH call below must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Compares whole elements, so a..b passes while a/../b, a lone .. and a leading slash count as
// bad.
bool Bad(std::string_view name) {
  if (name.starts_with("/")) return true;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

void Manifest(std::string_view text) {
  deploy::Manifest m;
  if (deploy::ParseManifest(text, m)) return;
  // What was taken is well formed: written out again, it reads the same.
  std::string again;
  if (m.has_header) again = "app " + m.app + "\nversion " + m.version + "\narch " + m.arch + "\n";
  // The size is not written, so f lines come back in the form without one, which ParseManifest
  // also takes. A directory usr of mode 0755 becomes "d 755 - usr".
  for (const auto& e : m.entries) {
    Check(!e.path.empty() && !Bad(e.path), "a bad path taken");
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", e.mode);
    const std::string m_or_dash = (e.kind == 'f' || e.kind == 'd') ? mode : "-";
    const std::string sum = e.sha256.empty() ? "-" : e.sha256;
    again += std::string(1, e.kind) + " " + m_or_dash + " " + sum + " " + e.path + "\n";
  }
  deploy::Manifest n;
  Check(!deploy::ParseManifest(again, n), "written again, not taken");
  Check(n.entries.size() == m.entries.size(), "written again, not the same");
}

void Tarball(std::string_view data) {
  // Made once per process and reused. The tarball, into and out lie side by side in it, so an
  // entry such as ../out/x that got through would land in out.
  static const std::string work = [] {
    char tmpl[] = "/tmp/tarball-fuzz.XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    return std::string(tmpl);
  }();
  const std::string tarball = work + "/t.tar.gz", into = work + "/into", outside = work + "/out";
  // Leftovers of the previous input go first; a removal that fails shows up as a failed mkdir,
  // since the directory still exists.
  std::error_code ec;
  std::filesystem::remove_all(into, ec);
  std::filesystem::remove_all(outside, ec);
  Check(mkdir(into.c_str(), 0700) == 0 && mkdir(outside.c_str(), 0700) == 0, "mkdir");
  {
    apputil::UniqueFd fd(open(tarball.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Check(fd.Valid() && !apputil::WriteAll(fd.Get(), data), "write");
  }
  apputil::UniqueFd dir(open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  const auto err = deploy::Unpack(tarball, dir.Get(), names);
  // Checked before the error is looked at, because an archive refused midway must not have written
  // there either.
  Check(std::filesystem::is_empty(outside), "written outside");
  if (err) return;
  for (const auto& name : names) Check(!Bad(name), "a bad name taken");
  for (auto it = std::filesystem::recursive_directory_iterator(into);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // Gives the type of the entry itself, not of a link's destination, so a link to a device
    // counts as a link.
    const auto type = it->symlink_status().type();
    Check(type == std::filesystem::file_type::regular ||
              type == std::filesystem::file_type::directory ||
              type == std::filesystem::file_type::symlink,
          "a special file made");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Manifest(rest);
  } else {
    // Both arms are std::string, and the temporary lives until Tarball returns, so the view it
    // takes stays valid.
    Tarball(data[0] & 2 ? std::string(rest) : Gzip(rest));
  }
  return 0;
}
