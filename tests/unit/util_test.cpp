// The generic helpers: console batching, whole files and listings, text decoding.
// For console batching standard output is pointed at a SOCK_SEQPACKET socket, which
// keeps the boundary of every write as one message.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace {

class ConsoleWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ASSERT_GE(::dup2(fds_[0], STDOUT_FILENO), 0);
  }
  void TearDown() override {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Every write made so far, one string each.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

using Writes = std::vector<std::string>;

TEST_F(ConsoleWrites, EachMessageIsOneWriteOutsideABatch) {
  consoleWrite("one\n");
  consoleWrite("two\n");
  consoleFlush();  // nothing held back: no empty write
  EXPECT_EQ(writes(), (Writes{"one\n", "two\n"}));
}

TEST_F(ConsoleWrites, ABatchHoldsMessagesBackUntilAFlushOrItsEnd) {
  {
    ConsoleBatch batch;
    consoleWrite("a\n");
    consoleWrite("b\n");
    EXPECT_EQ(writes(), Writes{});
    consoleFlush();
    EXPECT_EQ(writes(), Writes{"a\nb\n"});
    consoleWrite("c\n");
  }
  EXPECT_EQ(writes(), Writes{"c\n"});
  consoleWrite("d\n");
  EXPECT_EQ(writes(), Writes{"d\n"});
}

TEST_F(ConsoleWrites, AFlushAtMostEverySoOftenWaitsOnlyWhileTheLastWasRecent) {
  ConsoleBatch batch;
  consoleWrite("a\n");
  consoleFlush();
  consoleWrite("b\n");
  consoleFlushAtMostEvery(std::chrono::seconds(60));  // "a" went out just now
  EXPECT_EQ(writes(), Writes{"a\n"});
  consoleFlushAtMostEvery(std::chrono::milliseconds(0));
  EXPECT_EQ(writes(), Writes{"b\n"});
}

TEST_F(ConsoleWrites, AnotherThreadsMessageFollowsTheHeldBackOnesInTheSameWrite) {
  ConsoleBatch batch;
  consoleWrite("relay 1\n");
  std::thread([] { consoleWrite("signal\n"); }).join();
  consoleWrite("relay 2\n");
  EXPECT_EQ(writes(), Writes{"relay 1\nsignal\n"});
  consoleFlush();
  EXPECT_EQ(writes(), Writes{"relay 2\n"});
}

TEST_F(ConsoleWrites, ALongBatchWritesBeforeItGrowsWithoutBound) {
  ConsoleBatch batch;
  const std::string line(1000, 'x');
  for (int i = 0; i < 40; ++i) consoleWrite(line);
  size_t written = 0;
  for (const auto& w : writes()) {
    EXPECT_EQ(w.size() % line.size(), 0u) << "a message was split";
    written += w.size();
  }
  EXPECT_GT(written, 0u);
  EXPECT_LT(40 * line.size() - written, 32 * 1024u);
}

// Under the service manager standard output is the journal's stream, named by
// JOURNAL_STREAM ("<device>:<inode>"): each line then starts with its priority, so the
// journal stores errors as errors. A variable inherited from elsewhere (a program the
// service started, whose output goes somewhere else) names another stream: no prefix.
TEST_F(ConsoleWrites, UnderTheJournalEachLineCarriesItsPriorityAndOtherwiseNothing) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* name;
    std::optional<std::string> stream;
    bool prefixed;
  };
  const std::vector<Case> cases = {
      {"standard output is the journal", mine, true},
      {"no JOURNAL_STREAM", std::nullopt, false},
      {"another stream", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {"not a device and inode", "journal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stream) {
      ::setenv("JOURNAL_STREAM", c.stream->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    setJournalPrefixesForTests(-1);  // decided again at the next write, as at a start
    consoleWrite("Connected to server\n");
    consoleWrite("Connection attempt 1 failed: refused\n", ConsolePriority::Warning);
    // A logged error that starts with a newline and ends with one: each line its own
    // prefix, and the empty line after it only closes the message.
    // (The log writes such a message as its prefix and the rest, since a line feed inside
    // one message is shown escaped.)
    consoleWrite("ERROR: \n", ConsolePriority::Error);
    consoleWrite("Received interrupt signal. Cleaning up...\n\n", ConsolePriority::Error);
    // A line written in two parts has one prefix, the first part's.
    {
      ConsoleBatch batch;
      consoleWrite("Response Body: ", ConsolePriority::Error);
      consoleWrite("fail\n");
      consoleWrite("next\n");
    }
    const Writes plain = {"Connected to server\n", "Connection attempt 1 failed: refused\n", "ERROR: \n",
                          "Received interrupt signal. Cleaning up...\n\n", "Response Body: fail\nnext\n"};
    const Writes journal = {"<6>Connected to server\n", "<4>Connection attempt 1 failed: refused\n", "<3>ERROR: \n",
                            "<3>Received interrupt signal. Cleaning up...\n<6>\n", "<3>Response Body: fail\n<6>next\n"};
    EXPECT_EQ(writes(), c.prefixed ? journal : plain);
  }
  ::unsetenv("JOURNAL_STREAM");
  setJournalPrefixesForTests(-1);
}

TEST(JournalStream, OnlyTheExactDeviceAndInodeInDecimalMatch) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2049:131", true}, {"2049:132", false},  {"2048:131", false},  {"2049:", false},      {":131", false},
      {"2049", false},    {"2049:131x", false}, {"0x801:131", false}, {"2049:131:1", false}, {"", false},
  };
  for (const auto& [value, matches] : cases) EXPECT_EQ(journalStreamIs(value, 2049, 131), matches) << value;
}

