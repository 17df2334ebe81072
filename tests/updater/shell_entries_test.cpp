/*
 * Checks the text written for the desktop shell: Exec arguments with their escapes, and the
 * uninstall record with its size estimate. An argument passes through two layers in a fixed order,
 * quote_exec_argument first and escape_entry_value on its result. The record tests measure real
 * files in a temporary folder, since the estimate comes from the file on disk.
 */
#include "updater/shell_entries.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace pelko::updater {
namespace {

TEST(DesktopEntry, ExecArgumentsAreQuotedAndPercentDoubled) {
  const struct {
    const char* argument;
    const char* quoted;   // the argument as the Exec rules quote it
    const char* written;  // and as the entry file holds it (string escapes on top)
  } cases[] = {
      {"/opt/pelko/pelko", R"("/opt/pelko/pelko")", R"("/opt/pelko/pelko")"},
      {"/a b/pelko", R"("/a b/pelko")", R"("/a b/pelko")"},
      {R"(/q"x"/p)", R"("/q\"x\"/p")", R"("/q\\"x\\"/p")"},
      {"/$(touch pwned)/`id`/p", R"("/\$(touch pwned)/\`id\`/p")", R"("/\\$(touch pwned)/\\`id\\`/p")"},
      {R"(/back\slash)", R"("/back\\slash")", R"("/back\\\\slash")"},
      {"/100%/%f", R"("/100%%/%%f")", R"("/100%%/%%f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quote_exec_argument(c.argument), c.quoted);
    // The second layer doubles the backslashes of the first: one in a path becomes two when
    // quoted, then four in the file.
    EXPECT_EQ(escape_entry_value(quote_exec_argument(c.argument)), c.written);
  }
  EXPECT_EQ(escape_entry_value("a\nb\tc\rd"), R"(a\nb\tc\rd)");
}

TEST(UninstallRecord, EstimatedSizeIsWholeKibAtLeastOne) {
  const testing::TempDir dir;
  const struct {
    std::size_t bytes;
    std::uint32_t kib;
  } cases[] = {{0, 1}, {1023, 1}, {1024, 1}, {2047, 1}, {2048, 2}, {1 << 20, 1024}};
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of this statement, so all bytes are written before the
    // file is measured.
    std::ofstream(dir / "exe", std::ios::trunc) << std::string(c.bytes, 'x');
    EXPECT_EQ(estimated_size_kib(dir / "exe"), c.kib) << c.bytes;
  }
  // A missing file yields this fixed size, not an error or the minimum of one.
  EXPECT_EQ(estimated_size_kib(dir / "missing"), 4500u);
}

TEST(UninstallRecord, HoldsTheTenValuesInOrder) {
  const testing::TempDir dir;
  std::ofstream(dir / "pelko") << std::string(3000, 'x');
  const std::string exe = (dir / "pelko").string();
  // 3000 bytes hold two whole KiB, hence EstimatedSize=2.
  EXPECT_EQ(uninstall_record_text(dir / "pelko", "0.2.4"),
            "[Uninstall]\nDisplayName=Pelko\nDisplayVersion=0.2.4\nPublisher=Pelko Studio\n"
            "URLInfoAbout=https://pelko.invalid/\nDisplayIcon=" + exe + ",0\nInstallLocation=" + dir.path().string() +
                "\nUninstallString=\"" + exe + "\" --uninstall\nNoModify=1\nNoRepair=1\nEstimatedSize=2\n");
}

}  // namespace
}  // namespace pelko::updater
