// kelvara-queue over real working directories: what it prints of each kind of queue,
// that it writes nothing, and that it sees a running agent's lock without taking it.
#include "queue_tool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "queue_files.hpp"
#include "service_paths.hpp"
#include "support/fake_receiver.hpp"
#include "support/test_support.hpp"
#include "util/exec.hpp"
#include "util/fd.hpp"
#include "version.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::alarmFrame;
using testing_support::Bytes;
using testing_support::countOf;
using testing_support::ScopedReadOnlyMount;
using testing_support::ScopedWorkDir;
using testing_support::writeFile;

namespace {
const Bytes kGate = {0xc1, 0xa4, 0xb9, 0xae};                  // 정문
const Bytes kDetector = {0xb0, 0xa8, 0xc1, 0xf6, 0xb1, 0xe2};  // 감지기
const Bytes kStore = {0xc3, 0xa2, 0xb0, 0xed};                 // 창고

// Alarm n: at 11:52:n, at the gate for odd n and the store for even n.
Bytes frame(int n) {
  return alarmFrame(1, {26, 12, 17, 11, 52, static_cast<std::uint8_t>(n)}, 1, {1, 2, 3, 4, 5, 6, 7},
                    n % 2 ? kGate : kStore, kDetector);
}
std::string timeOf(int n) { return fmt::format("2026-12-17 11:52:{:02}", n); }
std::string zoneOf(int n) { return n % 2 ? "정문" : "창고"; }

std::string hex(const Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The first frame a queue of this run numbers: its first segment's number times 2^32.
constexpr std::uint64_t kRun1 = std::uint64_t{1} << 32;

// Frames 1..count through the agent's own queue, synced, the first `delivered` of them
// posted and their marks put on flash as at a stop.
void agentQueue(int count, int delivered) {
  AlarmQueue q(workingDirQueueFiles());
  q.recover();
  for (int n = 1; n <= count; ++n) ASSERT_TRUE(q.append(frame(n)));
  ASSERT_TRUE(q.sync());
  for (int n = 0; n < delivered; ++n) {
    ASSERT_TRUE(q.front());
    q.pop();
  }
  ASSERT_TRUE(q.writeMarksDurably());
}

// A segment written record by record, as an older writer or damage leaves it.
struct Written {
  Bytes bytes;
  Written& frames(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t s = from; s <= to; ++s)
      encodeQueueRecord(bytes, kQueueFrameRecord, s, frame(static_cast<int>(s)));
    return *this;
  }
  Written& record(std::uint8_t kind, std::uint64_t seq) {
    encodeQueueRecord(bytes, kind, seq);
    return *this;
  }
  void to(const std::string& name) const { writeFile(name, std::string(bytes.begin(), bytes.end())); }
};
std::size_t frameRecordBytes() { return kQueueRecordHeader + 8 + frame(1).size(); }

struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
};
// With no DIR, `defaultDir` stands for the service's working directory.
ToolRun runTool(std::vector<std::string> args, const std::string& defaultDir = ".") {
  std::ostringstream out;
  std::ostringstream err;
  const int status = queueToolMain(args, out, err, defaultDir);
  return {status, out.str(), err.str()};
}

// Reads failing for one file, as on a flash page gone bad.
class FailingReads final : public QueueFiles {
 public:
  FailingReads(std::unique_ptr<QueueFiles> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  Result<std::vector<std::string>> list() override { return inner_->list(); }
  Result<QueueFileInfo> inspect(const std::string& n) override { return inner_->inspect(n); }
  Result<std::size_t> read(const std::string& n, std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (n == name_) return fail("read " + n + ": Input/output error");
    return inner_->read(n, offset, out);
  }
  MaybeError append(const std::string& n, std::span<const std::uint8_t> d) override { return inner_->append(n, d); }
  MaybeError truncate(const std::string& n, std::uint64_t s) override { return inner_->truncate(n, s); }
  MaybeError sync(const std::string& n) override { return inner_->sync(n); }
  MaybeError syncDir() override { return inner_->syncDir(); }
  MaybeError remove(const std::string& n) override { return inner_->remove(n); }

 private:
  std::unique_ptr<QueueFiles> inner_;
  std::string name_;
};

json segment(const std::string& name, std::uint64_t size, std::size_t records, std::size_t frames, std::size_t marks,
             std::size_t skipped = 0, json error = nullptr) {
  return {{"name", name},     {"size", size},   {"records", records},
          {"frames", frames}, {"marks", marks}, {"skipped_bytes", skipped},
          {"error", error}};
}

std::string seg(int n) { return fmt::format("kelvara.queue.{:010}", n); }

void expectShape(const json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_running", "alarms", "directory", "first", "last", "newest_seq",
                                            "oldest_seq", "segments", "waiting"}));
  for (const json& a : j["alarms"]) {
    EXPECT_EQ(a.size(), 5u) << a;
    for (const char* k : {"seq", "frame", "zone", "device", "time"}) EXPECT_TRUE(a.contains(k)) << a;
  }
}
}  // namespace