// ---- util/file ----------------------------------------------------------------------

using testing_support::ScopedWorkDir;

std::set<std::pair<std::string, EntryType>> asSet(const std::vector<DirEntry>& entries) {
  std::set<std::pair<std::string, EntryType>> out;
  for (const DirEntry& e : entries) out.emplace(e.name, e.type);
  return out;
}

TEST(FileListing, GivesTheNamesWithThePrefixAndTheirTypes) {
  ScopedWorkDir dir;
  testing_support::writeFile("kelvara.queue.0001", "x");
  testing_support::writeFile("kelvara.queue", "prefix itself, no more");
  testing_support::writeFile("kelvara.log", "other");
  ASSERT_EQ(::mkdir("kelvara.queue.dir", 0755), 0);
  ASSERT_EQ(::symlink("kelvara.queue.0001", "kelvara.queue.link"), 0);
  ASSERT_EQ(::mkfifo("kelvara.queue.fifo", 0644), 0);

  auto listed = listDirectory(".", "kelvara.queue.");
  ASSERT_TRUE(listed.has_value()) << listed.error().error.message;
  EXPECT_EQ(asSet(*listed), (std::set<std::pair<std::string, EntryType>>{
                                {"kelvara.queue.0001", EntryType::Regular},
                                {"kelvara.queue.dir", EntryType::Directory},
                                {"kelvara.queue.link", EntryType::Symlink},
                                {"kelvara.queue.fifo", EntryType::Other},
                            }));

  // No prefix: everything, but never "." or "..".
  auto all = listDirectory(dir.path().string(), "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 6u);
  for (const DirEntry& e : *all) EXPECT_TRUE(e.name != "." && e.name != "..") << e.name;
}

TEST(FileListing, ADirectoryThatCannotBeOpenedIsAnErrorNotAnEmptyList) {
  ScopedWorkDir dir;
  testing_support::writeFile("plain", "");
  struct Case {
    const char* dir;
    const char* message;
  } cases[] = {
      {"missing", "open directory missing: No such file or directory"},
      {"plain", "open directory plain: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto listed = listDirectory(c.dir, "");
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().openFailed);
    EXPECT_EQ(listed.error().error.message, c.message);
  }
}

TEST(WholeFile, ReadGivesEveryByteAndNamesTheFileWhenItCannot) {
  ScopedWorkDir dir;
  std::string content(10'000, 'a');  // more than one read's worth
  content[5] = '\0';
  content.back() = '\xff';
  testing_support::writeFile("data", content);
  EXPECT_EQ(readWholeFile("data"), content);
  EXPECT_EQ(readWholeFile("missing").error().message, "open missing: No such file or directory");
  ASSERT_EQ(::mkdir("adir", 0755), 0);
  EXPECT_EQ(readWholeFile("adir").error().message, "read adir: Is a directory");
}

// The names in the working directory other than `keep`.
std::set<std::string> namesBesides(const ScopedWorkDir& dir, const std::set<std::string>& keep) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (!keep.contains(name)) names.insert(name);
  }
  return names;
}

