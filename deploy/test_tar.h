/*
 * Builds tarballs in memory as strings. Each Entry becomes a 512-byte header followed by its data,
 * filled with zeros to whole blocks, and Tar joins these in the order given. Entries are not
 * checked, so a test can give odd types, names and orders. WithSize patches the first header of a
 * finished tar, so it has to run before Gzip packs the bytes.
 */
#pragma once

// Tarballs written byte by byte for deploy's unit tests, for what no tar program makes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace deploy::testing {

struct Entry {
  Entry(std::string n, char t = '0', std::string d = "", unsigned m = 0644, std::string l = "")
      : name(std::move(n)), type(t), data(std::move(d)), mode(m), link(std::move(l)) {}
  std::string name;
  char type;
  std::string data;
  unsigned mode;
  std::string link;
};

// The width counts the closing NUL: Octal(0644, 8) gives the seven digits 0000644 and the NUL. The
// value must fit in width - 1 digits.
inline std::string Octal(uint64_t v, size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v));
  return std::string(buf, width - 1) + '\0';
}

inline std::string Padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

inline std::string Header(const Entry& e) {
  std::string h(512, '\0');
  std::memcpy(&h[0], e.name.data(), std::min<size_t>(e.name.size(), 100));
  std::memcpy(&h[100], Octal(e.mode, 8).data(), 8);
  std::memcpy(&h[108], Octal(1234, 8).data(), 8);  // uid and gid: never taken
  std::memcpy(&h[116], Octal(1234, 8).data(), 8);
  std::memcpy(&h[124], Octal(e.data.size(), 12).data(), 12);
  std::memcpy(&h[136], Octal(0, 12).data(), 12);
  h[156] = e.type;
  std::memcpy(&h[157], e.link.data(), std::min<size_t>(e.link.size(), 100));
  // The literal is split because \0 followed directly by 00 would be read as one octal escape.
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  // The checksum is summed with its own field as eight spaces. Six digits and a NUL then go over
  // it, and the eighth byte stays a space.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::memcpy(&h[148], Octal(sum, 7).data(), 7);
  return h;
}

inline std::string Tar(const std::vector<Entry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) out += Header(e) + Padded(e.data);
  if (end) out += std::string(1024, '\0');
  return out;
}

// `tar` with its first header's size set to `size` in base-256 (or 2^64 with `over`), its
// checksum made again.
inline std::string WithSize(std::string tar, uint64_t size, bool over = false) {
  tar[124] = static_cast<char>(0x80);
  // Eleven big-endian bytes follow the marker, with the size in the last eight. A 1 at i == 2
  // stands one place above those, which is 2^64.
  for (int i = 0; i < 11; ++i)
    tar[125 + i] = over ? (i == 2 ? 1 : 0) : i < 3 ? 0 : static_cast<char>(size >> (8 * (10 - i)));
  std::memset(&tar[148], ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  std::memcpy(&tar[148], Octal(sum, 7).data(), 7);
  return tar;
}

inline std::string Pax(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits: for path=ab the rest is 9 bytes, 10 fails because 2 + 9 is
  // 11, and 11 holds.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

inline std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace deploy::testing
