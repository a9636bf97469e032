#pragma once

// Values crossing between deploy's processes (the sealed run of --check and its preview) as
// length-prefixed fields: the length in decimal, ':', the bytes. Any byte may be in a field.

#include <string>
#include <string_view>

namespace deploy {

inline void PutField(std::string& buf, std::string_view field) {
  buf += std::to_string(field.size());
  buf += ':';
  buf += field;
}

/// The next field of `in` (which then starts past it); false when `in` does not start with one.
inline bool GetField(std::string_view& in, std::string& field) {
  const size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 12) return false;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (in.size() - colon - 1 < n) return false;
  field = in.substr(colon + 1, n);
  in.remove_prefix(colon + 1 + n);
  return true;
}

}  // namespace deploy