TEST(WholeFile, ReplaceLeavesTheWholeNewContentWithItsModeAndNoTemporaryFile) {
  ScopedWorkDir dir;
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  const mode_t oldMask = ::umask(077);
  for (const char* path : {"config.yaml", "sub/config.yaml"}) {
    SCOPED_TRACE(path);
    testing_support::writeFile(path, "old and longer than the new one\n");
    ASSERT_EQ(replaceWholeFile(path, "new\n", 0644), std::nullopt);
    EXPECT_EQ(testing_support::readFile(path), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // not the umask's 0600
  }
  ::umask(oldMask);
  EXPECT_EQ(namesBesides(dir, {"config.yaml", "sub"}), std::set<std::string>{});
  EXPECT_EQ(testing_support::readFile("sub/config.yaml"), "new\n");
}

TEST(WholeFile, AFailedReplaceKeepsWhatWasThereAndRemovesItsTemporaryFile) {
  ScopedWorkDir dir;
  // A non-empty directory in the way: the rename fails after the write and sync.
  ASSERT_EQ(::mkdir("target", 0755), 0);
  testing_support::writeFile("target/inside", "kept");
  MaybeError err = replaceWholeFile("target", "new", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message.starts_with("rename target.tmp-")) << err->message;
  EXPECT_EQ(testing_support::readFile("target/inside"), "kept");
  EXPECT_EQ(namesBesides(dir, {"target"}), std::set<std::string>{});

  // No directory to put the temporary file in.
  err = replaceWholeFile("missing/config.yaml", "new", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "create temporary file for missing/config.yaml: No such file or directory");
}

TEST(WholeFile, TemporaryNamesAreTheTargetsOwnWithSixLettersOrDigits) {
  struct Case {
    const char* name;
    bool leftover;
  } cases[] = {
      {"config.yaml.tmp-a1B2c3", true},
      {"config.yaml.tmp-XXXXXX", true},
      {"config.yaml.tmp-abc", false},
      {"config.yaml.tmp-abcdefg", false},
      {"config.yaml.tmp-ab.d_f", false},
      {"other.yaml.tmp-abcdef", false},
      {"config.yaml", false},
      {"config.yaml.tmp-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTempNameOf(c.name, "config.yaml"), c.leftover);
  }
  // What replaceWholeFile really leaves behind is recognised: a file made the same way.
  ScopedWorkDir dir;
  std::string tmp = tempPrefix("config.yaml") + "XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(isTempNameOf(tmp, "config.yaml")) << tmp;
}

TEST(WholeFile, ParentDirectoryOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"kelvara.log", "."}, {"logs/kelvara.log", "logs"}, {"/kelvara.log", "/"}, {"/var/log//kelvara.log", "/var/log"},
      {"a/b/c", "a/b"},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(parentDirectory(path), parent);
  }
}

// ---- util/text and util/error ---------------------------------------------------------

TEST(PercentDecode, FormAndPathModes) {
  struct Case {
    const char* in;
    SpaceAs space;
    BadEscape bad;
    std::optional<std::string> out;
  } cases[] = {
      {"a+b%20c%2b", SpaceAs::Plus, BadEscape::Refuse, "a b c+"},
      {"a+b%20c", SpaceAs::Percent, BadEscape::KeepAsSent, "a+b c"},
      {"%e2%80%a8%00", SpaceAs::Plus, BadEscape::Refuse, std::string("\xe2\x80\xa8\0", 4)},
      {"100%", SpaceAs::Plus, BadEscape::Refuse, std::nullopt},
      {"100%", SpaceAs::Percent, BadEscape::KeepAsSent, "100%"},
      {"%4", SpaceAs::Plus, BadEscape::Refuse, std::nullopt},
      {"%4g%41", SpaceAs::Percent, BadEscape::KeepAsSent, "%4gA"},
      {"%%41", SpaceAs::Percent, BadEscape::KeepAsSent, "%A"},
      {"", SpaceAs::Plus, BadEscape::Refuse, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in, c.space, c.bad), c.out);
  }
}

