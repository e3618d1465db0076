// PowerShell quoting, path comparison, the launcher copy and the Linux shortcuts.
#include <gtest/gtest.h>

#include "support.hpp"

namespace zdb::test {
namespace {

TEST(PsQuote, DoublesEverySingleQuote) {
  // Empty text still yields a pair of quotes. "$(...)" passes through unchanged because PowerShell
  // expands nothing inside single quotes. The double typographic quote U+201C is not doubled.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"", "''"},
      {R"(C:\Users\Ann\AppData)", R"('C:\Users\Ann\AppData')"},
      {R"(C:\Users\O'Brien\x)", R"('C:\Users\O''Brien\x')"},
      {"''", "''''''"},
      {"$(Stop-Computer)", "'$(Stop-Computer)'"},
      // PowerShell also closes a literal at the typographic quotes U+2018 to U+201B.
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"\u2018x\u201b", "'\u2018\u2018x\u201b\u201b'"},
      {"\u201c", "'\u201c'"},
  };
  for (const auto& [text, quoted] : rows) {
    EXPECT_EQ(psQuote(text), quoted) << text;
  }
}

TEST(SamePath, ComparesCleanedAbsolutePaths) {
  // The current folder is used to write the absolute form of a relative path. resize trims the
  // buffer to the text getcwd wrote.
  std::string here(4096, '\0');
  ASSERT_NE(::getcwd(here.data(), here.size()), nullptr);
  here.resize(std::strlen(here.c_str()));
  struct Row {
    std::string a, b;
    bool same;
  };
  // Separators repeated, ".", ".." and a trailing slash make no difference. Relative paths are
  // resolved against the current folder before comparing.
  const std::vector<Row> rows{
      {"/r/Zandrel Device Bridge", "/r/Zandrel Device Bridge", true},
      {"/r/x/../Zandrel Device Bridge", "/r//Zandrel Device Bridge", true},
      {"/r/./a", "/r/a/", true},
      {"relative/a", here + "/relative/a", true},
      {"/r/a", "/r/b", false},
      // Linux file names keep their letter case: these are two different files.
      {"/r/Zandrel Device Bridge", "/R/zandrel device bridge", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(samePath(row.a, row.b), row.same) << row.a << " vs " << row.b;
  }
}

TEST(CopyFile, ReplacesTheDestinationThroughNew) {
  TempFolder folder;
  writeText(folder / "source", "launcher v2", 0755);
  writeText(folder / "dest", "launcher v1");
  // The parent "sub" does not exist yet and is created by copyFile.
  ASSERT_TRUE(copyFile(folder / "source", folder / "sub/dest")) << "missing folders are made";
  ASSERT_TRUE(copyFile(folder / "source", folder / "dest"));
  EXPECT_EQ(readText(folder / "dest"), "launcher v2");
  // The copy gets mode 0700 whatever the source's mode (0755 here). No dest.new is left after a
  // successful rename.
  EXPECT_EQ(permissionsOf(folder / "dest"), 0700U);
  EXPECT_FALSE(fileExists(folder / "dest.new"));
  EXPECT_EQ(readText(folder / "sub/dest"), "launcher v2");
}

TEST(CopyFile, LeavesNewBehindWhenTheFinalRenameFails) {
  TempFolder folder;
  writeText(folder / "source", "launcher");
  // A folder with content where the copy belongs: neither removed nor replaced by the rename.
  ASSERT_TRUE(sys::makeDirs(folder / "dest/inside"));
  auto result = copyFile(folder / "source", folder / "dest");
  ASSERT_FALSE(result);
  // The data reached dest.new, and dest.new is kept when its rename onto dest fails.
  EXPECT_EQ(readText(folder / "dest.new"), "launcher");
}

TEST(CopyFile, MissingSourceIsAnError) {
  TempFolder folder;
  auto result = copyFile(folder / "nothing", folder / "dest");
  ASSERT_FALSE(result);
  // The error names the source as "open <path>: <system message>". No dest.new is created because
  // the source is opened first.
  EXPECT_EQ(result.error().text, "open " + (folder / "nothing") + ": No such file or directory");
  EXPECT_FALSE(fileExists(folder / "dest.new"));
}

struct Shortcuts : ::testing::Test {
  TempFolder folder;
  // The fake platform works under folder/local. HOME points writeShortcuts at folder/home.
  FakePlatform platform{folder / "local"};
  std::string root = folder / "local/ZandrelDeviceBridge";
  Shortcuts() { platform.env["HOME"] = folder / "home"; }
};

TEST_F(Shortcuts, LauncherIsCopiedIntoTheRootUnlessItRunsFromThere) {
  ASSERT_TRUE(sys::makeDirs(root + "/data"));
  platform.ownPath = folder / "Downloads/launcher";
  ASSERT_TRUE(sys::makeDirs(folder / "Downloads"));
  writeText(platform.ownPath, "launcher bytes", 0755);
  Launcher launcher(platform, LauncherConfig{});

  ASSERT_TRUE(launcher.installLauncherAndShortcuts(root, root + "/app"));
  EXPECT_EQ(readText(root + "/Zandrel Device Bridge"), "launcher bytes");
  // One copy from ownPath into the root, then one shortcuts event naming the installed copy.
  EXPECT_EQ(platform.events, std::vector<std::string>{"shortcuts " + root + "/Zandrel Device Bridge"});

  // Running from the installed copy itself, named another way: no copy, shortcuts rewritten.
  writeText(root + "/Zandrel Device Bridge", "installed copy", 0700);
  platform.ownPath = root + "/data/../Zandrel Device Bridge";
  ASSERT_TRUE(launcher.installLauncherAndShortcuts(root, root + "/app"));
  EXPECT_EQ(readText(root + "/Zandrel Device Bridge"), "installed copy");
  EXPECT_EQ(platform.events.size(), 2U);
}

TEST_F(Shortcuts, CopyFailureSkipsTheShortcuts) {
  platform.ownPath = folder / "missing-launcher";
  Launcher launcher(platform, LauncherConfig{});
  auto result = launcher.installLauncherAndShortcuts(root, root + "/app");
  ASSERT_FALSE(result);
  EXPECT_TRUE(platform.events.empty());
}

TEST_F(Shortcuts, DesktopEntriesStartTheInstalledCopy) {
  const std::string home = folder / "home";
  ASSERT_TRUE(sys::makeDirs(home + "/Desktop"));
  writeText(home + "/Desktop/Zandrel Device Bridge Agent.desktop", "old release");
  writeText(home + "/Desktop/Zandrel Device Bridge.desktop", "outdated entry");
  const std::string odd = folder / "it's $HOME \"quoted\" 100%";
  const ShortcutTarget target{odd + "/Zandrel Device Bridge", odd, odd + "/app/static/zandrel-device-bridge.ico"};

  // The qualified call runs the real PosixPlatform shortcut writer instead of the fake's version.
  // The folder name carries a quote, $, double quotes and %.
  ASSERT_TRUE(platform.PosixPlatform::writeShortcuts(target, ""));

  // In Exec, $ and " each get two backslashes in the file, % becomes %%, and the apostrophe stays.
  // The whole program path sits in double quotes, followed by one space and the flag.
  const std::string execLine = "Exec=\"" + folder.path() +
                               "/it's \\\\$HOME \\\\\"quoted\\\\\" 100%%/Zandrel Device Bridge\" ";
  struct Row {
    std::string path;
    std::string flag;
    std::string comment;
  };
  // Desktop and menu entries start the copy with --launch; the autostart entry uses --background.
  const std::vector<Row> rows{
      {home + "/Desktop/Zandrel Device Bridge.desktop", "--launch", "Connect local equipment to Zandrel Omnira"},
      {home + "/.local/share/applications/Zandrel Device Bridge.desktop", "--launch",
       "Connect local equipment to Zandrel Omnira"},
      {home + "/.config/autostart/Zandrel Device Bridge.desktop", "--background",
       "Start Zandrel Device Bridge in the background"},
  };
  for (const auto& row : rows) {
    const std::string entry = readText(row.path);
    EXPECT_NE(entry.find(execLine + row.flag + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Comment=" + row.comment + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Path=" + odd + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Icon=" + target.icon + "\n"), std::string::npos) << entry;
  }
  // The stale "Agent" entry is removed. The outdated entry of the same name is overwritten, as the
  // rows above show.
  EXPECT_FALSE(fileExists(home + "/Desktop/Zandrel Device Bridge Agent.desktop"));
}

}  // namespace
}  // namespace zdb::test
