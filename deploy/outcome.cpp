/*
 * Turns an Outcome into an exit status, into the JSON object of --json, and into a string of
 * fields that can be read back. Status and word come from kEndings through RowOf. ToJson builds
 * its text from small helpers for arrays, optional strings and escaping. EncodeOutcome and
 * DecodeOutcome mirror each other field by field, so a change to one needs the same change in the
 * other.
 */
#include "deploy/outcome.h"

#include <cstdio>

#include "apputil/text.h"
#include "deploy/fields.h"

namespace deploy {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  // Reads byte i as unsigned, so the range tests work where char is signed. Byte 0 is read at
  // once, so `s` must not be empty.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = c < 0x80                 ? 1
             : c >= 0xc2 && c <= 0xdf ? 2
             : c >= 0xe0 && c <= 0xef ? 3
             : c >= 0xf0 && c <= 0xf4 ? 4
                                      : 0;
  // A sequence cut off by the end of the string counts as invalid, which also guarantees that the
  // bytes read below exist.
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
  }
  // The second byte has tighter limits after four lead bytes: e0 and f0 would otherwise allow
  // overlong forms, ed the surrogates, and f4 code points above U+10FFFF. b(1) exists here because
  // these leads have n of at least 3.
  if ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) > 0x9f) || (c == 0xf0 && b(1) < 0x90) ||
      (c == 0xf4 && b(1) > 0x8f)) {
    return 0;
  }
  return n;
}

std::string Hex(unsigned char c, const char* form) {
  char buf[8];
  std::snprintf(buf, sizeof buf, form, c);
  return buf;
}

std::string JsonOrNull(const std::optional<std::string>& s) {
  return s ? apputil::JsonQuoted(*s) : "null";
}

// `one` must return finished JSON text for an element; nothing is escaped here. An empty list
// gives "[]".
template <class List, class One>
std::string JsonArray(const List& list, One one) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + one(list[i]);
  return out + "]";
}

bool GetNumber(std::string_view& in, long& n) {
  std::string f;
  // Eighteen digits stay below 2^63, so the sum cannot overflow a 64-bit long. A minus sign is
  // refused, so decoded numbers are zero or more.
  if (!GetField(in, f) || f.empty() || f.size() > 18) return false;
  n = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return true;
}

// The leading mark keeps an empty string apart from no value: "" is stored as "+", "1.0" as
// "+1.0", and nullopt as "-".
void PutOptional(std::string& buf, const std::optional<std::string>& s) {
  PutField(buf, s ? "+" + *s : "-");
}

bool GetOptional(std::string_view& in, std::optional<std::string>& s) {
  std::string f;
  if (!GetField(in, f) || f.empty() || (f[0] != '+' && f[0] != '-')) return false;
  s = f[0] == '+' ? std::optional<std::string>(f.substr(1)) : std::nullopt;
  return true;
}

void PutList(std::string& buf, const std::vector<std::string>& list) {
  PutField(buf, std::to_string(list.size()));
  for (const auto& s : list) PutField(buf, s);
}

bool GetList(std::string_view& in, std::vector<std::string>& list) {
  long n = 0;
  // Each element takes at least one byte of input, so a count above the bytes left must be false.
  // Checking this first keeps a broken count from causing a huge allocation.
  if (!GetNumber(in, n) || static_cast<size_t>(n) > in.size()) return false;
  list.assign(static_cast<size_t>(n), "");
  for (std::string& s : list) {
    if (!GetField(in, s)) return false;
  }
  return true;
}

}  // namespace

const EndingRow& RowOf(Ending e) {
  for (const EndingRow& row : kEndings) {
    if (row.ending == e) return row;
  }
  // A value without a row gets the last row, so a caller always has a valid reference.
  return kEndings[std::size(kEndings) - 1];
}

// A preview reports on itself, not on the run it sealed: kRolledBackAfterFault is 4 in a real run
// but 0 here. Only kRefused and kFailed keep a non-zero status.
int Outcome::Status() const {
  if (!checked) return RowOf(ending).status;
  return ending == Ending::kRefused ? 3 : ending == Ending::kFailed ? 1 : 0;
}

