// Fuzz target for the list-file reader: SplitList, ReadList and SplitBlanks.
//
// Input layout: byte 0 picks the blanks given to SplitBlanks (its low two bits give how many of
// the following bytes form the blank set; 0 means the default " \t"); the rest is the content.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/fd.h"
#include "apputil/listfile.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view entry = {}) {
  std::fprintf(stderr, "listfile_fuzz: %s (entry of %zu bytes)\n", what, entry.size());
  std::abort();
}

void Check(bool ok, const char* what, std::string_view entry = {}) {
  if (!ok) Fail(what, entry);
}

// The content with every LF gone and, on each LF-terminated line, one CR right before the LF
// gone: what the entries of SplitList must add up to.
std::string Expected(std::string_view content) {
  std::string out;
  size_t lf;
  while ((lf = content.find('\n')) != std::string_view::npos) {
    std::string_view line = content.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    content.remove_prefix(lf + 1);
  }
  out += content;
  return out;
}

void CheckSplitList(std::string_view content) {
  const std::vector<std::string> entries = apputil::SplitList(content);
  std::string joined;
  size_t full_pieces = 0;
  for (const std::string& e : entries) {
    Check(!e.empty(), "empty entry");
    Check(e.size() <= apputil::kListPiece, "entry longer than kListPiece", e);
    Check(e.find('\n') == std::string::npos, "LF inside an entry", e);
    if (e.size() == apputil::kListPiece) ++full_pieces;
    joined += e;
  }
  Check(joined == Expected(content), "entries do not add up to the content minus line ends");
  // Each line gives at most one piece shorter than kListPiece.
  size_t lines = 1;
  for (char c : content) lines += c == '\n';
  Check(entries.size() - full_pieces <= lines, "more short pieces than lines");
  // Entries are pieces of the content, in order.
  size_t at = 0;
  for (const std::string& e : entries) {
    const size_t found = content.find(e, at);
    Check(found != std::string_view::npos, "entry not found in order", e);
    at = found + e.size();
  }
  // Splitting is stable: the entries joined with LF split into the same entries, unless an entry
  // ends in CR (the LF added after it would drop that CR).
  bool rejoinable = true;
  std::string rejoined;
  for (const std::string& e : entries) {
    if (e.back() == '\r') rejoinable = false;
    rejoined += e;
    rejoined += '\n';
  }
  if (rejoinable) Check(apputil::SplitList(rejoined) == entries, "rejoined entries split apart");
}

void CheckReadList(std::string_view content) {
  apputil::UniqueFd fd(memfd_create("listfile_fuzz", MFD_CLOEXEC));
  Check(fd.Valid(), "memfd_create");
  Check(!apputil::WriteAll(fd.Get(), content), "write memfd");
  const apputil::ListFile list = apputil::ReadList("/proc/self/fd/" + std::to_string(fd.Get()));
  Check(!list.error, "ReadList error on a readable file");
  Check(list.entries == apputil::SplitList(content), "ReadList differs from SplitList");
}

void CheckSplitBlanks(std::string_view text, std::string_view blanks) {
  const std::vector<std::string> words = apputil::SplitBlanks(text, blanks);
  std::string joined;
  size_t runs = 0;
  bool in_word = false;
  for (char c : text) {
    const bool blank = blanks.find(c) != std::string_view::npos;
    if (!blank) joined += c;
    if (!blank && !in_word) ++runs;
    in_word = !blank;
  }
  Check(words.size() == runs, "word count is not the number of non-blank runs");
  std::string got;
  size_t at = 0;
  for (const std::string& w : words) {
    Check(!w.empty(), "empty word");
    Check(w.find_first_of(blanks) == std::string::npos, "blank inside a word", w);
    const size_t found = text.find(w, at);
    Check(found != std::string_view::npos, "word not found in order", w);
    at = found + w.size();
    got += w;
  }
  Check(got == joined, "words do not add up to the text minus blanks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view blanks = " \t";
  if (!in.empty()) {
    const size_t n = static_cast<uint8_t>(in[0]) & 3u;
    in.remove_prefix(1);
    if (n > 0 && in.size() >= n) {
      blanks = in.substr(0, n);
      in.remove_prefix(n);
    }
  }
  CheckSplitList(in);
  CheckReadList(in);
  CheckSplitBlanks(in, blanks);
  return 0;
}
