#include "install/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <utility>

#include "apputil/fd.h"
#include "install/output.h"

namespace install {

namespace {

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// Bytes of the well-formed UTF-8 sequence that starts `text`; when there is none, 0, with `bad`
// the bytes of its longest well-formed start (at least 1), which one replacement character
// stands for.
size_t Utf8Length(std::string_view text, size_t& bad) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) lo = 0xa0;  // no overlong form
    if (lead == 0xed) hi = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) lo = 0x90;  // no overlong form
    if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= text.size() || byte(i) < (i == 1 ? lo : 0x80) || byte(i) > (i == 1 ? hi : 0xbf)) {
      bad = i;
      return 0;
    }
  }
  return len;
}

// `text` as a JSON string, as the JSON library writes it without forcing ASCII: '"', '\' and the
// control characters escaped, the rest of valid UTF-8 kept, each invalid sequence replaced by
// U+FFFD.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The characters that have a short escape, and the letter after the backslash.
  static constexpr std::pair<unsigned char, char> kShort[] = {
      {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      if (const size_t len = Utf8Length(text.substr(i), bad)) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out += "\xef\xbf\xbd";
        i += bad;
      }
      continue;
    }
    ++i;
    if (c >= 0x20 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    const auto* esc = std::find_if(std::begin(kShort), std::end(kShort),
                                   [c](const auto& e) { return e.first == c; });
    out += '\\';
    if (esc != std::end(kShort)) {
      out += esc->second;
    } else {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
}

}  // namespace

// Put together by hand: the document is written once per installed file, and building it with a
// JSON library cost more than all the rest of the per-file work in user space.
std::string StatusDocument(const Loger& loger) {
  std::string doc;
  doc.reserve(128 + loger.Error.size() + loger.Step.size() + loger.Description.size());
  for (auto [key, value] : {std::pair{"{\"now\":", loger.Now},
                            {",\"total\":", loger.Total},
                            {",\"complete\":", loger.Complete},
                            {",\"reboot\":", loger.Reboot}}) {
    doc += key;
    AppendInt(doc, value);
  }
  for (auto [key, text] : {std::pair{",\"error\":", &loger.Error},
                           {",\"step\":", &loger.Step},
                           {",\"description\":", &loger.Description}}) {
    doc += key;
    AppendString(doc, *text);
  }
  doc += '}';
  return doc;
}

void StatusFile::Write(const Loger& loger, std::string_view said) {
  std::string doc = StatusDocument(loger);
  std::string out;
  out.reserve(said.size() + doc.size() + 2);
  out.append(said).append(doc).append(" \n");
  Say(out);
  // Written over the old document, then cut to length: the same bytes as emptying the file
  // first, but a file emptied and rewritten at every package file makes some file systems (ext4)
  // wait for a disk write each time, and readers never find it empty.
  if (!fd_.Valid()) {
    fd_ = apputil::UniqueFd(
        openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_.Valid()) return;
    length_ = SIZE_MAX;
  }
  size_t done = 0;
  while (done < doc.size()) {
    ssize_t n = pwrite(fd_.Get(), doc.data() + done, doc.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Documents grow as the run goes on: most writes leave nothing to cut.
  if (length_ == SIZE_MAX || done < length_) {
    if (ftruncate(fd_.Get(), static_cast<off_t>(done)) != 0) done = SIZE_MAX;
  }
  length_ = done;
}

}  // namespace install
