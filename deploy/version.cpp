/*
 * Orders two version strings without ever turning digit runs into integers. CompareVersions splits
 * both into views of the caller's text, then compares epoch, upstream and revision in that order;
 * the first part that differs decides.
 */
#include "deploy/version.h"

#include <cctype>

namespace deploy {
namespace {

struct Parts {
  std::string_view epoch, upstream, revision;
};

// The epoch is cut off first, so the dash search sees only what follows the colon: 1:1.0-a-1 gives
// epoch 1, upstream 1.0-a and revision 1.
Parts Split(std::string_view v) {
  Parts p;
  if (const size_t colon = v.find(':'); colon != std::string_view::npos) {
    p.epoch = v.substr(0, colon);
    v.remove_prefix(colon + 1);
  }
  if (const size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    p.revision = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  p.upstream = v;
  return p;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A character's weight in a non-digit run: '~' lowest, then the end of the run, then letters,
// then everything else.
int Weight(char c) {
  if (c == '~') return -1;
  if (Digit(c)) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) return static_cast<unsigned char>(c);
  return static_cast<unsigned char>(c) + 256;
}

// Compares two digit runs as numbers, whatever their length.
int CompareNumbers(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone the longer run is the larger number, so 9 against 10 is settled by
  // length and nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int ComparePart(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !Digit(a[i])) || (j < b.size() && !Digit(b[j]))) {
      const int wa = i < a.size() ? Weight(a[i]) : 0;
      const int wb = j < b.size() ? Weight(b[j]) : 0;
      // Equal weights mean the same non-digit on both sides, since only a digit or the end weighs
      // 0; so neither index steps past its end.
      if (wa != wb) return wa < wb ? -1 : 1;
      ++i;
      ++j;
    }
    size_t ie = i, je = j;
    while (ie < a.size() && Digit(a[ie])) ++ie;
    while (je < b.size() && Digit(b[je])) ++je;
    if (const int c = CompareNumbers(a.substr(i, ie - i), b.substr(j, je - j)); c != 0) return c;
    i = ie;
    j = je;
  }
  return 0;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const Parts pa = Split(a), pb = Split(b);
  if (const int c = CompareNumbers(pa.epoch, pb.epoch); c != 0) return c;
  if (const int c = ComparePart(pa.upstream, pb.upstream); c != 0) return c;
  return ComparePart(pa.revision, pb.revision);
}

}  // namespace deploy