// Whatever a configured URL holds, what a person sees of it keeps where it goes and
// loses every secret it may carry.
TEST(MaskUrl, HidesUserPasswordQueryValuesAndFragmentAndNothingElse) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://10.0.0.9/api/alarm", "http://10.0.0.9/api/alarm"},
      {"https://mgmt.example.net:8443/api/", "https://mgmt.example.net:8443/api/"},
      {"http://token@10.0.0.9:8080/api", "http://***@10.0.0.9:8080/api"},  // a lone user is often a token
      {"https://alice:s3cret@mgmt.example.net/api/alarm", "https://***@mgmt.example.net/api/alarm"},
      {"http://reg:p%40ss%2Fw%3Ad@host/device", "http://***@host/device"},
      {"http://a@b:c@host/x", "http://***@host/x"},  // the last '@' ends the user part
      {"http://host/api?token=T0k&key=K3y&c=", "http://host/api?token=***&key=***&c="},
      {"http://host/api?a=1&&SECRET&b=x=y", "http://host/api?a=***&&***&b=***"},
      {"http://host/api?key=K?c=010-1234-5678", "http://host/api?key=***"},  // "?c=" after a query
      {"http://host/api?key=K#frag", "http://host/api?key=***#***"},
      {"http://host/api#access_token=T", "http://host/api#***"},
      {"http://host/api?#", "http://host/api?#"},
      {"http://u:p@[2001:db8::1]:8080/a?k=v", "http://***@[2001:db8::1]:8080/a?k=***"},
      {"http://[::1]/a", "http://[::1]/a"},
      {"user:pw@host/x?k=v", "***@host/x?k=***"},  // no scheme: libcurl would guess one
      {"host:8080/device", "host:8080/device"},
      {"http://host/path@not-a-user", "http://host/path@not-a-user"},
      {"http://host?mail=a@b", "http://host?mail=***"},
      // Malformed: a password holding '/', '?' or '#' cuts the authority short.
      {"http://u:pa/ss@host/x", "http://***@host/x"},
      {"http://u:pa?ss@host/x", "http://***@host/x"},
      {"http://u:pa#ss@host", "http://***@host"},
      {"http://u:p@", "http://***@"},
      {"http://[::1/x?k=v", "http://[::1/x?k=***"},
      {"?c=010-1234-5678", "?c=***"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(maskUrl(c.url), c.shown);
  }
}

// libcurl's own reading of a URL: user, password, host, port and path, or nothing when
// it refuses the URL (read as the client reads it, else with a guessed scheme).
struct CurlReading {
  std::optional<std::string> user, password, host, port, path;
};
std::optional<CurlReading> curlReads(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), clientUrlFlags()) != CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), clientUrlFlags() | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, 0) != CURLUE_OK) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  CurlReading r{part(CURLUPART_USER), part(CURLUPART_PASSWORD), part(CURLUPART_HOST), part(CURLUPART_PORT),
                part(CURLUPART_PATH)};
  curl_url_cleanup(u);
  return r;
}