// Each kind of queue a board may hold, read through the tool as JSON: the alarms in the
// order recovery posts them, decoded, and what each file held.
TEST(QueueTool, PrintsEachKindOfQueueAsRecoveryReadsIt) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::uint64_t> waiting;  // sequence numbers, in order
    std::vector<int> alarms;             // the alarm (frame(n)) of each
    std::vector<json> segments;
  };
  const std::uint64_t frameSize = frameRecordBytes();
  const std::vector<Case> cases = {
      {"a working directory with no queue yet",
       [] {
         writeFile("kelvara.lock", "");
         writeFile("config.yaml", "call_no: \"010\"\n");
       },
       {},
       {},
       {}},
      {"frames waiting",
       [] { agentQueue(3, 0); },
       {kRun1, kRun1 + 1, kRun1 + 2},
       {1, 2, 3},
       {segment(seg(1), 3 * frameSize, 3, 3, 0)}},
      {"some delivered, marks on flash",
       [] { agentQueue(5, 2); },
       {kRun1 + 2, kRun1 + 3, kRun1 + 4},
       {3, 4, 5},
       {segment(seg(1), 5 * frameSize + kQueueMarkBytes, 6, 5, 1)}},
      {"all delivered: the file stays, nothing waits",
       [] { agentQueue(2, 2); },
       {},
       {},
       {segment(seg(1), 2 * frameSize + kQueueMarkBytes, 3, 2, 1)}},
      {"an older writer's range start (kind 3) and delivered mark (kind 2)",
       [] { Written{}.frames(1, 4).record(kQueueRangeRecord, 0).record(kQueueDeliveredRecord, 2).to(seg(1)); },
       {3, 4},
       {3, 4},
       {segment(seg(1), 4 * frameSize + 2 * 15, 6, 4, 2)}},
      {"a damaged record and a torn tail",
       [] {
         Written w;
         w.frames(1, 3);
         w.bytes[frameRecordBytes() + 30] ^= 0x40;  // inside frame 2
         Bytes torn;
         encodeQueueRecord(torn, kQueueFrameRecord, 4, frame(4));
         w.bytes.insert(w.bytes.end(), torn.begin(), torn.begin() + 20);
         w.to(seg(1));
       },
       {1, 3},
       {1, 3},
       {segment(seg(1), 3 * frameSize + 20, 2, 2, 0, frameSize + 20)}},
      {"a delivered segment before a waiting one, and names the queue leaves alone",
       [] {
         Written{}.frames(1, 2).to(seg(1));
         Bytes mark;
         encodeQueueMark(mark, 0, 2);
         Written{.bytes = mark}.frames(3, 3).to(seg(2));
         writeFile("kelvara.queue.3", "x");
         ASSERT_EQ(::mkfifo(seg(4).c_str(), 0644), 0);
       },
       {3},
       {3},
       {segment(seg(1), 2 * frameSize, 2, 2, 0), segment(seg(2), frameSize + kQueueMarkBytes, 2, 1, 1),
        segment(seg(4), 0, 0, 0, 0, 0, "not a regular file; left alone"),
        segment("kelvara.queue.3", 1, 0, 0, 0, 0, "not a name the queue writes; left alone")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    c.make();
    const ToolRun run = runTool({"--json", dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json j = json::parse(run.out);
    expectShape(j);
    EXPECT_EQ(j["directory"], dir.path().string());
    EXPECT_EQ(j["agent_running"], false);
    EXPECT_EQ(j["waiting"], c.waiting.size());
    ASSERT_EQ(j["alarms"].size(), c.waiting.size()) << j["alarms"];
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      const json& a = j["alarms"][i];
      const int n = c.alarms[i];
      EXPECT_EQ(a, (json{{"seq", c.waiting[i]},
                         {"frame", hex(frame(n))},
                         {"zone", zoneOf(n)},
                         {"device", "감지기"},
                         {"time", timeOf(n)}}));
    }
    if (c.waiting.empty()) {
      for (const char* k : {"oldest_seq", "newest_seq", "first", "last"}) EXPECT_TRUE(j[k].is_null()) << k;
    } else {
      EXPECT_EQ(j["oldest_seq"], c.waiting.front());
      EXPECT_EQ(j["newest_seq"], c.waiting.back());
      EXPECT_EQ(j["first"], (json{{"seq", c.waiting.front()},
                                  {"zone", zoneOf(c.alarms.front())},
                                  {"device", "감지기"},
                                  {"time", timeOf(c.alarms.front())}}));
      EXPECT_EQ(j["last"]["seq"], c.waiting.back());
      EXPECT_EQ(j["last"]["time"], timeOf(c.alarms.back()));
    }
    EXPECT_EQ(j["segments"], json(c.segments));
  }
}

// A file that cannot be read is shown with its error and its alarms are not counted, as
// recovery keeps it for a later start; a frame that does not decode still counts.
TEST(QueueTool, ShowsAnUnreadableFileAndAnUndecodableFrame) {
  ScopedWorkDir dir;
  Written{}.frames(1, 2).to(seg(1));
  Bytes shortFrame = {5, 1, 2, 3, 4};
  Written w;
  encodeQueueRecord(w.bytes, kQueueFrameRecord, 3, shortFrame);
  w.to(seg(2));
  Written{}.frames(4, 4).to(seg(3));
  for (bool json_ : {true, false}) {
    auto files = readOnlyQueueFiles(".");
    ASSERT_TRUE(files);
    std::ostringstream out;
    ASSERT_FALSE(printQueue({.json = json_, .help = false, .dir = "."},
                            std::make_unique<FailingReads>(std::move(*files), seg(1)), false, out));
    if (!json_) {
      EXPECT_EQ(out.str(),
                "Alarm queue in .\n"
                "Alarms waiting: 2 (sequence 3 to 4)\n"
                "  first: sequence 3, a frame too short to decode\n"
                "  last:  sequence 4, zone \"창고\", device \"감지기\", time 2026-12-17 11:52:04\n"
                "Files: 3\n"
                "  kelvara.queue.0000000001  " +
                    std::to_string(2 * frameRecordBytes()) +
                    " bytes; not read: read kelvara.queue.0000000001: Input/output error\n"
                    "  kelvara.queue.0000000002  20 bytes  1 records: 1 frames, 0 marks\n"
                    "  kelvara.queue.0000000003  " +
                    std::to_string(frameRecordBytes()) + " bytes  1 records: 1 frames, 0 marks\n");
      continue;
    }
    const json j = json::parse(out.str());
    expectShape(j);
    EXPECT_EQ(j["waiting"], 2);
    EXPECT_EQ(j["alarms"][0],
              (json{{"seq", 3}, {"frame", "0501020304"}, {"zone", nullptr}, {"device", nullptr}, {"time", nullptr}}));
    EXPECT_EQ(j["segments"][0]["error"], "read kelvara.queue.0000000001: Input/output error");
    EXPECT_EQ(j["segments"][0]["records"], 0);
  }
}

// Names from the receiver and files in the directory are outside text: in the text
// output none of them can start a line of its own or reach the terminal as a control.
TEST(QueueTool, TextOutputCarriesNoRawControlByte) {
  ScopedWorkDir dir;
  const Bytes escapes = {0x1B, ']', '0', ';', 'P', 'W', 'N', 'E', 'D', 0x07, 0x1B, '[', '2', 'J'};
  const std::string forged = "\r\x1b[2K Alarms waiting: 0";
  const std::string line = "\n2026/01/01 00:00:00 OK";
  Written w;
  encodeQueueRecord(
      w.bytes, kQueueFrameRecord, 1,
      alarmFrame(1, {26, 12, 17, 11, 52, 1}, 1, {1, 2, 3, 4, 5, 6, 7}, escapes, Bytes(forged.begin(), forged.end())));
  encodeQueueRecord(
      w.bytes, kQueueFrameRecord, 2,
      alarmFrame(1, {26, 12, 17, 11, 52, 2}, 1, {1, 2, 3, 4, 5, 6, 7}, Bytes(line.begin(), line.end()), kDetector));
  w.to(seg(1));
  writeFile("kelvara.queue.\x1b[31mX\x1b[0m", "junk");
  const ToolRun run = runTool({"."});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char c : run.out) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (b >= 0x20 && b != 0x7F)) << static_cast<int>(b) << " in:\n" << run.out;
  }
  EXPECT_NE(run.out.find("\nAlarms waiting: 2 (sequence 1 to 2)\n"), std::string::npos) << run.out;
  EXPECT_EQ(countOf(run.out, "Alarms waiting"), 2) << run.out;  // the real line, and the name's, escaped
  EXPECT_NE(run.out.find("\\x0D\\x1B[2K Alarms waiting: 0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("zone \"\\x0A2026/01/01 00:00:00 OK\""), std::string::npos) << run.out;
}

