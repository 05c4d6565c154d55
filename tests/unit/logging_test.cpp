/*
 * Runs the logger against real files in a scratch working directory and compares the exact bytes
 * in the log, the console copy and the directory listing afterwards. Most tests follow one path:
 * prepare files, open the log with initLogger, log inside consoleOf, then read everything back.
 * The size limit is reached by growing the log with a hole instead of writing real data. The
 * logger is state shared by the whole process, so the fixture resets it around each test, and
 * cases that loop reset it themselves. The last two tests drive a LineBudget with made-up times
 * and read what it lets through to the same log.
 */
#include "logging.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_budget.hpp"
#include "support/test_support.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::digitsMasked;
using testing_support::kStampLength;
using testing_support::kStampShape;
using testing_support::readFile;
using testing_support::StdoutCapture;
using testing_support::writeFile;

// Bytes one log line takes in the file; the 1 is the closing newline, and `level` includes its
// colon and space. With the 20-character stamp, "INFO: " and "fills it" give 20 + 6 + 8 + 1 = 35.
size_t lineLength(std::string_view level, std::string_view message) {
  return kStampLength + level.size() + message.size() + 1;
}

// Makes `path` exactly `size` bytes long (a hole, so it costs no disk space).
void growTo(const fs::path& path, long long size) {
  // There is no O_TRUNC, so text already in the file stays at its start and the hole comes after
  // it. Tests rely on this to find "old content" again after a rotation.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  // A fatal assertion only returns from this helper; the calling test goes on, with the failure
  // recorded.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

long long sizeOf(const fs::path& path) {
  struct stat st {};
  // -1 for a file that cannot be examined keeps a missing log apart from an empty one, which gives
  // 0.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Names of kelvara_*.log entries in `dir`, ascending.
std::vector<std::string> rotatedLogs(const fs::path& dir = ".") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // The underscore keeps the active "kelvara.log" out of the result. Directories with a matching
    // name are included, which the failed-deletion test counts on.
    if (name.starts_with("kelvara_") && name.ends_with(".log")) names.push_back(name);
  }
  // Directory iteration has no defined order. Sorted, the names run from oldest to newest, so
  // callers can take back() as the latest rotation.
  std::sort(names.begin(), names.end());
  return names;
}

// Content without the zero bytes of a grown file's hole.
std::string textAfterHole(const std::string& content) {
  // For empty or all-zero content the search gives npos; min turns that into size(), so substr
  // returns an empty string instead of throwing.
  return content.substr(std::min(content.find_first_not_of('\0'), content.size()));
}

// What `run` prints on the console. The capture ends before any assertion, since
// GoogleTest reports failures on standard output too.
template <class F>
std::string consoleOf(F&& run) {
  StdoutCapture capture;
  run();
  // The text is copied into the return value while the capture is still alive; its destructor runs
  // after that.
  return capture.text();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A closing newline adds no empty last element: "a\nb\n" gives two lines. A last line without a
  // newline is still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test a closed logger and a working directory of its own, which is why the tests can
// use relative paths. As a member, workDir outlives TearDown, so the logger is reset before the
// directory object is destroyed.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { resetLoggerForTests(); }
  void TearDown() override { resetLoggerForTests(); }

  testing_support::ScopedWorkDir workDir;
};

// The stamp must be local time: run under a zone far from UTC and compare with UTC+05:30.
class LocalTimeTest : public LoggingTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so the logger reset has to be called explicitly,
    // here and in TearDown.
    LoggingTest::SetUp();
    // Copied into a string because the pointer from getenv may not survive the setenv below. An
    // empty optional records that TZ was not set at all, so TearDown removes it instead of setting
    // it to an empty value. The POSIX sign is reversed: "-05:30" means five and a half hours ahead
    // of UTC.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "KVT-05:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    LoggingTest::TearDown();
  }
  // Works out the expected local time without using the time zone setting under test: it moves the
  // time by 19,800 seconds and formats it as UTC. For example 1,709,802,301 is 09:05:01 UTC and
  // comes out as 14:35:01.
  static std::string shifted(std::time_t t, const char* format) {
    t += 5 * 3600 + 30 * 60;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
  }

 private:
  std::optional<std::string> savedTz_;
};

