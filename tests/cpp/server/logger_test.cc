// The server's log: one intact line per message from any number of threads,
// rotation by size and age, and messages that cannot forge lines.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/logger.h"

namespace hv::server {
namespace {

namespace fs = std::filesystem;
using Config = orvane::api::LoggerConfig;

// A directory per test, named by the test and the process id so that concurrent runs do not
// collide. It is emptied before each test and removed after.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hv_logger_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "server.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Points the config at this test's log file; on failure it records the error and returns null.
  std::unique_ptr<Logger> Open(Config config) {
    config.set_log_file(path_);
    auto logger = Logger::Open(config);
    EXPECT_TRUE(logger.ok()) << logger.status().message();
    return logger.ok() ? std::move(logger).value() : nullptr;
  }

  // Every line of the log and its backups, oldest file first.
  std::vector<std::string> Lines(int backups) const {
    std::vector<std::string> lines;
    // Reads from the highest-numbered backup down to the live file. Rotation moves .1 to .2, so a
    // higher number holds older lines. A missing file yields an unopened stream and adds nothing.
    for (int i = backups; i >= 0; --i) {
      std::ifstream in(i == 0 ? path_ : path_ + "." + std::to_string(i));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  fs::path dir_;
  std::string path_;
};

// Each bad config is refused with kInvalidArgument and a message naming the problem: an unknown
// level, a directory that cannot be opened, or more than 1000 backups.
TEST_F(LoggerTest, RefusesWhatItCannotDo) {
  struct Case {
    const char* name;
    Config config;
    const char* message;
  };
  Config bad_level;
  bad_level.set_level(static_cast<Config::LoggingLevel>(42));
  Config no_dir;
  no_dir.set_log_file("/nonexistent-dir/server.log");
  Config many_backups;
  many_backups.set_log_file("/tmp/unused.log");
  many_backups.set_max_backups(4000000000u);
  for (const Case& c :
       {Case{"level", bad_level, "unknown level 42"}, Case{"directory", no_dir, "cannot open"},
        Case{"backups", many_backups, "max_backups 4000000000 is above 1000"}}) {
    SCOPED_TRACE(c.name);
    auto logger = Logger::Open(c.config);
    ASSERT_FALSE(logger.ok());
    EXPECT_EQ(logger.status().code(), base::Code::kInvalidArgument);
    EXPECT_NE(logger.status().message().find(c.message), std::string::npos)
        << logger.status().message();
  }
  // The backups refusal left the named file uncreated, so the config was checked before anything
  // was opened.
  EXPECT_FALSE(fs::exists("/tmp/unused.log"));
}

TEST_F(LoggerTest, LevelsBelowTheConfiguredOneAreDropped) {
  Config config;
  config.set_level(Config::WARN);
  auto log = Open(config);
  log->Debug("debug");
  log->Info("info");
  log->Warn("warn");
  log->Error("error");
  std::vector<std::string> lines = Lines(0);
  ASSERT_EQ(lines.size(), 2u);
  // The level is padded to five characters, so WARN is followed by two spaces and ERROR by one.
  EXPECT_NE(lines[0].find(" WARN  warn"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR error"), std::string::npos) << lines[1];
}

TEST_F(LoggerTest, ControlCharactersCannotForgeALine) {
  auto log = Open(Config());
  // Newline, carriage return, ESC and DEL are written as \x escapes with two lowercase hex digits.
  // The text after the newline therefore stays inside the one line instead of starting a forged
  // entry.
  log->Info("pod \"x\n2026-01-01T00:00:00.000Z ERROR forged\r\x1b[31m\x7f\" not found");
  std::vector<std::string> lines = Lines(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(
                "pod \"x\\x0a2026-01-01T00:00:00.000Z ERROR forged\\x0d\\x1b[31m\\x7f\" not found"),
            std::string::npos)
      << lines[0];
  // Bytes above ASCII (UTF-8 text) pass as they are.
  log->Info("caf\xc3\xa9");
  // The last five bytes are the three ASCII letters and the two-byte UTF-8 sequence, unchanged.
  EXPECT_EQ(Lines(0)[1].substr(Lines(0)[1].size() - 5), "caf\xc3\xa9");
}

TEST_F(LoggerTest, ThreadsWriteWholeLinesThroughRotations) {
  Config config;
  config.set_max_size_in_mb(1);
  config.set_max_backups(50);
  auto log = Open(config);
  // 8 threads × 1500 lines of about 210 bytes each is about 2.6 MB against a 1 MiB limit.
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  const std::string padding(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log->Info("t" + std::to_string(t) + " " + std::to_string(i) + " " + padding);
    });
  }
  for (auto& thread : threads) thread.join();
  // The logger is destroyed before its files are read.
  log.reset();

  // About 2.6 MB of lines: two rotations, nothing lost, nothing torn, and
  // each thread's lines in its own order.
  EXPECT_TRUE(fs::exists(path_ + ".1"));
  EXPECT_TRUE(fs::exists(path_ + ".2"));
  // A backup may exceed 1 MiB by at most 400 bytes, about one line, so a rotation does not wait
  // for much beyond the limit.
  EXPECT_LE(fs::file_size(path_ + ".1"), (1u << 20) + 400);
  std::vector<std::string> lines = Lines(3);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> next;
  for (const std::string& line : lines) {
    int thread = -1, number = -1;
    char rest[8] = {};
    // The message starts 31 bytes in: 24 for the timestamp, a space, the level padded to 5, and
    // another space.
    ASSERT_EQ(std::sscanf(line.c_str() + 31, "t%d %d %7s", &thread, &number, rest), 3) << line;
    // next[thread] starts at 0, so each thread's numbers must run 0, 1, 2, … across all the files,
    // with none missing or reordered.
    EXPECT_EQ(number, next[thread]++) << line;
    EXPECT_EQ(line.substr(line.size() - padding.size()), padding);
  }
}

TEST_F(LoggerTest, RotationKeepsAtMostItsBackupsAndDropsOldOnes) {
  Config config;
  config.set_max_size_in_mb(1);
  config.set_max_backups(2);
  config.set_max_age_in_days(1);
  auto log = Open(config);
  const std::string line(1000, 'x');
  auto fill = [&] {
    // 1100 lines of 1000 bytes come to 1,100,000 bytes, past 1 MiB (1,048,576), so each fill
    // rotates once.
    for (int i = 0; i < 1100; ++i) log->Info(line);  // past 1 MiB: one rotation
  };
  for (int round = 0; round < 4; ++round) fill();
  EXPECT_TRUE(fs::exists(path_ + ".1"));
  EXPECT_TRUE(fs::exists(path_ + ".2"));
  // Four rotations with max_backups 2: the oldest backups are dropped, and .3 never appears.
  EXPECT_FALSE(fs::exists(path_ + ".3"));

  // A backup older than the age limit goes at the next rotation.
  const std::string old_backup = path_ + ".1";
  struct utimbuf old_times {};
  // Three days back is well past the one-day age limit.
  old_times.modtime = old_times.actime = time(nullptr) - 3 * 86400;
  ASSERT_EQ(utime(old_backup.c_str(), &old_times), 0);
  fill();
  // It was shifted to .2 by the rotation, then removed as too old.
  EXPECT_FALSE(fs::exists(path_ + ".2"));
  EXPECT_TRUE(fs::exists(path_ + ".1"));
}

}  // namespace
}  // namespace hv::server
