// Unpacking real zip archives, with both readers, and swapping the application folder.
#include <gtest/gtest.h>

#include <dirent.h>

#include "support.hpp"

namespace zdb::test {
namespace {

// Pairs a display name with a zip-opening function, so each archive test runs once for every
// reader.
struct Reader {
  const char* name;
  Result<std::unique_ptr<ZipArchive>> (*open)(std::span<const std::byte>);
};
// gtest prints this name for a parameter instead of its raw bytes.
void PrintTo(const Reader& reader, std::ostream* out) { *out << reader.name; }

// One extraction scenario. "present" paths are checked below dest, while "absent" paths are
// checked below dest's parent, so "outside.txt" there means a file next to dest.
struct ExtractCase {
  const char* name;
  std::vector<ZipItem> items;
  std::string error;                    // empty: success
  std::vector<std::string> present;     // below the destination
  std::vector<std::string> absent;      // below the parent of the destination
};
void PrintTo(const ExtractCase& row, std::ostream* out) { *out << row.name; }

const std::vector<ExtractCase>& extractCases() {
  // ParentEscape shows extraction stops at the first unsafe name: first.txt, written earlier,
  // stays, and after.txt is never written. "/abs.txt" and "a/../b.txt" are cleaned to names inside
  // dest, and no folder "a" is made. The fourth ZipItem flag stores an entry uncompressed; the
  // 300000-byte entry is deflated.
  static const std::vector<ExtractCase> cases{
      {"ParentEscape",
       {{"first.txt", "1"}, {"../outside.txt", "x"}, {"after.txt", "2"}},
       "unsafe path in release payload",
       {"first.txt"},
       {"outside.txt", "dest/after.txt"}},
      {"EscapeThroughAFolder", {{"a/../../outside.txt", "x"}}, "unsafe path in release payload", {}, {"outside.txt"}},
      {"AbsoluteNameStaysInside", {{"/abs.txt", "abs"}}, "", {"abs.txt"}, {}},
      {"ParentStepInsideIsResolved", {{"a/../b.txt", "b"}}, "", {"b.txt"}, {"dest/a"}},
      {"FolderEntries", {{"dir/", "", true}, {"dir/sub/", "", true}, {"dir/sub/f.txt", "f"}}, "", {"dir/sub/f.txt"}, {}},
      {"NameThatCleansToNothing", {{"./", "", true}, {"x.txt", "x"}}, "", {"x.txt"}, {}},
      {"FoldersWithoutEntries", {{"x/y/z.txt", "z"}}, "", {"x/y/z.txt"}, {}},
      {"StoredAndDeflated", {{"s.txt", "stored", false, true}, {"d.txt", std::string(300000, 'd')}}, "",
       {"s.txt", "d.txt"}, {}},
  };
  return cases;
}

// Combine forms every reader with every case, so 2 readers × 8 cases give 16 tests.
class Extract : public ::testing::TestWithParam<std::tuple<Reader, ExtractCase>> {};

TEST_P(Extract, HonoursThePathGuard) {
  const auto& [reader, row] = GetParam();
  TempFolder folder;
  FakePlatform platform{folder.path()};
  LauncherConfig config;
  // openZip selects which reader extractZip uses.
  config.openZip = reader.open;
  Launcher launcher(platform, config);
  const std::string dest = folder / "dest";
  ASSERT_TRUE(sys::makeDirs(dest));
  const auto archive = makeZip(row.items);

  auto result = launcher.extractZip(archive, dest);

  if (row.error.empty()) {
    ASSERT_TRUE(result) << result.error().text;
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, row.error);
  }
  for (const auto& name : row.present) {
    EXPECT_TRUE(fileExists(dest + "/" + name)) << name;
  }
  for (const auto& name : row.absent) {
    EXPECT_FALSE(fileExists(folder / name)) << name;
  }
  // Each file entry is read back at its cleaned path. For example, "/abs.txt" gives dest +
  // "//abs.txt", which cleans to dest/abs.txt. Every extracted file must carry mode 0600.
  for (const auto& item : row.items) {
    if (!item.folder && row.error.empty()) {
      const std::string target = cleanPath(dest + "/" + item.name, '/');
      EXPECT_EQ(readText(target), item.content) << item.name;
      EXPECT_EQ(permissionsOf(target), 0600U) << item.name;
    }
  }
}

// The two readers every parameterised test in this file is run with.
const Reader readers[] = {{"libzip", &openZipWithLibzip}, {"inflate", &openZipWithInflate}};

INSTANTIATE_TEST_SUITE_P(Launcher, Extract, ::testing::Combine(::testing::ValuesIn(readers), ::testing::ValuesIn(extractCases())),
                         [](const auto& row) {
                           // Test names join reader and case, for example "libzip_ParentEscape".
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

class Readers : public ::testing::TestWithParam<Reader> {};

// good.txt comes before the damaged entry and stays extracted, so entries are written one by one
// and the check fails only at bad.txt.
TEST_P(Readers, RefuseACorruptEntryByItsChecksum) {
  auto archive = makeZip({{"good.txt", "fine"}, {"bad.txt", "PAYLOAD-CONTENT", false, true}});
  // The stored entry's bytes appear verbatim; flipping one breaks its CRC-32 only.
  const std::string_view marker = "PAYLOAD-CONTENT";
  const std::string_view bytes(reinterpret_cast<const char*>(archive.data()), archive.size());
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string_view::npos);
  // Offset 3 inside "PAYLOAD-CONTENT" is the 'L', replaced by 'X'. The length stays the same, so
  // only the CRC no longer matches.
  archive[at + 3] = std::byte{'X'};

  TempFolder folder;
  FakePlatform platform{folder.path()};
  LauncherConfig config;
  config.openZip = GetParam().open;
  Launcher launcher(platform, config);

  auto result = launcher.extractZip(archive, folder.path());

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("CRC"), std::string::npos) << result.error().text;
  EXPECT_EQ(readText(folder / "good.txt"), "fine");
}

TEST_P(Readers, RefuseBytesThatAreNoArchive) {
  const std::string text = "this is not a zip archive at all, just some text that is long enough";
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  // Both plain text and an empty span must give a failing Result, not an archive.
  EXPECT_FALSE(GetParam().open(bytes));
  EXPECT_FALSE(GetParam().open({}));
}

TEST_P(Readers, KeepTheExecuteBitOfTheServiceProgram) {
  // The fifth ZipItem flag marks an entry executable. Entries are read back in the order they were
  // given.
  const auto archive = makeZip({{"zandrel-bridge", "program", false, false, true}, {"plain.txt", "text"}});
  auto zip = GetParam().open(archive);
  ASSERT_TRUE(zip);
  ASSERT_EQ((*zip)->entryCount(), 2U);
  EXPECT_TRUE((*zip)->entry(0).executable);
  EXPECT_FALSE((*zip)->entry(1).executable);
}

INSTANTIATE_TEST_SUITE_P(Launcher, Readers, ::testing::ValuesIn(readers),
                         [](const auto& row) { return std::string(row.param.name); });

// Holds a valid payload: an executable service program plus new.txt. The fixture does not create
// root; installOld or the test does.
struct Swap : ::testing::Test {
  TempFolder folder;
  FakePlatform platform{folder.path()};
  std::vector<std::byte> archive = makeZip({{"zandrel-bridge", "new service", false, false, true}, {"new.txt", "new"}});
  std::string root = folder / "root";
  std::string appDir = root + "/app";