TEST_F(LocalTimeTest, WritesOneStampedLineAndOneConsoleCopyPerCall) {
  struct Case {
    const char* name;
    bool error;
    std::string message;
    // The file gets a closing newline only if the message lacks one, while the console copy gets
    // one in any case. So "x\n" ends in one newline in the file and two on the console. Info lines
    // carry no level on the console; error lines do.
    std::string fileLine;  // after the stamp
    std::string console;
  };
  // Line feeds are treated by position: one at the very start or the very end of a message is
  // written as it is, one in the middle becomes \x0A. The message with a zero byte is built with
  // an explicit length of 4, since a plain literal would end at that byte.
  const Case cases[] = {
      {"info", false, "Kelvara agent started", "INFO: Kelvara agent started\n", "Kelvara agent started\n"},
      {"error", true, "config missing", "ERROR: config missing\n", "ERROR: config missing\n"},
      {"info ending in a newline", false, "Error loading config: x\n", "INFO: Error loading config: x\n",
       "Error loading config: x\n\n"},
      {"error ending in a newline", true, "HTTP server error: y\n", "ERROR: HTTP server error: y\n",
       "ERROR: HTTP server error: y\n\n"},
      {"empty info", false, "", "INFO: \n", "\n"},
      {"empty error", true, "", "ERROR: \n", "ERROR: \n"},
      {"format characters verbatim", false, "%s %d %v %n %% {} {0}", "INFO: %s %d %v %n %% {} {0}\n",
       "%s %d %v %n %% {} {0}\n"},
      {"inner newlines, only the first line stamped", true, "\nReceived signal: terminated",
       "ERROR: \nReceived signal: terminated\n", "ERROR: \nReceived signal: terminated\n"},
      {"control and invalid bytes escaped", false, std::string("a\0b\xff", 4), "INFO: a\\x00b\\xFF\n",
       "a\\x00b\\xFF\n"},
      {"a line feed inside escaped: no line of its own", false, "a\n2026/01/01 00:00:00 INFO: x\n",
       "INFO: a\\x0A2026/01/01 00:00:00 INFO: x\n", "a\\x0A2026/01/01 00:00:00 INFO: x\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLoggerForTests();
    // Opening appends, so the file of the previous case has to go, or the size check below would
    // count its line too.
    fs::remove("kelvara.log");
    ASSERT_FALSE(initLogger("kelvara.log"));
    // The second may change during the call, so the stamp is held between two readings. The fields
    // have fixed width and run from year to second, so comparing the strings compares the times.
    std::string before = shifted(std::time(nullptr), "%Y/%m/%d %H:%M:%S ");
    std::string console = consoleOf([&] { c.error ? logError(c.message) : logInfo(c.message); });
    std::string after = shifted(std::time(nullptr), "%Y/%m/%d %H:%M:%S ");

    std::string file = readFile("kelvara.log");
    // Fatal, because the substr calls below throw if the file is shorter than a stamp.
    ASSERT_EQ(file.size(), kStampLength + c.fileLine.size());
    std::string stamp = file.substr(0, kStampLength);
    EXPECT_EQ(digitsMasked(stamp), kStampShape);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(file.substr(kStampLength), c.fileLine);
    EXPECT_EQ(console, c.console);
  }
}

TEST_F(LocalTimeTest, NamesTheRotatedLogAfterTheLocalTime) {
  // Exactly at the limit, so a line of any length takes the log past it.
  growTo("kelvara.log", kMaxLogSize);
  ASSERT_FALSE(initLogger("kelvara.log"));
  std::string before = "kelvara_" + shifted(std::time(nullptr), "%Y%m%d_%H%M%S") + ".log";
  consoleOf([] { logInfo("crosses the limit"); });
  std::string after = "kelvara_" + shifted(std::time(nullptr), "%Y%m%d_%H%M%S") + ".log";

  auto rotated = rotatedLogs();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_GE(rotated[0], before);
  EXPECT_LE(rotated[0], after);
}

// A board installed now is still running after January 2038, when a 32-bit time_t
// runs out; on 32-bit ARM this holds only with a 64-bit time_t.
TEST_F(LocalTimeTest, StampsAndRotatedNamesStayRightPast2038) {
  // Both stamps are computed from a given second, so no clock is involved. The second row is 2^31
  // - 1, or 03:14:07 UTC, and 5:30 later is 08:44:07; the row after it would turn negative in a
  // signed 32-bit type.
  struct Case {
    std::int64_t seconds;  // since 1970, UTC
    const char* line;
    const char* rotated;
  } cases[] = {
      {1'709'802'301, "2024/03/07 14:35:01 ", "20240307_143501"},
      {2'147'483'647, "2038/01/19 08:44:07 ", "20380119_084407"},  // the last 32-bit second
      {2'147'483'648, "2038/01/19 08:44:08 ", "20380119_084408"},
      {4'102'444'800, "2100/01/01 05:30:00 ", "21000101_053000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto t = static_cast<std::time_t>(c.seconds);
    // Casting back shows whether the value survived: a narrower time_t would give a different
    // number, and the expectations below would be about the wrong second.
    ASSERT_EQ(static_cast<std::int64_t>(t), c.seconds) << "time_t cannot hold this second";
    EXPECT_EQ(logging_internal::lineStamp(t), c.line);
    EXPECT_EQ(logging_internal::rotationStamp(t), c.rotated);
  }
}

TEST_F(LoggingTest, AppendsToExistingLogAndOpensItAppendOnlyCloseOnExec) {
  const std::string lastRun = "line from the last run\n";
  writeFile("kelvara.log", lastRun);
  // With no mask the file shows the very mode that was asked for. Under a usual mask of 022, a
  // request for 0666 would also end up as 0644 and pass unnoticed. The old mask is restored before
  // the first assertion, so a failure cannot leave it changed for later tests.
  mode_t savedMask = ::umask(0);
  MaybeError created = initLogger("fresh.log");
  ::umask(savedMask);
  ASSERT_FALSE(created);
  EXPECT_EQ(sizeOf("fresh.log"), 0);
  EXPECT_EQ(fs::status("fresh.log").permissions(), fs::perms(0644));

  // A second initLogger moves logging to the new path: the next line is expected in kelvara.log,
  // not in fresh.log.
  ASSERT_FALSE(initLogger("kelvara.log"));
  consoleOf([] { logInfo("next run"); });
  std::string file = readFile("kelvara.log");
  ASSERT_TRUE(file.starts_with(lastRun)) << file;
  EXPECT_EQ(file.substr(lastRun.size() + kStampLength), "INFO: next run\n");

  // Find our descriptor of the log and read the flags it was opened with.
  std::string flags;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The links hold absolute paths, hence the comparison with the full work directory path. An
    // entry that cannot be read gives an empty path and is skipped.
    if (fs::read_symlink(entry.path(), ec) != workDir.path() / "kelvara.log") continue;
    std::istringstream info(readFile("/proc/self/fdinfo/" + entry.path().filename().string()));
    for (std::string key; info >> key;) {
      if (key == "flags:") info >> flags;
    }
  }
  ASSERT_FALSE(flags.empty()) << "no open descriptor of kelvara.log";
  // The kernel prints this field in octal, so it has to be read in base 8.
  long value = std::stol(flags, nullptr, 8);
  // The access mode is a small number, not a single flag: O_RDONLY is 0, O_WRONLY 1 and O_RDWR 2.
  // It has to be masked out and compared as a whole.
  EXPECT_EQ(value & O_ACCMODE, O_WRONLY);
  EXPECT_TRUE(value & O_APPEND);
  EXPECT_TRUE(value & O_CLOEXEC);
}

TEST_F(LoggingTest, LogsToConsoleOnlyWhileNoLogIsOpen) {
  MaybeError err;
  std::string console = consoleOf([&] {
    logInfo("before any open");
    // The directory "missing" does not exist, so the open fails. The error is kept and checked
    // after the capture, and the logger has to stay usable for the next call.
    err = initLogger("missing/kelvara.log");
    logError("after a failed open");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "failed to open log file: open missing/kelvara.log: No such file or directory");
  // Console copies only: no size check complaint, no reopen attempt, no file anywhere.
  EXPECT_EQ(console, "before any open\nERROR: after a failed open\n");
  EXPECT_TRUE(fs::is_empty(workDir.path()));
}

TEST_F(LoggingTest, RotatesOnlyOnceTheSizePassesTheLimit) {
  ASSERT_FALSE(initLogger("kelvara.log"));
  // The file is grown through another descriptor while the logger has it open. Append mode makes
  // the next write land at the new end, and the limit is judged by the file's real size. Leaving
  // 35 bytes free lets this line end exactly on the limit.
  growTo("kelvara.log", kMaxLogSize - static_cast<long long>(lineLength("INFO: ", "fills it")));
  std::string console = consoleOf([] { logInfo("fills it"); });
  EXPECT_EQ(sizeOf("kelvara.log"), kMaxLogSize);
  EXPECT_TRUE(rotatedLogs().empty()) << "a log of exactly the limit must not rotate";

  console += consoleOf([] { logError("one line more"); });
  auto rotated = rotatedLogs();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(digitsMasked(rotated[0]), "kelvara_99999999_999999.log");
  // The line that crossed the limit stays with the rotated log.
  EXPECT_EQ(sizeOf(rotated[0]), kMaxLogSize + static_cast<long long>(lineLength("ERROR: ", "one line more")));
  EXPECT_TRUE(readFile(rotated[0]).ends_with("ERROR: one line more\n"));
  // The new active log is created during the rotation itself, not by the next call, so it already
  // exists and is empty here.
  EXPECT_EQ(sizeOf("kelvara.log"), 0);

  console += consoleOf([] { logInfo("fresh file"); });
  std::string active = readFile("kelvara.log");
  EXPECT_EQ(active.size(), lineLength("INFO: ", "fresh file"));
  EXPECT_TRUE(active.ends_with("INFO: fresh file\n"));
  EXPECT_EQ(console, "fills it\nERROR: one line more\nfresh file\n");
}

TEST_F(LoggingTest, OversizedLogAtStartRotatesRightAfterTheFirstLine) {
  writeFile("kelvara.log", "old content\n");
  growTo("kelvara.log", kMaxLogSize + 1);
  // Opening alone does not rotate, whatever the size. Only a written line triggers the check, so
  // "banner 1" goes to the old file and "banner 2" starts the new one.
  ASSERT_FALSE(initLogger("kelvara.log"));
  std::string console = consoleOf([] {
    logInfo("banner 1");
    logInfo("banner 2");
  });
  EXPECT_EQ(console, "banner 1\nbanner 2\n");

  auto rotated = rotatedLogs();
  ASSERT_EQ(rotated.size(), 1u);
  std::string old = readFile(rotated[0]);
  EXPECT_TRUE(old.starts_with("old content\n"));
  EXPECT_TRUE(old.ends_with("INFO: banner 1\n"));
  std::string active = readFile("kelvara.log");
  EXPECT_EQ(digitsMasked(active.substr(0, kStampLength)), kStampShape);
  EXPECT_EQ(active.substr(kStampLength), "INFO: banner 2\n");
}

TEST_F(LoggingTest, KeepsTheFiveNewestRotatedLogs) {
  struct Case {
    const char* name;
    std::string activeLog;
    std::vector<std::string> existing;  // created before the rotation
    // Names expected to be gone afterwards. The rotation adds one log named after the current
    // time, which sorts above all the 2001 names and takes one of the five places.
    std::set<std::string> deleted;
  };
  const std::vector<std::string> fiveDated = {"kelvara_20010101_000000.log", "kelvara_20010102_000000.log",
                                              "kelvara_20010103_000000.log", "kelvara_20010104_000000.log",
                                              "kelvara_20010105_000000.log"};
  // Drops the oldest name, so that four existing logs and the new one make exactly five.
  const std::vector<std::string> fourDated(fiveDated.begin() + 1, fiveDated.end());
  // Takes both lists by value, so the shared base lists stay unchanged for the other cases.
  auto plus = [](std::vector<std::string> names, std::vector<std::string> more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };
  // clang-format off
  const Case cases[] = {
      {"five or fewer after the rotation: none deleted", "kelvara.log", fourDated, {}},
      {"six after the rotation: only the smallest name deleted", "kelvara.log", fiveDated,
       {"kelvara_20010101_000000.log"}},
      {"kelvara_old.log sorts above dated names and survives", "kelvara.log", plus(fiveDated, {"kelvara_old.log"}),
       {"kelvara_20010101_000000.log", "kelvara_20010102_000000.log"}},
      {"'*' matches an empty run", "kelvara.log", plus(fourDated, {"kelvara_.log"}), {"kelvara_.log"}},
      {"names that do not match are neither counted nor deleted", "kelvara.log",
       plus(fourDated,
            {"Kelvara_20000101_000000.log", "kelvara_20000101_000000.log.gz", "xkelvara_20000101_000000.log",
             "kelvara-20000101_000000.log", "kelvara.log.1", "kelvara_20000101_000000.LOG"}),
       {}},
      {"the active log itself never counts", "kelvara_zz.log", fiveDated, {"kelvara_20010101_000000.log"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names are ranked as plain text. 'o' sorts above the digits, so kelvara_old.log takes a place
    // and two of seven logs go; '.' sorts below them, so kelvara_.log is the first to go. If
    // kelvara_zz.log, the active log, were counted, the last case would have seven matches and
    // lose two instead of one.
    SCOPED_TRACE(c.name);
    // A directory for each case, so that survivors of one case are not counted in the next.
    testing_support::ScopedWorkDir dir;
    resetLoggerForTests();
    for (const auto& name : c.existing) writeFile(name, name);
    growTo(c.activeLog, kMaxLogSize + 1);
    ASSERT_FALSE(initLogger(c.activeLog));
    std::string console = consoleOf([] { logInfo("rotate"); });

    for (const auto& name : c.existing) {
      EXPECT_EQ(fs::exists(name), !c.deleted.contains(name)) << name;
    }
    EXPECT_TRUE(fs::exists(c.activeLog));
    EXPECT_EQ(console, "rotate\n");
    // Done before `dir` is destroyed at the end of the iteration, so the logger does not carry an
    // open log into the next case.
    resetLoggerForTests();
  }
}

TEST_F(LoggingTest, CleansUpTheDirectoryOfTheActiveLog) {
  fs::create_directory("logs");
  // Together with the directory made below there are seven matches in logs. The five newest, 0102
  // to 0106, stay; 0101 is deleted and 0100 fails. The new rotated log is not among them because
  // it lies in another directory.
  std::vector<std::string> inLogs = {"logs/kelvara_20010101_000000.log", "logs/kelvara_20010102_000000.log",
                                     "logs/kelvara_20010103_000000.log", "logs/kelvara_20010104_000000.log",
                                     "logs/kelvara_20010105_000000.log", "logs/kelvara_20010106_000000.log"};
  for (const auto& name : inLogs) writeFile(name, "x");
  // Not empty, so its removal fails; the message names the match with its directory.
  fs::create_directory("logs/kelvara_20010100_000000.log");
  writeFile("logs/kelvara_20010100_000000.log/keep", "x");
  growTo("logs/kelvara.log", kMaxLogSize + 1);
  ASSERT_FALSE(initLogger("logs/kelvara.log"));
  std::string console = consoleOf([] { logInfo("rotate"); });

  // The rotated log lands in the working directory; the clean-up looks beside the active log.
  EXPECT_EQ(rotatedLogs().size(), 1u);
  EXPECT_FALSE(fs::exists(inLogs[0]));
  for (size_t i = 1; i < inLogs.size(); ++i) EXPECT_TRUE(fs::exists(inLogs[i])) << inLogs[i];
  EXPECT_EQ(console,
            "Error removing old log file logs/kelvara_20010100_000000.log: "
            "remove logs/kelvara_20010100_000000.log: Is a directory\nrotate\n");
}

TEST_F(LoggingTest, ReportsAFailedDeletionAndGoesOnWithTheRest) {
  // With the directory below and the new log there are seven matches. From the newest down, the
  // new log and the four from 2001 are kept, the directory is the sixth and fails, and 20000101 is
  // the seventh. Deletion runs in that order, so the failure comes before the file that must still
  // go.
  for (const char* name : {"kelvara_20010102_000000.log", "kelvara_20010103_000000.log", "kelvara_20010104_000000.log",
                           "kelvara_20010105_000000.log", "kelvara_20000101_000000.log"})
    writeFile(name, "x");
  // Sixth after the rotation: cannot be unlinked.
  fs::create_directory("kelvara_20000102_000000.log");
  writeFile("kelvara_20000102_000000.log/inside", "x");
  growTo("kelvara.log", kMaxLogSize + 1);
  ASSERT_FALSE(initLogger("kelvara.log"));
  std::string console = consoleOf([] { logError("rotate"); });

  EXPECT_TRUE(fs::exists("kelvara_20000102_000000.log"));
  EXPECT_FALSE(fs::exists("kelvara_20000101_000000.log")) << "the seventh must still be deleted";
  // The five kept logs plus the directory that could not be removed.
  EXPECT_EQ(rotatedLogs().size(), 6u);
  EXPECT_EQ(console,
            "Error removing old log file kelvara_20000102_000000.log: "
            "remove kelvara_20000102_000000.log: Is a directory\nERROR: rotate\n");
}

TEST_F(LoggingTest, RotationNeverOverwritesARotatedLogOfTheSameSecond) {
  // Calls the rename step directly with a fixed stamp, so the clash of names does not depend on
  // two rotations falling within one second.
  writeFile("kelvara.log", "active\n");
  writeFile("kelvara_20240307_090501.log", "earlier twin\n");

  auto first = logging_internal::renameToRotated("kelvara.log", "20240307_090501");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "kelvara_20240307_090501_01.log");
  EXPECT_EQ(readFile("kelvara_20240307_090501.log"), "earlier twin\n");
  EXPECT_EQ(readFile(*first), "active\n");

  // Twins beyond nine still come out in name order, and before the next second.
  std::vector<std::string> made = {"kelvara_20240307_090501.log", *first};
  // The number has two digits because the clean-up ranks by name: a plain "_10" would sort before
  // "_2" and be deleted too early. The first name without a number sorts before its twins, since
  // '.' comes before '_'.
  for (int i = 2; i <= 99; ++i) {
    writeFile("kelvara.log", std::to_string(i));
    auto next = logging_internal::renameToRotated("kelvara.log", "20240307_090501");
    ASSERT_TRUE(next) << next.error().message;
    made.push_back(*next);
  }
  EXPECT_EQ(made.back(), "kelvara_20240307_090501_99.log");
  made.push_back("kelvara_20240307_090502.log");
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  // is_sorted accepts equal neighbours, so the set is needed to show that no name was handed out
  // twice.
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());

  // Every name taken: the rename fails and the active log stays where it is.
  writeFile("kelvara.log", "last\n");
  // The plain name and _01 to _99 make 100 names for one second. With all of them taken, the error
  // reports the last one tried.
  auto full = logging_internal::renameToRotated("kelvara.log", "20240307_090501");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "rename kelvara.log kelvara_20240307_090501_99.log: File exists");
  EXPECT_EQ(readFile("kelvara.log"), "last\n");
  EXPECT_EQ(readFile("kelvara_20240307_090501_99.log"), "99");
}

TEST_F(LoggingTest, BackToBackRotationsKeepEveryRotatedLog) {
  ASSERT_FALSE(initLogger("kelvara.log"));
  std::string console;
  for (int i = 0; i < 3; ++i) {
    // Each rotation leaves an empty active log, so it has to be grown again before the next line
    // can cross the limit.
    growTo("kelvara.log", kMaxLogSize);
    console += consoleOf([i] { logInfo("rotation " + std::to_string(i)); });
  }
  // Usually all in one second: each must still have its own file.
  auto rotated = rotatedLogs();
  ASSERT_EQ(rotated.size(), 3u);
  // The sorted names must match the order of the rotations, whether they fell in one second or in
  // several. Three logs are within the five kept, so the clean-up removes none of them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(readFile(rotated[i]).ends_with("INFO: rotation " + std::to_string(i) + "\n")) << rotated[i];
  }
  EXPECT_EQ(console, "rotation 0\nrotation 1\nrotation 2\n");
}

// Mounts a tmpfs on a fresh directory of the test's own mount namespace.
class ScopedTmpfs {
 public:
  // The path is made absolute because a test may change the working directory before the
  // destructor uses it. A constructor cannot use a fatal assertion, so the result of the mount is
  // kept for the test to check through mounted().
  ScopedTmpfs(const fs::path& at, const char* options) : at_(fs::absolute(at)) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~ScopedTmpfs() {
    // Unmounts only what was mounted here. A test that ends early may still have its working
    // directory or an open log inside; MNT_DETACH detaches the mount even then, where a plain
    // unmount would report it as busy.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time.
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(LoggingTest, FailedRenameKeepsWritingTheActiveLogAndRetriesOncePerCall) {
  if (!testing_support::insideTestNamespace()) GTEST_SKIP() << "needs the test namespace to mount";
  // The active log on its own filesystem: renaming it into the working directory fails.
  ScopedTmpfs logs("logs", "size=1m");
  ASSERT_TRUE(logs.mounted());
  writeFile("logs/kelvara.log", "old content\n");
  growTo("logs/kelvara.log", kMaxLogSize + 1);
  ASSERT_FALSE(initLogger("logs/kelvara.log"));

  std::string console = consoleOf([] {
    logInfo("first");
    logError("second");
  });
  resetLoggerForTests();

  std::string active = readFile("logs/kelvara.log");
  EXPECT_TRUE(active.starts_with("old content\n"));
  // The log was grown to kMaxLogSize + 1 bytes before it was opened, so everything from that
  // offset on was written by the two calls.
  auto lines = splitLines(active.substr(kMaxLogSize + 1));
  ASSERT_EQ(lines.size(), 2u) << "later lines must still reach the active log";
  EXPECT_TRUE(lines[0].ends_with("INFO: first"));
  EXPECT_TRUE(lines[1].ends_with("ERROR: second"));
  EXPECT_TRUE(rotatedLogs().empty());

  // One rename attempt, one message, per call; each followed by the call's console copy.
  EXPECT_EQ(digitsMasked(console),
            "Error renaming log file: rename logs/kelvara.log kelvara_99999999_999999.log: Invalid cross-device link\n"
            "first\n"
            "Error renaming log file: rename logs/kelvara.log kelvara_99999999_999999.log: Invalid cross-device link\n"
            "ERROR: second\n");
}

TEST_F(LoggingTest, FailedReopenIsRetriedByLaterCalls) {
  if (!testing_support::insideTestNamespace()) GTEST_SKIP() << "needs the test namespace to mount";
  // A filesystem with only a few inodes: a rename needs none, a new file needs one.
  ScopedTmpfs fsDir("fs", "nr_inodes=8");
  ASSERT_TRUE(fsDir.mounted());
  fs::current_path("fs");
  // Three old logs and the new one make four, which is below the five kept. The clean-up therefore
  // deletes nothing and cannot free an inode by itself.
  for (int i = 0; i < 3; ++i) writeFile("kelvara_2001010" + std::to_string(i) + "_000000.log", "x");
  writeFile("kelvara.log", "old content\n");
  growTo("kelvara.log", kMaxLogSize + 1);
  ASSERT_FALSE(initLogger("kelvara.log"));
  std::vector<std::string> fillers;
  // Takes up the remaining inodes until a file can no longer be created. The bound of 64 ends the
  // loop if the mount ignores its limit, and the assertion below then fails. The log is opened
  // before this, while its file already exists.
  for (int i = 0; i < 64; ++i) {
    std::string name = "filler" + std::to_string(i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) break;
    ::close(fd);
    fillers.push_back(name);
  }
  ASSERT_FALSE(fillers.empty());
  ASSERT_LT(fillers.size(), 64u) << "the inode limit did not apply";

  // The first call writes its line and renames the log, but cannot create the new one. The second
  // tries again, fails, and reaches the console only, so its line is in no file. Removing one
  // filler frees an inode, and the third call opens the log before it writes.
  std::string console = consoleOf([&] {
    logInfo("crosses the limit");
    logInfo("while no inode is free");
    fs::remove(fillers.back());
    logError("after space came back");
  });
  resetLoggerForTests();

  auto rotated = rotatedLogs();
  ASSERT_EQ(rotated.size(), 4u);
  std::string old = readFile(rotated.back());
  EXPECT_TRUE(old.starts_with("old content\n"));
  EXPECT_TRUE(old.ends_with("INFO: crosses the limit\n"));
  std::string active = readFile("kelvara.log");
  EXPECT_EQ(digitsMasked(active.substr(0, kStampLength)), kStampShape);
  EXPECT_EQ(active.substr(kStampLength), "ERROR: after space came back\n");
  const std::string failure =
      "Error creating new log file: failed to open log file: open kelvara.log: No space left on device\n";
  EXPECT_EQ(console,
            failure + "crosses the limit\n" + failure + "while no inode is free\nERROR: after space came back\n");
  // Leaves the mount before fsDir detaches it, so the process is back in a directory that still
  // exists.
  fs::current_path(workDir.path());
}

TEST_F(LoggingTest, ConcurrentCallsRunOneAfterTheOtherEvenAcrossARotation) {
  constexpr int kLinesPerThread = 5000;
  ASSERT_FALSE(initLogger("kelvara.log"));
  // Room for about half the lines, so the limit is crossed while both threads log.
  growTo("kelvara.log", kMaxLogSize - 2 * kLinesPerThread * 20);
  std::string console = consoleOf([] {
    // Both threads are joined when the lambda ends, so the capture is read only after every line
    // has been written.
    std::jthread info([] {
      for (int i = 0; i < kLinesPerThread; ++i) logInfo("info-" + std::to_string(i) + std::string(10, 'i'));
    });
    std::jthread error([] {
      for (int i = 0; i < kLinesPerThread; ++i) logError("error-" + std::to_string(i) + std::string(10, 'e'));
    });
  });
  resetLoggerForTests();

  auto rotated = rotatedLogs();
  ASSERT_EQ(rotated.size(), 1u) << "the limit should have been crossed once";
  // Rotated log first, then the active one, which puts the lines in the order they were written.
  std::string fileText = textAfterHole(readFile(rotated[0])) + readFile("kelvara.log");
  // "info-<n>iiiiiiiiii" or "error-<n>eeeeeeeeee": the thread's name, its count, its padding.
  auto parse = [](std::string_view text, std::string_view name, char pad) -> std::optional<int> {
    if (!text.starts_with(name) || !text.ends_with(std::string(10, pad))) return std::nullopt;
    std::string_view number = text.substr(name.size(), text.size() - name.size() - 10);
    int n = -1;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return n;
  };
  std::vector<std::string> fileOrder;
  int nextInfo = 0;
  int nextError = 0;
  for (const std::string& l : splitLines(fileText)) {
    ASSERT_GT(l.size(), kStampLength) << "torn line: " << l;
    ASSERT_EQ(digitsMasked(l.substr(0, kStampLength)), kStampShape) << "torn or unstamped line: " << l;
    std::string_view rest = std::string_view(l).substr(kStampLength);
    bool isInfo = rest.starts_with("INFO: ");
    if (isInfo)
      rest.remove_prefix(6);
    else if (rest.starts_with("ERROR: "))
      rest.remove_prefix(7);
    auto n = isInfo ? parse(rest, "info-", 'i') : parse(rest, "error-", 'e');
    ASSERT_TRUE(n) << "torn line: " << l;
    int& next = isInfo ? nextInfo : nextError;
    // Each thread counts up from 0, so its own lines must appear without gaps or repeats, however
    // the two threads are interleaved.
    ASSERT_EQ(*n, next) << "line lost or out of order: " << l;
    ++next;
    fileOrder.emplace_back(rest);
  }
  EXPECT_EQ(nextInfo, kLinesPerThread);
  EXPECT_EQ(nextError, kLinesPerThread);

  std::vector<std::string> consoleOrder;
  for (const std::string& l : splitLines(console)) {
    std::string_view text = l;
    if (text.starts_with("ERROR: ")) {
      text.remove_prefix(7);
      ASSERT_TRUE(parse(text, "error-", 'e')) << "torn console line: " << l;
    } else {
      // Info lines have no level on the console, so whatever lacks "ERROR: " must be a complete
      // info message.
      ASSERT_TRUE(parse(text, "info-", 'i')) << "torn console line: " << l;
    }
    consoleOrder.emplace_back(text);
  }
  // Each call finishes its console copy before the next call writes its file line.
  EXPECT_TRUE(consoleOrder == fileOrder) << "file and console disagree on the order of calls";
}

}  // namespace

// A kind of line an outsider can cause at will: a few a window reach the log, then one
// line counts the rest once the window is over, and every line is counted.
TEST_F(LoggingTest, ABudgetKeepsAFewLinesAWindowAndCountsTheRest) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(initLogger("kelvara.log"));
  LineBudget budget({.lines = 3, .window = 1h}, "Server: {} more refusals not logged", true);
  const Clock::time_point t0{};
  // The times are passed in, so no real waiting is needed. The 1000 calls span 999 seconds, well
  // inside the hour: 3 are written and 997 counted.
  for (int i = 0; i < 1000; ++i) budget.log(fmt::format("refused {}", i), t0 + i * 1s);
  // Exactly one hour after the start already counts as past the window. The summary is written
  // first, then this line.
  budget.log("refused later", t0 + 1h);
  // Nothing was held back in the window before, so no summary is written. That makes 3 + 1 + 1 + 1
  // = 6 lines in all.
  budget.log("refused much later", t0 + 10h);
  const std::string log = testing_support::readFile("kelvara.log");
  EXPECT_EQ(testing_support::countOf(log, "\n"), 6) << log;
  for (const char* line :
       {"ERROR: refused 0\n", "ERROR: refused 1\n", "ERROR: refused 2\n",
        "ERROR: Server: 997 more refusals not logged\n", "ERROR: refused later\n", "ERROR: refused much later\n"}) {
    // The newline in the searched text matters: without it "refused 1" would also match a line
    // such as "refused 10".
    EXPECT_EQ(testing_support::countOf(log, line), 1) << line << log;
  }
  EXPECT_LT(log.find("997 more"), log.find("refused later"));
}

// The server's outage lines share one budget: an outage's start is an error, its end is
// not, and the summary is the budget's own kind.
TEST_F(LoggingTest, ABudgetKeepsEachLinesOwnKind) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(initLogger("kelvara.log"));
  LineBudget budget({.lines = 2, .window = 1h}, "Server: {} more outage lines not logged", true);
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) {
    // The last argument picks the kind of this one line, true for ERROR and false for INFO. Both
    // kinds draw on the same two places, so outage 0 and over 0 are written and the other 18 of
    // the 20 calls are counted.
    budget.log(fmt::format("outage {}", i), t0 + i * 2s, true);
    budget.log(fmt::format("over {}", i), t0 + i * 2s + 1s, false);
  }
  budget.log("outage later", t0 + 1h, true);
  const std::string log = testing_support::readFile("kelvara.log");
  for (const char* line : {"ERROR: outage 0\n", "INFO: over 0\n", "ERROR: Server: 18 more outage lines not logged\n",
                           "ERROR: outage later\n"}) {
    EXPECT_EQ(testing_support::countOf(log, line), 1) << line << log;
  }
  // Two lines from the first window, the summary, and the line that opened the next window.
  EXPECT_EQ(testing_support::countOf(log, "\n"), 4) << log;
}
