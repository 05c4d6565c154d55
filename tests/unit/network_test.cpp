// Network set-up against the test namespace's own veth eth0, with the real `ip`
// and with stand-in `ip` scripts placed first on PATH.
#include "network.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_support.hpp"
#include "util/exec.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string ipShow(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, true).output;
}

// Looks only at the text from '<' up to '>'. In "<BROADCAST,MULTICAST,UP,LOWER_UP>" the match is
// ",UP"; LOWER_UP alone gives no match, since an underscore precedes its UP. If the output holds
// no '<', substr throws std::out_of_range and the calling test fails.
bool eth0IsUp() {
  std::string link = ipShow({"link", "show", "eth0"});
  auto flags = link.substr(link.find('<'), link.find('>') - link.find('<'));
  return flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
}

DeviceInfo withAddress(const std::string& dlcip) {
  DeviceInfo info;
  info.DLCIP = dlcip;
  return info;
}

// Puts a stand-in `ip` script first on PATH for the life of the object.
class FakeIp {
 public:
  explicit FakeIp(const std::string& body) : oldPath_(std::getenv("PATH")) {
    writeFile(dir_.path() / "ip", "#!/bin/sh\n" + body + "\n");
    // The owner's execute bit is what lets the script be started as a program.
    fs::permissions(dir_.path() / "ip", fs::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  // Members are destroyed after this body runs, so PATH stops naming the directory before dir_
  // goes. Nested objects unwind in reverse order, each restoring the PATH it found.
  ~FakeIp() { ::setenv("PATH", oldPath_.c_str(), 1); }

 private:
  ScopedWorkDir dir_;
  std::string oldPath_;
};

TEST(Network, AddsTheAddressWithPrefix24AndBringsTheLinkUp) {
  ASSERT_TRUE(insideTestNamespace());
  // The link must start down, or the last check would pass even without a link-up step.
  ASSERT_FALSE(eth0IsUp());
  StdoutCapture capture;
  // A MaybeError that tests false means success.
  EXPECT_FALSE(setNetworkConfig(withAddress("10.20.30.40")));
  EXPECT_EQ(capture.text(), "Setting IP: 10.20.30.40\nSetting IP address: 10.20.30.40\n");
  EXPECT_NE(ipShow({"-4", "addr", "show", "dev", "eth0"}).find("inet 10.20.30.40/24"), std::string::npos);
  EXPECT_TRUE(eth0IsUp());
}

TEST(Network, AnAddressAlreadyAssignedCountsAsSuccessWithoutLinkUp) {
  ASSERT_FALSE(setNetworkConfig(withAddress("10.20.30.41")));
  // Taking the link down leaves the IPv4 address in place, so the next call meets a duplicate, and
  // a link-up step would show in the flags.
  runProgram({"ip", "link", "set", "eth0", "down"}, true);
  // The real `ip` of this machine words it "Address already assigned"; older ones
  // pass the kernel's "File exists" through. Both mean the board is set up already.
  EXPECT_FALSE(setNetworkConfig(withAddress("10.20.30.41")));
  EXPECT_FALSE(eth0IsUp());
  {
    FakeIp ip("echo 'RTNETLINK answers: File exists' >&2; exit 2");
    EXPECT_FALSE(setNetworkConfig(withAddress("10.20.30.42")));
  }
  EXPECT_FALSE(eth0IsUp());
}

TEST(Network, RejectedAddressesReturnIpsOwnMessage) {
  struct Case {
    const char* dlcip;
    const char* console;
  };
  for (Case tc : {Case{"", "Setting IP: \nSetting IP address: \n"},
                  Case{"10.1.2.3/16", "Setting IP: 10.1.2.3/16\nSetting IP address: 10.1.2.3/16\n"},
                  Case{"1.2.3.4; touch /tmp/kelvara-pwned", nullptr}}) {
    SCOPED_TRACE(tc.dlcip);
    StdoutCapture capture;
    MaybeError err = setNetworkConfig(withAddress(tc.dlcip));
    ASSERT_TRUE(err);
    // rfind from position 0 tests for a prefix, leaving the rest of the wording to `ip`.
    EXPECT_EQ(err->message.rfind("failed to set IP address: exit status 1, output: Error: ", 0), 0u) << err->message;
    if (tc.console) {
      EXPECT_EQ(capture.text(), tc.console);
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/kelvara-pwned"));
  // Holds only if no earlier test's address is still on eth0.
  EXPECT_EQ(ipShow({"-4", "addr", "show", "dev", "eth0"}).find("inet "), std::string::npos);
}

TEST(Network, FailuresOfTheIpProgramCarryStatusAndOutput) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  // Both output streams are expected in one string. `$$` is the script's own process, so it dies
  // with no exit status. The last script fails only when its first argument is "link", letting the
  // address step through.
  std::vector<Case> cases = {
      {"address step fails", "echo out; echo err >&2; exit 3",
       "failed to set IP address: exit status 3, output: out\nerr\n"},
      {"address step killed by a signal", "kill -9 $$", "failed to set IP address: signal: Killed, output: "},
      {"link-up fails after the address was added",
       "[ \"$1\" = link ] && { echo 'Cannot find device \"eth0\"' >&2; exit 1; }; exit 0",
       "failed to set interface up: eth0, err: exit status 1, output: Cannot find device \"eth0\"\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeIp ip(tc.script);
    MaybeError err = setNetworkConfig(withAddress("10.9.8.7"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, tc.expected);
  }
}

TEST(Network, AnIpThatCannotBeFoundIsNamedWithEmptyOutput) {
  ScopedWorkDir empty;
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  // No assertion stands between the two setenv calls: a fatal one would return early and leave
  // PATH changed.
  MaybeError err = setIPAddress("eth0", "10.9.8.7", "24");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "failed to set IP address: start ip: No such file or directory, output: ");
}

TEST(Network, ArgumentsReachIpWholeAndUnchanged) {
  ScopedWorkDir dir;
  // printf repeats its format for each argument, so every bar marks where one ended, and `>`
  // empties the record at each call.
  FakeIp ip("printf '%s|' \"$@\" > " + (dir.path() / "args").string());
  EXPECT_FALSE(setIPAddress("eth0", "192.168.10.20", "24"));
  // The link-up step overwrote the record, so check both steps one by one.
  EXPECT_EQ(readFile(dir.path() / "args"), "link|set|eth0|up|");
  FakeIp failing("printf '%s|' \"$@\" > " + (dir.path() / "args").string() + "; exit 1");
  EXPECT_TRUE(setIPAddress("eth0", "a b;c", "24"));
  EXPECT_EQ(readFile(dir.path() / "args"), "addr|add|a b;c/24|dev|eth0|");
}

}  // namespace