  // Tests that replace archive do so before calling this.
  Launcher makeLauncher() {
    LauncherConfig config;
    config.payloadArchive = archive;
    return Launcher(platform, config);
  }
  void installOld() {
    ASSERT_TRUE(sys::makeDirs(appDir));
    writeText(appDir + "/zandrel-bridge", "old service", 0700);
  }
  // Lists entries of root whose names start with "staging-". Root must already exist when this is
  // called.
  std::vector<std::string> stagingFolders() {
    std::vector<std::string> found;
    DIR* dir = ::opendir(root.c_str());
    while (dirent* item = ::readdir(dir)) {
      if (std::string_view(item->d_name).starts_with("staging-")) found.emplace_back(item->d_name);
    }
    ::closedir(dir);
    return found;
  }
};

// No app.previous and no staging folder remain, so a first install leaves only app behind.
TEST_F(Swap, FirstInstallLeavesOnlyApp) {
  ASSERT_TRUE(sys::makeDirs(root));
  Launcher launcher = makeLauncher();
  ASSERT_TRUE(launcher.installPayload(root, appDir));
  EXPECT_EQ(readText(appDir + "/zandrel-bridge"), "new service");
  // 0700 follows from the executable flag given to zandrel-bridge in the archive.
  EXPECT_EQ(permissionsOf(appDir + "/zandrel-bridge"), 0700U);
  EXPECT_FALSE(fileExists(root + "/app.previous"));
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(Swap, ReinstallReplacesTheOldApplication) {
  installOld();
  writeText(appDir + "/old-only.txt", "old");
  Launcher launcher = makeLauncher();
  ASSERT_TRUE(launcher.installPayload(root, appDir));
  EXPECT_EQ(readText(appDir + "/zandrel-bridge"), "new service");
  EXPECT_FALSE(fileExists(appDir + "/old-only.txt"));
  EXPECT_FALSE(fileExists(root + "/app.previous"));
}

TEST_F(Swap, FailedFinalRenameRestoresTheOldApplication) {
  installOld();
  // Only the last step fails, the rename of a staging folder onto appDir. Every other rename goes
  // through.
  platform.failRename = [this](const std::string& from, const std::string& to) {
    return to == appDir && from.find("/staging-") != std::string::npos;
  };
  Launcher launcher = makeLauncher();

  auto result = launcher.installPayload(root, appDir);

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("injected failure"), std::string::npos);
  // The old service is back in appDir and no app.previous remains. The staging folder is kept.
  EXPECT_EQ(readText(appDir + "/zandrel-bridge"), "old service");
  EXPECT_FALSE(fileExists(root + "/app.previous"));
  const auto staging = stagingFolders();
  ASSERT_EQ(staging.size(), 1U);
  EXPECT_EQ(readText(root + "/" + staging[0] + "/new.txt"), "new") << "the failed staging folder stays";
}

TEST_F(Swap, IncompletePayloadKeepsTheOldApplication) {
  installOld();
  // A payload without zandrel-bridge is refused before the old application is touched. Its staging
  // folder stays behind.
  archive = makeZip({{"static/index.html", "<html>"}});
  Launcher launcher = makeLauncher();
  auto result = launcher.installPayload(root, appDir);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "release payload is incomplete");
  EXPECT_EQ(readText(appDir + "/zandrel-bridge"), "old service");
  EXPECT_EQ(stagingFolders().size(), 1U);
}

