/*
 * Rewrites arbitrary bytes as visible text. Escape makes one pass: it copies printable ASCII and
 * the UTF-8 sequences Utf8Length accepts, doubles backslashes and spells other bytes in hex.
 * Escaped and EscapedLines differ only in the line feed, and JsonQuoted builds on Escaped.
 */
#include "apputil/text.h"

namespace apputil {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` (shortest form, no surrogates, at
// most U+10FFFF), or 0 when it is not one.
size_t Utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  // Only the second byte has narrowed bounds: after e0, 9f would make an overlong form, and after
  // ed, a0 would begin a surrogate.
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

std::string Escape(std::string_view text, bool keep_lines) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c == '\n' && keep_lines) {
      out += '\n';
      ++i;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t n = c >= 0x80 ? Utf8Length(text.substr(i)) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Only this one byte is consumed, so the byte after it is judged afresh.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string Escaped(std::string_view text) { return Escape(text, false); }

std::string EscapedLines(std::string_view text) { return Escape(text, true); }

std::string JsonQuoted(std::string_view text) {
  std::string out = "\"";
  // Escaped has already turned ASCII control bytes into hex, so only quotes and backslashes still
  // need escaping for JSON: byte 0x1b ends as \\x1b.
  for (const char c : Escaped(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace apputil
