#pragma once
// What the command line asks for. The agent takes no arguments in normal use; the few
// options answer an installer's questions without touching the board or the directory.
#include <span>
#include <string>
#include <string_view>

struct Command {
  enum class Kind {
    Run,          // no arguments: the agent itself
    Version,      // --version
    Help,         // --help
    CheckConfig,  // --check-config [FILE]
    Misuse,       // anything else: usage on stderr, status 2
  };
  Kind kind = Kind::Run;
  std::string configFile{};  // CheckConfig: the file to check
  std::string problem{};     // Misuse: what was wrong, for the first line on stderr
};

// The arguments after the program's name; the name itself is the caller's to look at.
Command parseCommandLine(std::span<const std::string_view> args);

// "kelvara 2.0.0"
std::string versionLine();

// The short usage, ending in a line feed.
std::string usageText();

// Carries out every command but Run and returns the exit status: --version and --help
// print to stdout (0), a misuse prints the usage to stderr (2), --check-config prints one
// line per finding to stdout (0 when there is none, else 1). Opens no log, takes no
// lock and sends nothing; only --check-config reads a file.
int runCommand(const Command& command);