Outcome EndWith(Ending e, std::string reason) {
  Outcome o;
  o.ending = e;
  o.reason = std::move(reason);
  return o;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = Utf8Length(s.substr(i));
    if (n == 0) {
      // A byte that is not UTF-8 is shown as deploy shows it on a terminal.
      out += "\\\\x" + Hex(c, "%02x");
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += Hex(c, "\\u%04x");
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string StaleJson(const Outcome& o) {
  return JsonArray(o.stale_processes, [](const Outcome::Stale& p) {
    return "{\"pid\": " + std::to_string(p.pid) + ", \"name\": " + apputil::JsonQuoted(p.name) +
           ", \"path\": " + apputil::JsonQuoted(p.path) + "}";
  });
}

std::string ToJson(const Outcome& o) {
  // The reason is the message of a run that did not simply succeed.
  const bool success = o.ending == Ending::kInstalled || o.ending == Ending::kUnchanged;
  const auto quoted = [](const std::string& s) { return apputil::JsonQuoted(s); };
  std::string out =
      "{\"result\": " + JsonString(o.Word()) + ", \"exit_status\": " + std::to_string(o.Status()) +
      ", \"app\": " + JsonOrNull(o.app) + ", \"version\": " + JsonOrNull(o.version) +
      ", \"previous_version\": " + JsonOrNull(o.previous_version) +
      ", \"rolled_back\": " + (o.RolledBack() ? "true" : "false") +
      ", \"reason\": " + JsonString(success ? "" : o.reason) + ", \"log\": " + JsonOrNull(o.log) +
      ", \"errors\": " + JsonArray(o.errors, quoted) +
      ", \"conffiles_kept\": " + JsonArray(o.conffiles_kept, quoted) +
      ", \"stale_processes\": " + StaleJson(o);
  if (o.checked) {
    const auto change = [](const Change& c) {
      return "{\"change\": " + JsonString(std::string(1, c.mark)) +
             ", \"path\": " + apputil::JsonQuoted(c.path) +
             ", \"link\": " + (c.link.empty() ? "null" : apputil::JsonQuoted(c.link)) + "}";
    };
    std::vector<Change> shipped, made;
    // Splits the changes by `made` and keeps their order within each list.
    for (const Change& c : o.changes) (c.made ? made : shipped).push_back(c);
    out += ", \"changes\": " + JsonArray(shipped, change) +
           ", \"made_while_running\": " + JsonArray(made, change);
    if (o.diffs) out += ", \"diffs\": " + JsonString(*o.diffs);
    if (o.made_diffs) out += ", \"made_while_running_diffs\": " + JsonString(*o.made_diffs);
  }
  // Tests whether the optional is set, not whether the list has entries: an empty list still
  // prints "differences": []. The elements are JSON objects already, so the lambda passes them on
  // without quoting.
  if (o.differences) {
    out +=
        ", \"differences\": " + JsonArray(*o.differences, [](const std::string& d) { return d; });
  }
  return out + "}\n";
}

// The ending travels as its enum number, so both ends must agree on the order of Ending. The check
// and verify members, such as changes, diffs and differences, are not encoded.
std::string EncodeOutcome(const Outcome& o) {
  std::string buf;
  PutField(buf, std::to_string(static_cast<int>(o.ending)));
  PutField(buf, o.reason);
  PutField(buf, o.warn ? "1" : "0");
  for (const auto* f : {&o.app, &o.version, &o.previous_version, &o.log}) PutOptional(buf, *f);
  PutList(buf, o.errors);
  PutList(buf, o.conffiles_kept);
  PutField(buf, std::to_string(o.stale_processes.size()));
  for (const Outcome::Stale& p : o.stale_processes) {
    PutField(buf, std::to_string(p.pid));
    PutField(buf, p.name);
    PutField(buf, p.path);
  }
  return buf;
}

// Fills `o` as it reads, so after a false return it may be half written and should not be used.
bool DecodeOutcome(std::string_view in, Outcome& o) {
  long ending = 0, n = 0;
  std::string warn;
  // The bound works because Ending counts up from 0 and kEndings has one row for each value: with
  // 14 rows, 0 to 13 pass the test before the cast.
  if (!GetNumber(in, ending) || ending >= static_cast<long>(std::size(kEndings)) ||
      !GetField(in, o.reason) || !GetField(in, warn)) {
    return false;
  }
  o.ending = static_cast<Ending>(ending);
  o.warn = warn == "1";
  for (auto* f : {&o.app, &o.version, &o.previous_version, &o.log}) {
    if (!GetOptional(in, *f)) return false;
  }
  if (!GetList(in, o.errors) || !GetList(in, o.conffiles_kept) || !GetNumber(in, n) ||
      static_cast<size_t>(n) > in.size()) {
    return false;
  }
  o.stale_processes.assign(static_cast<size_t>(n), {});
  for (Outcome::Stale& p : o.stale_processes) {
    if (!GetNumber(in, p.pid) || !GetField(in, p.name) || !GetField(in, p.path)) return false;
  }
  // Bytes left over after the last field make the whole input invalid.
  return in.empty();
}

}  // namespace deploy
