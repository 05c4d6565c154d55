/*
 * Recognises from the command line that the program should act as the queue tool, then prints what
 * the queue in one directory holds. queueToolMain parses the arguments, opens the directory
 * through the read-only file layer, checks that it looks like an agent's and looks up whether an
 * agent holds the lock there. It then hands the file layer to printQueue, which runs the queue's
 * recovery and takes each waiting alarm through a callback. JSON is written while that recovery
 * runs, text only after it. Failures come back as values and end up as a message and an exit
 * status.
 */
#include "queue_tool.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_entry.hpp"
#include "queue_files.hpp"
#include "service_paths.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace {
using Json = nlohmann::ordered_json;

// One waiting alarm as far as its frame decodes.
struct Alarm {
  std::uint64_t seq = 0;
  std::optional<std::string> zone;
  std::optional<std::string> device;
  // Set as soon as the frame decodes, even when its names do not, so describe() takes a missing
  // time as the sign of an undecoded frame.
  std::optional<std::string> time;
};

Alarm decodeAlarm(std::uint64_t seq, std::span<const std::uint8_t> frame) {
  Alarm a;
  a.seq = seq;
  auto le = decodeFrame(frame);
  // The sequence number comes from the queue, not from the frame, so even an undecodable alarm is
  // still listed with it.
  if (!le) return a;
  a.time = le->DateTime;
  if (auto names = decodeNames(*le)) {
    a.zone = std::move(names->zone);
    a.device = std::move(names->device);
  }
  return a;
}

// An absent value becomes null rather than a missing key, so each alarm object has the same keys.
Json orNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json alarmJson(const std::optional<Alarm>& a) {
  if (!a) return nullptr;
  return Json{{"seq", a->seq}, {"zone", orNull(a->zone)}, {"device", orNull(a->device)}, {"time", orNull(a->time)}};
}

// Two lowercase digits for each byte, with the leading zero kept: the bytes 10 and 255 give
// "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Names from outside may hold any bytes: never let one stop the output.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const std::optional<Alarm>& a) {
  if (!a) return "";
  // Known names are quoted, so a zone really named ? still differs from an unknown one, which is a
  // bare ?.
  auto text = [](const std::optional<std::string>& s) { return s ? fmt::format("\"{}\"", *s) : std::string("?"); };
  if (!a->time) return fmt::format("sequence {}, a frame too short to decode", a->seq);
  return fmt::format("sequence {}, zone {}, device {}, time {}", a->seq, text(a->zone), text(a->device), *a->time);
}
}  // namespace

Result<QueueToolOptions> parseQueueToolArgs(std::span<const std::string> args) {
  QueueToolOptions options;
  // Kept apart from options.dir, whose empty value means that no directory was given.
  bool haveDir = false;
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "--json") {
      options.json = true;
    } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      options.help = true;
    } else if (!optionsEnded && arg == "--version") {
      // The options are matched before the directory case, and only until "--" is seen: after it,
      // "--json" is a directory name. A lone "-" is a directory name in either case. Since the
      // loop goes on after --help, a later unknown option is still a usage error.
      options.version = true;
    } else if (!optionsEnded && arg.starts_with("-") && arg != "-") {
      return fail(fmt::format("unknown option {}", arg));
    } else if (haveDir) {
      return fail(fmt::format("one directory only, not also {}", arg));
    } else {
      // An empty argument, such as an unset shell variable in quotes, is refused; otherwise it
      // would pass for no directory at all and the default would be read.
      if (arg.empty()) return fail("the directory is an empty name");
      options.dir = arg;
      haveDir = true;
    }
  }
  return options;
}

std::optional<std::vector<std::string>> queueToolInvocation(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr) return std::nullopt;
  const std::string_view self(argv[0]);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  // For "/usr/bin/kelvara-queue" the last slash is at 8 and the name starts at 9.
  const std::string_view name = self.substr(self.rfind('/') + 1);
  if (name == "kelvara-queue") return std::vector<std::string>(argv + 1, argv + argc);
  // Here the word "queue" is dropped as well, so both ways of starting the tool yield the same
  // argument list.
  if (argc >= 2 && std::string_view(argv[1]) == "queue") return std::vector<std::string>(argv + 2, argv + argc);
  return std::nullopt;
}