TEST_F(Swap, AppThatCannotBeRenamedIsRemovedInstead) {
  installOld();
  // Any rename away from appDir fails, yet the install still succeeds and the new content ends up
  // in appDir.
  platform.failRename = [this](const std::string& from, const std::string&) { return from == appDir; };
  Launcher launcher = makeLauncher();
  ASSERT_TRUE(launcher.installPayload(root, appDir));
  EXPECT_EQ(readText(appDir + "/zandrel-bridge"), "new service");
}

// Cleaning is purely textual. ".." above the root is dropped ("/a/b/../../.." gives "/"), a
// relative path keeps leading ".." ("a/../../b" gives "../b"), and empty input gives ".". With
// '\\', a drive like "C:" or a "\\\\srv\\share" prefix acts as the root.
TEST(CleanPath, ResolvesLexically) {
  const std::vector<std::tuple<std::string, char, std::string>> rows{
      {"/a//b/./c/", '/', "/a/b/c"},   {"/a/b/../../..", '/', "/"},  {"a/../../b", '/', "../b"},
      {"", '/', "."},                  {"/", '/', "/"},             {"C:\\x\\\\y\\..\\z", '\\', "C:\\x\\z"},
      {"C:\\..\\x", '\\', "C:\\x"},     {"\\\\srv\\share\\a\\..", '\\', "\\\\srv\\share"},
  };
  for (const auto& [path, separator, expected] : rows) {
    EXPECT_EQ(cleanPath(path, separator), expected) << path;
  }
}

}  // namespace
}  // namespace zdb::test