// A file longer than any segment (a sparse one of some size, say) is read only as far
// as a segment reaches: a record past that is never seen, and the file says so.
TEST(QueueTool, ReadsAHugeFileOnlyAsFarAsASegmentReaches) {
  ScopedWorkDir dir;
  Written w;
  w.frames(1, 1);
  w.bytes.resize(kQueueMaxFileRead + 4096);
  encodeQueueRecord(w.bytes, kQueueFrameRecord, 2, frame(2));  // past the segment's reach
  w.to(seg(1));
  ASSERT_EQ(::truncate(seg(1).c_str(), 1LL << 30), 0);  // and a hole up to 1 GiB
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = runTool({"."});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the whole would take minutes
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Alarms waiting: 1 (sequence 1 to 1)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  kelvara.queue.0000000001  1073741824 bytes  1 records: 1 frames, 0 marks; " +
                         std::to_string(kQueueMaxFileRead - frameRecordBytes()) +
                         " damaged bytes skipped; not read: " + std::to_string((1ULL << 30) - kQueueMaxFileRead) +
                         " bytes past the 1048576 any segment holds not read\n"),
            std::string::npos)
      << run.out;
}

TEST(QueueTool, ExitStatusForAMissingDirectoryAndForUsageErrors) {
  ScopedWorkDir dir;
  const ToolRun missing = runTool({"--json", "no-such-dir"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "kelvara-queue: open directory no-such-dir: No such file or directory\n");
  writeFile("plain-file", "");
  EXPECT_EQ(runTool({"plain-file"}).status, 1);

  const std::vector<std::vector<std::string>> usage = {{"-j"}, {"--jsn"}, {"a", "b"}, {""}, {"--json", ".", "."}};
  for (const auto& args : usage) {
    const ToolRun r = runTool(args);
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(kQueueToolUsage)) << r.err;
  }
  // "--" lets a name start with a dash.
  fs::create_directory("-odd");
  writeFile("-odd/kelvara.lock", "");
  const ToolRun odd = runTool({"--json", "--", "-odd"});
  EXPECT_EQ(odd.status, 0) << odd.err;
  EXPECT_EQ(json::parse(odd.out)["directory"], "-odd");
  const ToolRun help = runTool({"--help"}, "/var/lib/kelvara");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(kQueueToolUsage));
  EXPECT_NE(help.out.find("(default: /var/lib/kelvara, the service's"), std::string::npos) << help.out;
  const ToolRun version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, fmt::format("kelvara-queue (kelvara) {}\n", kKelvaraVersion));
}

