// bridge.log rotation and the start-up failure record, on real files.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "service_log.hpp"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory under the system temp folder, named from the run's random seed
// and the test's name, so repeated runs and different tests never share files.
class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zandrel-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The default logger that setup_rotating_log installed is swapped for a null sink before the
    // folder is removed, so later logging in this process has nowhere on disk to write.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::null_sink_mt>()));
    fs::remove_all(dir);
  }
  fs::path dir;
};

// Reads up to the first newline only; a missing or empty file yields an empty string.
std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST_F(ServiceLog, LinesCarryTimeLevelComponentAndMessage) {
  setup_rotating_log(dir);
  spdlog::warn("disk {} is slow", "C:");
  spdlog::default_logger()->flush();
  std::string line = first_line(dir / "bridge.log");
  // The expected line is a date, a time with comma-separated milliseconds, the level spelled
  // WARNING, the component zandrel.bridge, then the formatted message.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING zandrel\.bridge disk C: is slow)")))
      << line;
}

TEST_F(ServiceLog, RollsOverBeforeReachingTheLimitAndKeepsFiveOlderFiles) {
  // A file just short of the limit: the next record would reach it, so it goes to a new file.
  std::ofstream(dir / "bridge.log") << std::string(kLogRollBytes - 10, 'x');
  setup_rotating_log(dir);
  spdlog::info("one record");
  spdlog::default_logger()->flush();
  // The file that was already 10 bytes short of the limit is moved to bridge.log.1 unchanged, and
  // the new record starts a fresh bridge.log.
  EXPECT_EQ(fs::file_size(dir / "bridge.log.1"), kLogRollBytes - 10);
  EXPECT_NE(first_line(dir / "bridge.log").find("one record"), std::string::npos);

  // Many records later: never more than five older files, none of them at or past the limit.
  const std::string payload(50'000, 'y');
  // 280 records of 50,000 bytes each come to 14,000,000 bytes of payload, which the checks below
  // expect to push the log through more than five rollovers.
  for (int i = 0; i < 40 * 7; ++i) spdlog::info("{}", payload);
  spdlog::default_logger()->flush();
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(fs::exists(dir / ("bridge.log." + std::to_string(n)))) << n;
    EXPECT_LT(fs::file_size(dir / ("bridge.log." + std::to_string(n))), kLogRollBytes);
  }
  // No sixth file shows that the oldest file is removed once five older ones exist.
  EXPECT_FALSE(fs::exists(dir / "bridge.log.6"));
  EXPECT_LT(fs::file_size(dir / "bridge.log"), kLogRollBytes);
}

TEST_F(ServiceLog, StartupErrorRecordIsReplacedEachTime) {
  write_startup_error(dir, "std::runtime_error", "first", "trace one");
  write_startup_error(dir, "boost::system::system_error", "bind: Address already in use", "trace two");
  std::ifstream in(dir / "startup-error.log");
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The second call replaced the first record whole: type, colon, message, a blank line, then the
  // trace and a final newline.
  EXPECT_EQ(content, "boost::system::system_error: bind: Address already in use\n\ntrace two\n");
}

TEST_F(ServiceLog, StartupErrorIsDroppedWhenItsFolderCannotBeMade) {
  std::ofstream(dir / "a-file") << "x";
  // A directory can't be created under a regular file, so the call has to give up without writing
  // anything.
  write_startup_error(dir / "a-file" / "data", "E", "m", "t");  // must neither throw nor create anything
  EXPECT_FALSE(fs::exists(dir / "a-file" / "data"));
}

// The data-folder variables are checked in order: ZANDREL_BRIDGE_DATA_DIR, then
// ZANDREL_BRIDGE_DATA, then the fallback argument, with an empty value treated as unset.
TEST_F(ServiceLog, EmptyVariablesCountAsAbsent) {
  ::setenv("ZANDREL_BRIDGE_DATA_DIR", "", 1);
  ::setenv("ZANDREL_BRIDGE_DATA", (dir / "second").c_str(), 1);
  EXPECT_EQ(resolve_data_dir(dir / "fallback"), dir / "second");
  ::setenv("ZANDREL_BRIDGE_DATA_DIR", (dir / "first").c_str(), 1);
  EXPECT_EQ(resolve_data_dir(dir / "fallback"), dir / "first");
  ::unsetenv("ZANDREL_BRIDGE_DATA_DIR");
  ::setenv("ZANDREL_BRIDGE_DATA", "", 1);
  EXPECT_EQ(resolve_data_dir(dir / "fallback"), dir / "fallback");
  ::unsetenv("ZANDREL_BRIDGE_DATA");
  // resolve_data_dir also creates the folder it returns, including the fallback.
  EXPECT_TRUE(fs::is_directory(dir / "fallback/"));
  EXPECT_TRUE(fs::is_directory(dir / "first"));
}

}  // namespace
}  // namespace zandrel
