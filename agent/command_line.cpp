/*
 * Turns the program's arguments into a Command and carries out those that only print.
 * parseCommandLine never prints or fails: a wrong argument becomes a Misuse whose text runCommand
 * later puts before the usage on stderr. The two share no state, so the Command is all that passes
 * between them.
 */
#include "command_line.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "version.hpp"

Command parseCommandLine(std::span<const std::string_view> args) {
  // The default Command has kind Run, so no arguments means the agent itself.
  if (args.empty()) return {};
  const std::string_view first = args[0];
  const auto misuse = [](std::string problem) {
    return Command{.kind = Command::Kind::Misuse, .configFile = {}, .problem = std::move(problem)};
  };
  const auto alone = [&](Command::Kind kind) {
    if (args.size() > 1) return misuse(fmt::format("{} takes no argument", first));
    return Command{.kind = kind, .configFile = {}, .problem = {}};
  };
  if (first == "--version") return alone(Command::Kind::Version);
  if (first == "--help") return alone(Command::Kind::Help);
  if (first == "--check-config") {
    if (args.size() > 2) return misuse("--check-config takes at most one file");
    const std::string_view file = args.size() == 2 ? args[1] : std::string_view(kConfigFile);
    // An option where the file should be is a slip, not a file named "--help".
    if (file.empty() || file.starts_with('-'))
      return misuse(fmt::format("--check-config: not a file name: '{}'", file));
    return Command{.kind = Command::Kind::CheckConfig, .configFile = std::string(file), .problem = {}};
  }
  // Tested after the known options, so only unknown ones get here; "-x" gives "unknown option
  // '-x'".
  if (first.starts_with('-')) return misuse(fmt::format("unknown option '{}'", first));
  return misuse(fmt::format("unexpected argument '{}'", first));
}

std::string versionLine() { return fmt::format("kelvara {}", kKelvaraVersion); }

std::string usageText() {
  return fmt::format(
      "Usage: kelvara                        run the agent in the working directory, as the service does\n"
      "       kelvara --check-config [FILE]  check FILE (default {}) as a start reads it: one line\n"
      "                                      per finding, exit status 0 when there is none\n"
      "       kelvara queue [OPTION] [DIR]   what the alarm queue holds (also as kelvara-queue)\n"
      "       kelvara --version              print the version\n"
      "       kelvara --help                 print this text\n"
      "See kelvara(8).\n",
      kConfigFile);
}

namespace {
// Writes by length, so a % or a NUL in a file name or message goes out as it is.
void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}
}  // namespace

int runCommand(const Command& command) {
  switch (command.kind) {
    // Run is the caller's to handle before this call; here it falls through to status 2.
    case Command::Kind::Run: break;
    case Command::Kind::Version: print(stdout, versionLine() + "\n"); return 0;
    case Command::Kind::Help: print(stdout, usageText()); return 0;
    case Command::Kind::Misuse: print(stderr, fmt::format("kelvara: {}\n{}", command.problem, usageText())); return 2;
    case Command::Kind::CheckConfig: {
      // With no base given, keys the file lacks are checked as empty or 0, not as the settings in
      // force.
      const ConfigReading reading = checkConfigFile(command.configFile);
      std::string out;
      for (const ConfigFinding& finding : reading.findings) out += formatFinding(command.configFile, finding) + "\n";
      if (reading.findings.empty()) out = fmt::format("{}: no findings\n", command.configFile);
      print(stdout, out);
      // A finding without an error also gives 1: read_timeout 0 passes validateConfig but is
      // reported.
      return reading.findings.empty() && !reading.error ? 0 : 1;
    }
  }
  return 2;
}