bool holdsAgentFiles(const std::string& dir, std::span<const std::string> queueFiles) {
  if (!queueFiles.empty()) return true;
  struct stat st {};
  for (const char* name : {"kelvara.lock", "config.yaml"}) {
    // lstat asks only whether the name exists, so a link counts even if its target is gone.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) return true;
  }
  return false;
}

bool agentHoldsLock(const std::string& dir, std::string_view locksTable) {
  struct stat st {};
  // With no regular lock file there is no inode to look for, and the answer is no. The file is
  // only looked at, not opened or locked, so an agent starting at this moment is not disturbed.
  if (::lstat((dir + "/kelvara.lock").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; a waiter's line has "->" after the
  // number. The device is the file system's, major and minor in hex.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::istringstream lines{std::string(locksTable)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, type, how, mode, pid, device;
    // In a waiter's line the second word is "->" and not FLOCK, so a process still waiting for the
    // lock does not count as its holder.
    if (!(words >> id >> type) || type != "FLOCK") continue;
    // Device and inode must match as one string. Device 8:2 with inode 131 becomes "08:02:131",
    // the same form as in the table.
    if (words >> how >> mode >> pid >> device && device == file) return true;
  }
  return false;
}

MaybeError printQueue(const QueueToolOptions& options, std::unique_ptr<QueueFiles> files, bool agentRunning,
                      std::ostream& out) {
  // The queue takes over the file layer, so the caller's pointer is empty after the call.
  AlarmQueue queue(std::move(files));
  std::optional<Alarm> first;
  std::optional<Alarm> last;
  std::size_t listed = 0;
  // JSON streams the alarms as recovery hands them, so a full queue (hundreds of
  // thousands) takes no more memory than one: the counts follow them.
  bool opened = false;
  // Writes the head of the JSON object once: at the first alarm or, when there is none, after
  // recovery. Putting it off lets a directory that cannot be listed end in an error with no
  // half-written object before it.
  auto openJson = [&] {
    if (opened) return;
    opened = true;
    out << "{\"directory\":" << dump(Json(options.dir)) << ",\"agent_running\":" << (agentRunning ? "true" : "false")
        << ",\"alarms\":[";
  };
  QueueRecovery found = queue.readBack([&](std::uint64_t seq, std::span<const std::uint8_t> frame) {
    Alarm a = decodeAlarm(seq, frame);
    if (options.json) {
      openJson();
      // The separator goes before each alarm, since the callback cannot know whether another will
      // follow.
      out << (listed == 0 ? "\n" : ",\n")
          << dump(Json{{"seq", seq},
                       {"frame", hex(frame)},
                       {"zone", orNull(a.zone)},
                       {"device", orNull(a.device)},
                       {"time", orNull(a.time)}});
    }
    ++listed;
    // The first alarm is copied because the same object is moved into last just below. With a
    // single alarm both hold the same one.
    if (!first) first = a;
    last = std::move(a);
  });
  // Must come before any closing output, in JSON and in text alike. Errors of single files do not
  // end the run; they are reported with their file further down.
  if (found.unlisted) return found.unlisted;

  if (options.json) {
    openJson();
    Json segments = Json::array();
    for (const QueueFileFacts& f : found.files) {
      segments.push_back({{"name", f.name},
                          {"size", f.size},
                          {"records", f.records},
                          {"frames", f.frames},
                          {"marks", f.marks},
                          {"skipped_bytes", f.skipped},
                          {"error", f.error.empty() ? Json(nullptr) : Json(f.error)}});
    }
    // With no alarm the array closes on the same line as "[]", and the oldest, newest, first and
    // last values are null.
    out << (listed == 0 ? "]" : "\n]") << ",\"waiting\":" << found.pending
        << ",\"oldest_seq\":" << (first ? dump(Json(first->seq)) : "null")
        << ",\"newest_seq\":" << (last ? dump(Json(last->seq)) : "null") << ",\"first\":" << dump(alarmJson(first))
        << ",\"last\":" << dump(alarmJson(last)) << ",\"segments\":" << dump(segments) << "}\n";
    return std::nullopt;
  }

  // The text's way out: each line passes the scrubber, so a zone name or a file name
  // can neither start a line of its own nor drive the technician's terminal.
  auto line = [&out](std::string_view text) { out << shownText(text) << "\n"; };
  line("Alarm queue in " + options.dir);
  if (agentRunning) {
    line("An agent is running in this directory (it holds kelvara.lock): the queue may change while it is read.");
  }
  std::string waiting = fmt::format("Alarms waiting: {}", found.pending);
  // The range takes its ends from the first and last alarm handed over, in the order of recovery.
  if (first) waiting += fmt::format(" (sequence {} to {})", first->seq, last->seq);
  line(waiting);
  if (first) {
    line("  first: " + describe(first));
    line("  last:  " + describe(last));
  }
  line(fmt::format("Files: {}", found.files.size()));
  for (const QueueFileFacts& f : found.files) {
    std::string text = fmt::format("  {}  {} bytes", f.name, f.size);
    // A file that failed before any record was read shows only its error; one that failed partway
    // shows both its counts and the error.
    if (f.error.empty() || f.records > 0) {
      text += fmt::format("  {} records: {} frames, {} marks", f.records, f.frames, f.marks);
    }
    if (f.skipped > 0) text += fmt::format("; {} damaged bytes skipped", f.skipped);
    if (!f.error.empty()) text += "; not read: " + f.error;
    line(text);
  }
  return std::nullopt;
}

int queueToolMain(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                  const std::string& defaultDir) {
  auto options = parseQueueToolArgs(args);
  if (!options) {
    err << "kelvara-queue: " << shownText(options.error().message) << "\n" << kQueueToolUsage;
    return 2;
  }
  // Help and version are answered before the directory is opened, so they work on a machine
  // without a queue. Help wins when both are given.
  if (options->help) {
    out << kQueueToolUsage
        << fmt::format(
               "Prints the alarms waiting in the agent's queue in DIR (default: {}, the service's\n"
               "working directory) and what each queue file holds, as the agent would recover them;\n"
               "--json for scripts. Reads only: it changes nothing and may run beside the agent.\n",
               defaultDir);
    return 0;
  }
  if (options->version) {
    out << "kelvara-queue (kelvara) " << kKelvaraVersion << "\n";
    return 0;
  }
  if (options->dir.empty()) options->dir = defaultDir;
  auto files = readOnlyQueueFiles(options->dir);
  if (!files) {
    err << "kelvara-queue: " << shownText(files.error().message) << "\n";
    return 1;
  }
  // Nothing of an agent's there: most likely not the directory meant (the service's is
  // the default), and "Alarms waiting: 0" would read as an all-clear.
  auto names = (*files)->list();
  // A failed listing is not judged here: it says nothing about whether the directory is an
  // agent's, so the run goes on to printQueue.
  if (names && !holdsAgentFiles(options->dir, *names)) {
    err << "kelvara-queue: " << options->dir
        << " holds no agent's files (no kelvara.lock, config.yaml or queue file): not a working directory of "
           "kelvara\n";
    return 1;
  }
  // Unreadable (no /proc): then no agent is known to run, which the text does not claim.
  const auto locks = readWholeFile("/proc/locks");
  // Looked up once before the queue is read, so an agent that starts or stops during the reading
  // is not noticed.
  const bool running = locks && agentHoldsLock(options->dir, *locks);
  if (MaybeError e = printQueue(*options, std::move(*files), running, out)) {
    err << "kelvara-queue: " << shownText(e->message) << "\n";
    return 1;
  }
  // Buffered output may fail only when it is written out, as on a full disk. Flushing first lets
  // the stream's state show that, and the exit status becomes 1.
  out.flush();
  return out ? 0 : 1;
}

int queueToolProgram(std::span<const std::string> args) {
  // Must run before anything is written to the standard streams. From here on output through C
  // stdio would no longer keep its order with std::cout.
  std::ios::sync_with_stdio(false);
  return queueToolMain(args, std::cout, std::cerr, kServiceWorkingDir);
}