// The odd forms libcurl takes: what it reads as the user part is what the mask hides,
// and the masked URL still leads where the original does.
TEST(MaskUrl, HidesWhatLibcurlReadsAsTheUserPart) {
  struct Case {
    std::string url;
    std::string secret;  // as written in the URL
    bool curlTakesIt;
  };
  const Case cases[] = {
      {"http:/reg:RegPw1@127.0.0.1:8080/device", "RegPw1", true},
      {"http:///installer:AlarmPw2@127.0.0.1:8080/alarm", "AlarmPw2", true},
      {"http:/\\u:BackPw3@127.0.0.1/x", "BackPw3", true},
      {"http:\\\\u:BackPw4@127.0.0.1/x", "BackPw4", true},
      {"https://u:p%40ss%2Fw5@host.example/x", "p%40ss%2Fw5", true},
      {"http://u:At@Pw6@host.example/x", "At@Pw6", false},
      {"http://u:V6pw7@[2001:db8::1]:8080/x?k=v", "V6pw7", true},
      {"proxyuser:NoSchemePw8@127.0.0.1:3128", "NoSchemePw8", true},
      {"HTTP://u:UpperPw9@host.example/x", "UpperPw9", true},
      {"ftp://u:OtherPw10@host.example/x", "OtherPw10", true},
      {"http://:NoUserPw11@host.example/x", "NoUserPw11", true},
      {"http://u:Semi;Pw12@host.example/x", "Semi;Pw12", true},
      {"http://Token13@host.example/x", "Token13", true},
      {"http://proxyuser:Pr#xy9@127.0.0.1:3128", "Pr#xy9", false},
      {"http://u:Sl/ash15@host.example/x", "Sl/ash15", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string masked = maskUrl(c.url);
    EXPECT_EQ(masked.find(c.secret), std::string::npos) << masked;
    const auto original = curlReads(c.url);
    ASSERT_EQ(original.has_value(), c.curlTakesIt);
    if (!original) continue;
    EXPECT_TRUE(original->user || original->password);
    const auto shown = curlReads(masked);
    ASSERT_TRUE(shown.has_value()) << masked;
    EXPECT_EQ(shown->user, std::optional<std::string>("***")) << masked;
    EXPECT_EQ(shown->password, std::nullopt) << masked;
    EXPECT_EQ(shown->host, original->host);
    EXPECT_EQ(shown->port, original->port);
    EXPECT_EQ(shown->path, original->path);
  }
}

// Everything that leaves for a person: no outside text can start a line, move the
// cursor or end a line early, and no URL in it shows its credentials.
TEST(Scrubber, EscapesControlBytesMasksCredentialsAndCutsWithTheCutShown) {
  struct Case {
    std::string in;
    std::string out;
    std::size_t limit = kNoCut;
  };
  const std::string korean = "\xEA\xB2\xBD\xEB\xB3\xB4";
  const Case cases[] = {
      {"Connected to server", "Connected to server"},
      {korean, korean},
      {"a\r\n2026/12/17 09:00:00 INFO: forged", "a\\x0D\\x0A2026/12/17 09:00:00 INFO: forged"},
      {"\x1b]0;PWNED\x07\x1b[2J\x7f", "\\x1B]0;PWNED\\x07\\x1B[2J\\x7F"},
      {"tab\there", "tab\\x09here"},
      {"C1 \xC2\x85 and bad \xFF\xC3", "C1 \\xC2\\x85 and bad \\xFF\\xC3"},
      {"Couldn't resolve proxy name: Unsupported proxy syntax in 'http://proxyuser:Pr#xy9@127.0.0.1:3128'",
       "Couldn't resolve proxy name: Unsupported proxy syntax in 'http://***@127.0.0.1:3128'"},
      {"in 'proxyuser:Pr#xy9@127.0.0.1:3128'", "in '***@127.0.0.1:3128'"},
      {"url:http:/reg:RegPw1@127.0.0.1:8080/device", "url:http:/***@127.0.0.1:8080/device"},
      {"Post \"http:///installer:AlarmPw2@h/alarm\": refused", "Post \"http:///***@h/alarm\": refused"},
      {"x http:/\\u:p@h y", "x http:/\\***@h y"},
      {"HTTPS://a:b@h and ftp://c:d@e", "HTTPS://***@h and ftp://***@e"},
      {"http://u:p@ss@h/x", "http://***@h/x"},
      // Ordinary text with an '@' stays as it is.
      {"map[deviceNm:[a@b] zoneNm:[c@d]]", "map[deviceNm:[a@b] zoneNm:[c@d]]"},
      {"{\"mail\":\"a@b\"} ok@x", "{\"mail\":\"a@b\"} ok@x"},
      {"http://host/x", "http://host/x"},
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a'), 200},
      {std::string(201, 'a'), std::string(200, 'a') + "... (201 bytes)", 200},
      // An escape or a character is never split by the cut.
      {std::string(198, 'a') + "\n", std::string(198, 'a') + "... (199 bytes)", 200},
      {std::string(199, 'a') + korean, std::string(199, 'a') + "... (205 bytes)", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    const std::string shown = shownText(c.in, c.limit);
    EXPECT_EQ(shown, c.out);
    // What the scrubber gives passes it again unchanged: edges may meet.
    if (c.limit == kNoCut) {
      EXPECT_EQ(shownText(shown), shown);
    }
  }
}

// A reply body may be 64 KiB of anything: colons without end cost a few passes over it,
// not one per colon (which would take minutes and stall the relay).
TEST(Scrubber, TakesLinearTimeOverHostileText) {
  std::string colons;
  for (int i = 0; i < 200'000; ++i) colons += "a:";
  for (const std::string& text : {colons + "@x", colons + ":/@x", "x:" + colons + "/@x", colons + " @x"}) {
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = shownText(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(shown.find("a:a:a:a:@"), std::string::npos);
  }
}

// The log's and the console's messages keep the agent's own line feeds at their ends.
TEST(Scrubber, MessagesKeepOnlyTheirOwnLineFeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"Error loading config: x\n", "Error loading config: x\n"},
      {"\nReceived interrupt signal. Cleaning up...", "\nReceived interrupt signal. Cleaning up..."},
      {"Setting IP: 1.2.3.4\n2026/01/01 00:00:00 OK\n", "Setting IP: 1.2.3.4\\x0A2026/01/01 00:00:00 OK\n"},
      {"Data: \r\x1b[2K Alarms waiting: 0\n\n", "Data: \\x0D\\x1B[2K Alarms waiting: 0\n\n"},
      {"\n\n", "\n\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shownMessage(in), out);
  }
  EXPECT_EQ(shownMessage(std::string(300, 'x') + "\n", 100), std::string(100, 'x') + "... (300 bytes)\n");
}

TEST(Utf8, EncodingReadsBackAtEveryLengthBoundary) {
  const std::pair<char32_t, std::size_t> cases[] = {
      {0x00, 1},   {0x7F, 1},   {0x80, 2},   {0x7FF, 2},   {0x800, 3},   {0xD7FF, 3},
      {0xE000, 3}, {0xFFFD, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x1F600, 4}, {0x10FFFF, 4},
  };
  for (const auto& [cp, length] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string out = "x";
    appendUtf8(out, cp);
    ASSERT_EQ(out.size(), 1 + length);
    const Utf8Step step = decodeUtf8At(out, 1);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.length, length);
    EXPECT_EQ(step.codePoint, cp);
  }
}

TEST(Utf8, ValidationAndTheCodePointTest) {
  struct Case {
    std::string text;
    bool valid;
    bool printable;  // no C0 or C1 control, no DEL
  } cases[] = {
      {"010-1234-5678", true, true},
      {"\xea\xb0\x80\xf0\x9f\x98\x80", true, true},  // 가 and an emoji
      {"a\tb", true, false},
      {"a\x7f", true, false},
      {"a\xc2\x85", true, false},      // NEL
      {"\xc2\xa0", true, true},        // no-break space, just past the C1 block
      {"\xc0\x80", false, false},      // overlong NUL
      {"\xed\xa0\x80", false, false},  // surrogate
      {"\xe2\x82", false, false},      // cut short
      {"", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
    EXPECT_EQ(allCodePoints(c.text, [](char32_t cp) { return cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F); }),
              c.printable);
  }
}

TEST(SystemError, NamesTheOperationTheSubjectAndTheReason) {
  EXPECT_EQ(systemError("open", "config.yaml", ENOENT).message, "open config.yaml: No such file or directory");
  EXPECT_EQ(systemError("eventfd", "", EMFILE).message, "eventfd: Too many open files");
}

}  // namespace