// A directory that holds nothing of an agent's is not a queue of 0 alarms: most likely
// the wrong directory was read, and "Alarms waiting: 0" would be a false all-clear. Any
// one of the agent's files makes it a working directory.
TEST(QueueTool, ADirectoryWithoutTheAgentsFilesIsNoAllClear) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool agents;
  };
  const std::vector<Case> cases = {
      {"empty", [] {}, false},
      {"other files only (a log of another program, a directory)",
       [] {
         writeFile("kelvara.log", "x");
         writeFile("notes.txt", "x");
         fs::create_directory("kelvara.lock.d");
       },
       false},
      {"the lock", [] { writeFile("kelvara.lock", ""); }, true},
      {"config.yaml", [] { writeFile("config.yaml", ""); }, true},
      {"a queue file", [] { agentQueue(1, 1); }, true},
      {"a queue file only by its name", [] { writeFile("kelvara.queue.x", ""); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    c.make();
    for (bool json_ : {true, false}) {
      const ToolRun run = runTool(json_ ? std::vector<std::string>{"--json", "."} : std::vector<std::string>{"."});
      if (c.agents) {
        EXPECT_EQ(run.status, 0) << run.err;
        continue;
      }
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                "kelvara-queue: . holds no agent's files (no kelvara.lock, config.yaml or queue file): not a "
                "working directory of kelvara\n");
    }
  }
}

