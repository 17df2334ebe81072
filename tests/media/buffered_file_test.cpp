#include "media/mp4/buffered_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "temp_dir.h"

namespace pelko::media::mp4 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes numbered(std::size_t n, std::uint8_t first) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// A small batch makes every way of sending bytes cross batch boundaries: copied and borrowed
// pieces, pieces larger than a batch, more pieces than one system call takes, and patches of
// bytes already in the file and of bytes still waiting.
TEST(BufferedFile, WritesEveryPieceInOrderAndPatchesWithoutTouchingBorrowedBytes) {
  testing::TempDir dir;
  const auto path = dir / "out.bin";
  auto file = BufferedFile::create_new(path, 64);
  Bytes expected;

  const Bytes header = numbered(10, 0);
  file.write(header);
  expected.insert(expected.end(), header.begin(), header.end());

  // Separate allocations, so no two neighbours merge into one piece.
  std::vector<Bytes> small;
  for (int i = 0; i < 1500; ++i) small.push_back(numbered(1 + i % 3, static_cast<std::uint8_t>(i)));
  for (std::size_t i = 0; i < small.size(); ++i) {
    if (i % 7 == 0) {
      file.write(small[i]);
    } else {
      file.write_borrowed(small[i]);
    }
    expected.insert(expected.end(), small[i].begin(), small[i].end());
  }
  const Bytes big_borrowed = numbered(200, 50);
  file.write_borrowed(big_borrowed);
  expected.insert(expected.end(), big_borrowed.begin(), big_borrowed.end());
  const Bytes big_copied = numbered(300, 90);
  file.write(big_copied);
  expected.insert(expected.end(), big_copied.begin(), big_copied.end());

  const Bytes waiting = numbered(20, 200);
  file.write_borrowed(waiting);
  const std::uint64_t waiting_at = expected.size();
  expected.insert(expected.end(), waiting.begin(), waiting.end());
  EXPECT_EQ(file.position(), expected.size());

  const Bytes patch = {0xAA, 0xBB, 0xCC, 0xDD};
  file.write_at(2, patch);               // long written out
  file.write_at(waiting_at + 5, patch);  // still the caller's bytes
  std::copy(patch.begin(), patch.end(), expected.begin() + 2);
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(waiting_at) + 5);
  EXPECT_EQ(waiting, numbered(20, 200)) << "a patch changed the caller's buffer";

  const Bytes tail = numbered(5, 7);
  file.write(tail);
  expected.insert(expected.end(), tail.begin(), tail.end());
  file.close();

  EXPECT_EQ(read_all(path), expected);
  EXPECT_THROW(file.write(tail), FileError);
  EXPECT_THROW(file.write_at(0, patch), FileError);
}

TEST(BufferedFile, RefusesAnExistingFileAndPatchesBeyondTheEnd) {
  testing::TempDir dir;
  const auto path = dir / "taken.bin";
  std::ofstream(path) << "someone's";
  EXPECT_THROW(BufferedFile::create_new(path), FileError);
  EXPECT_EQ(read_all(path).size(), 9u);

  auto file = BufferedFile::create_new(dir / "new.bin", 64);
  file.write(numbered(4, 0));
  EXPECT_THROW(file.write_at(2, numbered(3, 0)), FileError);
}

}  // namespace
}  // namespace pelko::media::mp4
