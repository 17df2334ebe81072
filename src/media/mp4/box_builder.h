#pragma once
// Big-endian byte building for ISO-BMFF boxes. A box is opened with its size left as a
// placeholder and patched when it is closed, so each box is one function whose call tree
// is the file's box tree.
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::media::mp4 {

using FourCC = std::array<char, 4>;

constexpr FourCC fourcc(std::string_view s) { return {s[0], s[1], s[2], s[3]}; }

class BoxBuilder {
 public:
  BoxBuilder() = default;
  // Builds into `room`: its bytes are dropped, the memory it holds is used first.
  explicit BoxBuilder(std::vector<std::uint8_t> room) : bytes_(std::move(room)) { bytes_.clear(); }

  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u24(std::uint32_t v) { be(v, 3); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  void tag(FourCC code) { bytes_.insert(bytes_.end(), code.begin(), code.end()); }
  void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

  // Opens a box and returns its offset for close().
  std::size_t open(FourCC type) {
    const std::size_t at = bytes_.size();
    u32(0);
    tag(type);
    return at;
  }
  std::size_t open_full(FourCC type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    u8(version);
    u24(flags);
    return at;
  }
  void close(std::size_t at) { patch_u32(at, static_cast<std::uint32_t>(bytes_.size() - at)); }

  void patch_u32(std::size_t at, std::uint32_t v) { put_u32(bytes_.data() + at, v); }

  // Makes room for `more` bytes at once, so a large table is not built in many regrowths.
  void reserve(std::size_t more) { bytes_.reserve(bytes_.size() + more); }
  // Appends a table of rows of 32-bit words in one go: fill(row, out) writes a row's words
  // (`words` of them) at out with put_u32 and put_u64.
  template <class Rows, class Fill>
  void table(const Rows& rows, std::size_t words, Fill fill) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + std::size(rows) * words * 4);
    std::uint8_t* out = bytes_.data() + at;
    for (const auto& row : rows) {
      fill(row, out);
      out += words * 4;
    }
  }
  static void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  static void put_u64(std::uint8_t* out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out + 4, static_cast<std::uint32_t>(v));
  }
  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void be(std::uint64_t v, int n) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + static_cast<std::size_t>(n));
    std::uint8_t* out = bytes_.data() + at;
    for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pelko::media::mp4