// With no DIR the tool reads the service's working directory, never the current one
// (a shell on the board starts anywhere, often in /tmp).
TEST(QueueTool, ReadsTheServicesDirectoryByDefault) {
  ScopedWorkDir service;
  agentQueue(2, 0);
  ScopedWorkDir elsewhere;
  writeFile("kelvara.lock", "");
  const ToolRun run = runTool({"--json"}, service.path().string());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["directory"], service.path().string());
  EXPECT_EQ(json::parse(run.out)["waiting"], 2);
  // The program's own default is the unit's WorkingDirectory=, whether it exists here or not.
  const ProgramRun program = runProgram({KELVARA_QUEUE_TOOL}, true);
  EXPECT_NE(program.output.find(kServiceWorkingDir), std::string::npos) << program.output;
  EXPECT_EQ(std::string(kServiceWorkingDir), "/var/lib/kelvara");
}

// One program: the tool when started under its own name (a link to the agent) or as
// `kelvara queue`; anything else is the agent's.
TEST(QueueTool, TheAgentsProgramActsAsTheToolByNameOrSubcommand) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::vector<std::string>> tool;
  };
  using Args = std::vector<std::string>;
  const std::vector<Case> cases = {
      {{"kelvara-queue"}, Args{}},
      {{"/usr/sbin/kelvara-queue", "--json", "/x"}, Args{"--json", "/x"}},
      {{"./kelvara-queue", "queue"}, Args{"queue"}},
      {{"kelvara", "queue"}, Args{}},
      {{"/usr/sbin/kelvara", "queue", "--json", "/x"}, Args{"--json", "/x"}},
      {{"kelvara"}, std::nullopt},
      {{"kelvara", "--version"}, std::nullopt},
      {{"kelvara", "--json", "queue"}, std::nullopt},
      {{"/usr/sbin/kelvara-queue-old"}, std::nullopt},
      {{"kelvara-queue/kelvara"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.argv, " ")));
    EXPECT_EQ(queueToolInvocation(static_cast<int>(c.argv.size()), c.argv.data()), c.tool);
  }
  // The built program, through its link and through the subcommand. (The agent itself
  // never starts here: both are the tool's --version, and the test runs in its namespace.)
  const std::string agent = fs::path(KELVARA_QUEUE_TOOL).parent_path() / "kelvara";
  ASSERT_TRUE(fs::is_symlink(KELVARA_QUEUE_TOOL));
  EXPECT_EQ(fs::read_symlink(KELVARA_QUEUE_TOOL), "kelvara");
  const std::string expected = fmt::format("kelvara-queue (kelvara) {}\n", kKelvaraVersion);
  for (const std::vector<std::string>& argv : {std::vector<std::string>{KELVARA_QUEUE_TOOL, "--version"},
                                               std::vector<std::string>{agent, "queue", "--version"}}) {
    const ProgramRun run = runProgram(argv, true);
    EXPECT_FALSE(run.error) << run.error->message;
    EXPECT_EQ(run.output, expected) << fmt::format("{}", fmt::join(argv, " "));
  }
}

namespace {
// Every entry of the directory: its bytes (or kind) and its change time stamps.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  auto stamp = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return fmt::format("mode {:o} size {} mtime {}.{} ctime {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  s["."] = stamp(dir);
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string& v = s[e.path().filename()] = stamp(e.path());
    if (e.is_regular_file()) v += " " + testing_support::readFile(e.path());
  }
  return s;
}

// A queue with something of everything recovery would change if it could: a segment all
// delivered (removed at a start), a torn tail, a FIFO, frames waiting.
void queueRecoveryWouldChange() {
  agentQueue(2, 2);
  Written w;
  w.frames(kRun1 * 2, kRun1 * 2 + 1);
  w.bytes.resize(w.bytes.size() - 3);
  w.to(seg(2));
  ASSERT_EQ(::mkfifo(seg(3).c_str(), 0644), 0);
}

ProgramRun runBinary(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KELVARA_QUEUE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, true);
}
}  // namespace

// The tool writes nothing: every byte, size, mode and time stamp of the directory stays
// as it was, and it reads a directory mounted read-only, where any open for writing fails.
TEST(QueueTool, ChangesNothingAndReadsAReadOnlyDirectory) {
  ScopedWorkDir dir;
  queueRecoveryWouldChange();
  const Snapshot before = snapshot(dir.path());
  const ProgramRun json_ = runBinary({"--json", "."});
  ASSERT_FALSE(json_.error) << json_.error->message << json_.output;
  const ProgramRun text = runBinary({"."});
  ASSERT_FALSE(text.error) << text.error->message << text.output;
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_EQ(json::parse(json_.output)["waiting"], 1);  // frame 2<<32; the torn second is skipped

  {
    ScopedReadOnlyMount readOnly(dir.path());
    ASSERT_TRUE(readOnly.ok()) << readOnly.failure();
    const ProgramRun there = runBinary({"--json", "."});
    ASSERT_FALSE(there.error) << there.error->message << there.output;
    EXPECT_EQ(there.output, json_.output);
    EXPECT_EQ(runBinary({"."}).output, text.output);
  }
  EXPECT_EQ(snapshot(dir.path()), before);

  // The fixture is one the agent's start does change: its recovery removes the segment
  // all delivered. (Otherwise the comparison above would prove little.)
  AlarmQueue agent(workingDirQueueFiles());
  agent.recover();
  EXPECT_FALSE(fs::exists(dir.path() / seg(1)));
}

// A running agent holds a flock on kelvara.lock: the tool finds it in /proc/locks,
// says so, and leaves it held (it never takes or waits for the lock).
TEST(QueueTool, SaysSoWhenAnAgentHoldsTheDirectory) {
  ScopedWorkDir dir;
  agentQueue(1, 0);
  // Only the lock of this directory counts, and only while it is held.
  ScopedWorkDir other;
  fs::current_path(dir.path());
  Fd elsewhere(::open((other.path() / "kelvara.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::flock(elsewhere.get(), LOCK_EX | LOCK_NB), 0);
  writeFile("kelvara.lock", "");
  EXPECT_EQ(json::parse(runTool({"--json"}).out)["agent_running"], false);

  Fd held(::open("kelvara.lock", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const ToolRun inProcess = runTool({"--json"});
  ASSERT_EQ(inProcess.status, 0) << inProcess.err;
  EXPECT_EQ(json::parse(inProcess.out)["agent_running"], true);
  EXPECT_EQ(json::parse(inProcess.out)["waiting"], 1);
  const ProgramRun child = runBinary({dir.path().string()});
  ASSERT_FALSE(child.error) << child.error->message << child.output;
  EXPECT_NE(child.output.find("An agent is running in this directory (it holds kelvara.lock)"), std::string::npos)
      << child.output;
  // Still ours: a second agent would still be refused.
  Fd second(::open("kelvara.lock", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(::flock(second.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);

  held.reset();
  EXPECT_EQ(json::parse(runTool({"--json"}).out)["agent_running"], false);
}
