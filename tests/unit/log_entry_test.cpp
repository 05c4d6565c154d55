/*
 * Tests for the path an alarm record takes: a raw byte frame goes through Deserialize into a
 * LogEntry, and convertToFormData turns that into form fields, with names decoded from EUC-KR to
 * UTF-8. The decoder is checked against the standard's index from both sides, the pairs it lists
 * and the pairs it lacks. Frames are built by one helper with fixed offsets, so the expected
 * values for type, date, address and names follow from its layout. The mapping tests also depend
 * on the global config, whose phone number is set before each of them and is read under
 * configMutex.
 */
#include "log_entry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "euc_kr.hpp"
#include "support/config_edit.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string utf8(char32_t cp) {
  std::string out;
  appendUtf8(out, cp);
  return out;
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// EXPECT is used because ASSERT needs a function returning void. On a decode error the "<error>"
// text keeps the caller's comparison running and makes it fail visibly.
std::string decoded(const Bytes& bytes) {
  auto text = decodeEUCKR(bytes);
  EXPECT_TRUE(text.has_value());
  return text.value_or("<error>");
}

// pointer -> code point, read straight from the copy of the standard's index.
const std::map<std::size_t, char32_t>& eucKrIndex() {
  static const std::map<std::size_t, char32_t> index = [] {
    std::map<std::size_t, char32_t> entries;
    // If the file can't be opened the loop runs zero times and the map stays empty; the size check
    // in the first test is what reports that.
    std::ifstream in(KELVARA_SOURCE_DIR "/third_party/whatwg/index-euc-kr.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::size_t pointer = 0;
      std::string codePoint;
      // Only the first two columns are read, the rest of the line is ignored. stoul with base 16
      // accepts an optional 0x prefix.
      fields >> pointer >> codePoint;
      entries[pointer] = static_cast<char32_t>(std::stoul(codePoint, nullptr, 16));
    }
    return entries;
  }();
  return index;
}

// Inverse of pointer = (lead - 0x81) * 190 + (trail - 0x41). Pointer 9033 gives 9033 / 190 = 47
// and remainder 103, so lead 0xB0 and trail 0xA8.
Bytes pairFor(std::size_t pointer) {
  return {static_cast<std::uint8_t>(0x81 + pointer / 190), static_cast<std::uint8_t>(0x41 + pointer % 190)};
}

}  // namespace

TEST(DecodeEucKr, DecodesEveryPairOfTheIndex) {
  const auto& index = eucKrIndex();
  // Guards the loop below, which would pass without checking anything on an empty map and would
  // miss pairs on a truncated one.
  ASSERT_EQ(index.size(), 17048u);

  Bytes all;
  std::string allExpected;
  for (const auto& [pointer, cp] : index) {
    const Bytes pair = pairFor(pointer);
    ASSERT_EQ(decoded(pair), utf8(cp)) << "pointer " << pointer;
    all.insert(all.end(), pair.begin(), pair.end());
    allExpected += utf8(cp);
  }
  // The same pairs back to back in one call: no pair may leak into the next.
  EXPECT_EQ(decoded(all), allExpected);
}

TEST(DecodeEucKr, EveryPairOutsideTheIndexFollowsTheReplacementRules) {
  const auto& index = eucKrIndex();
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x00; trail <= 0xFF; ++trail) {
      // The trail range must be tested before the pointer is computed. Lead 0x82 with trail 0x40
      // would otherwise give 190 - 1 = 189, the pointer of 0x81 0xFE, and trail 0xFF would land on
      // the next lead's first pair.
      if (trail >= 0x41 && trail <= 0xFE && index.contains((lead - 0x81) * 190 + (trail - 0x41))) continue;
      const Bytes pair{static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)};
      // An ASCII trail byte survives as itself; any other trail is swallowed with the lead.
      const std::string expected = trail < 0x80 ? kReplacement + static_cast<char>(trail) : kReplacement;
      ASSERT_EQ(decoded(pair), expected) << std::hex << "lead 0x" << lead << " trail 0x" << trail;
    }
  }
}

TEST(DecodeEucKr, HandlesSingleBytesBrokenPairsAndTheEndOfInput) {
  struct Case {
    const char* name;
    Bytes in;
    std::string out;
  };
  // The broken pairs show how many bytes each error uses up. In 0xC9 0xB0 0xA8 the unmapped pair
  // 0xC9 0xB0 yields one U+FFFD, then 0xA8 is a lead with nothing after it and yields the second.
  // Had 0xB0 been given back, it would have joined 0xA8 into a syllable.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"ascii including NUL", {0x00, 0x41, 0x20, 0x7F}, "\0A \x7F"s},
      {"0x80 alone", {0x80}, kReplacement},
      {"0xFF alone", {0xFF}, kReplacement},
      {"0x80 does not start a pair", {0x80, 0xB0, 0xA8}, kReplacement + "감"},
      {"lead at the end", {0x41, 0xB0}, "A" + kReplacement},
      {"unmapped pair, ASCII trail decoded again", {0xC7, 0x41}, kReplacement + "A"},
      {"unmapped pair, ASCII trail then more", {0xC9, 0x41, 0x42}, kReplacement + "AB"},
      {"unmapped pair, high trail consumed", {0xC9, 0xA1}, kReplacement},
      {"consumed trail does not start the next pair", {0xC9, 0xB0, 0xA8}, kReplacement + kReplacement},
      {"trail 0xFF consumed", {0xB0, 0xFF, 0x41}, kReplacement + "A"},
      {"KS X 1001 syllable", {0xB0, 0xA8}, "감"},
      {"extended syllable", {0x8C, 0x63}, "똠"},
      {"mixed", {0x31, 0xC3, 0xFE}, "1층"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(c.in), c.out);
  }
}

namespace {

// A frame of `length` bytes as the receiver sends it: the example alarm,
// device name bytes 'A', 'B', ... from offset 40, and 0xEE beyond offset 63.
Bytes makeFrame(std::size_t length) {
  Bytes f(length, 0);
  // Offset 0 holds the length, 1 the type, 2 to 7 the date and time, 8 the on flag, 9 to 15 the
  // address, and 16 onwards the area name, whose remaining bytes up to 39 stay zero.
  const Bytes head{static_cast<std::uint8_t>(length), 1, 24, 3, 15, 8, 5, 9, 1, 0, 1, 2, 3, 4, 5, 6, 0x31, 0xC3, 0xFE};
  // The min cuts the header for frames shorter than it, so makeFrame(12) ends inside the address
  // instead of writing past the vector.
  std::copy_n(head.begin(), std::min(head.size(), length), f.begin());
  for (std::size_t i = 40; i < length; ++i) f[i] = i < 64 ? static_cast<std::uint8_t>('A' + (i - 40)) : 0xEE;
  return f;
}

// Expected device field after `filled` bytes arrived: 'A', 'B', ... followed by zeros. `filled`
// must not exceed 24, the size of the array.
std::array<std::uint8_t, 24> deviceName(std::size_t filled) {
  std::array<std::uint8_t, 24> d{};
  for (std::size_t i = 0; i < filled; ++i) d[i] = static_cast<std::uint8_t>('A' + i);
  return d;
}

}  // namespace

TEST(Deserialize, DecodesFramesOfEveryUsableLength) {
  struct Case {
    std::size_t length;
    std::size_t deviceBytes;
  };
  // The device name gets min(length, 64) - 40 bytes: a 50-byte frame fills 10 of 24 and leaves the
  // rest zero. Lengths 70 and 255 carry 0xEE after offset 63, which must not show up in any field.
  for (const auto& c : std::vector<Case>{{40, 0}, {50, 10}, {63, 23}, {64, 24}, {70, 24}, {255, 24}}) {
    SCOPED_TRACE(c.length);
    testing_support::StdoutCapture out;
    const Bytes frame = makeFrame(c.length);
    auto le = Deserialize(frame);
    ASSERT_TRUE(le.has_value()) << le.error().message;
    EXPECT_EQ(le->Size, static_cast<std::uint8_t>(c.length));
    EXPECT_EQ(le->Type, 1);
    EXPECT_EQ(le->DateTime, "2024-03-15 08:05:09");
    EXPECT_EQ(le->On, 1);
    EXPECT_EQ(le->Address, (std::array<std::uint8_t, 7>{0, 1, 2, 3, 4, 5, 6}));
    // The unlisted array elements are zero, so this also checks that the padding is still in the
    // entry; it is stripped only in convertToFormData.
    EXPECT_EQ(le->Area, (std::array<std::uint8_t, 24>{0x31, 0xC3, 0xFE}));
    EXPECT_EQ(le->Device, deviceName(c.deviceBytes));
  }
}

TEST(Deserialize, TakesLayoutFromTheRealLengthNotTheLengthByte) {
  testing_support::StdoutCapture out;
  Bytes frame = makeFrame(64);
  // A length byte of 40 would mean no device bytes at all. The full 24-byte name shows that the
  // frame's real size decides, while Size still reports the byte as sent.
  frame[0] = 40;
  auto le = Deserialize(frame);
  ASSERT_TRUE(le.has_value());
  EXPECT_EQ(le->Size, 40);
  EXPECT_EQ(le->Device, deviceName(24));
}

TEST(Deserialize, PrintsDateAndTimeBytesAsSent) {
  struct Case {
    Bytes bytes;  // offsets 2..7
    const char* text;
  };
  // The year is 2000 plus its byte, and the other parts are padded to at least two digits but
  // never cut, so 100 prints as three digits. Impossible dates pass through without a range check.
  const std::vector<Case> cases = {
      {{24, 3, 15, 8, 5, 9}, "2024-03-15 08:05:09"},
      {{0, 0, 0, 0, 0, 0}, "2000-00-00 00:00:00"},
      {{255, 12, 31, 24, 59, 60}, "2255-12-31 24:59:60"},
      {{99, 13, 100, 200, 255, 10}, "2099-13-100 200:255:10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::StdoutCapture out;
    Bytes frame = makeFrame(64);
    std::copy(c.bytes.begin(), c.bytes.end(), frame.begin() + 2);
    auto le = Deserialize(frame);
    ASSERT_TRUE(le.has_value());
    EXPECT_EQ(le->DateTime, c.text);
  }
}

TEST(Deserialize, RejectsFramesItCannotDecode) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  };
  Bytes zeroFirst = makeFrame(64);
  zeroFirst[0] = 0;
  Bytes shortClaimingFull = makeFrame(39);
  shortClaimingFull[0] = 64;
  // The cases fix the order of the checks. Ten zero bytes are also too short, yet they get the
  // zero-length message, so that check comes first; an empty frame has no first byte to look at
  // and gets the minimum-length message.
  const std::vector<Case> cases = {
      {"zero length byte", zeroFirst, "invalid data length: expected , got 0"},
      {"zero length byte, short frame", Bytes(10, 0), "invalid data length: expected , got 0"},
      {"empty frame", {}, "invalid data length: expected at least 40, got 0"},
      {"one byte", {1}, "invalid data length: expected at least 40, got 1"},
      {"12 bytes", makeFrame(12), "invalid data length: expected at least 40, got 12"},
      {"39 bytes claiming 64", shortClaimingFull, "invalid data length: expected at least 40, got 39"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::StdoutCapture out;
    auto le = Deserialize(c.frame);
    ASSERT_FALSE(le.has_value());
    EXPECT_EQ(le.error().message, c.error);
  }
}

TEST(Deserialize, PrintsTheWholeFrameBeforeAnyCheck) {
  struct Case {
    const char* name;
    Bytes frame;
    std::string printed;
  };
  // The first three frames are rejected by Deserialize and must still be printed, in decimal and
  // with nothing else on stdout.
  const std::vector<Case> cases = {
      {"empty", {}, "Data: []\n"},
      {"zero length byte", {0, 7, 255}, "Data: [0 7 255]\n"},
      {"short", {3, 1, 2}, "Data: [3 1 2]\n"},
      {"full", makeFrame(64),
       "Data: [64 1 24 3 15 8 5 9 1 0 1 2 3 4 5 6 49 195 254 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
       "65 66 67 68 69 70 71 72 73 74 75 76 77 78 79 80 81 82 83 84 85 86 87 88]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::StdoutCapture out;
    (void)Deserialize(c.frame);
    EXPECT_EQ(out.text(), c.printed);
  }
}

namespace {

const std::string kOn = "\xEB\x8F\x99\xEC\x9E\x91";   // 동작
const std::string kOff = "\xED\x95\xB4\xEC\xA0\x9C";  // 해제

void setCallNo(const std::string& number) {
  testing_support::editConfig([&](Config& c) { c.CallNo = number; });
}

// The phone number lives in the global config, so TearDown blanks it to keep one test's value from
// reaching the next.
class ConvertToFormData : public ::testing::Test {
 protected:
  void SetUp() override { setCallNo("010-1234-5678"); }
  void TearDown() override { setCallNo(""); }

  // The example record: type 1, 2024-03-15 08:05:09, on, address 0..6, zone 1층, no device.
  static LogEntry example() {
    // Device is not assigned, so the empty deviceNm expected from this record relies on the array
    // starting out as zeros.
    LogEntry le;
    le.Size = 64;
    le.Type = 1;
    le.DateTime = "2024-03-15 08:05:09";
    le.On = 1;
    le.Address = {0, 1, 2, 3, 4, 5, 6};
    le.Area = {0x31, 0xC3, 0xFE};
    return le;
  }

  // Takes a non-const reference because the conversion changes the entry: type 1 becomes 6 in
  // place. Tests therefore start from a fresh example() for each conversion.
  static FormData convert(LogEntry& le) {
    auto form = convertToFormData(le);
    EXPECT_TRUE(form.has_value());
    return form.value_or(FormData{});
  }
};

}  // namespace

TEST_F(ConvertToFormData, MapsTheExampleRecordToTheSevenFields) {
  LogEntry le = example();
  const FormData expected = {
      {"callNo", "010-1234-5678"},
      {"type", "6"},
      {"dateTime", "2024-03-15 08:05:09"},
      {"status", kOn},
      {"addr", "01-2-345-6"},
      {"zoneNm", "1층"},
      {"deviceNm", ""},
  };
  EXPECT_EQ(convert(le), expected);
  EXPECT_EQ(le.Type, 6) << "the mapped type is written back";
}

TEST_F(ConvertToFormData, MapsOnlyTypeOneToSix) {
  // Type 6 also stays 6, so after a conversion an original 1 and an original 6 look the same.
  const std::vector<std::pair<std::uint8_t, const char*>> cases = {
      {0, "0"}, {1, "6"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {6, "6"}, {200, "200"}, {255, "255"}};
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    LogEntry le = example();
    le.Type = type;
    EXPECT_EQ(convert(le).at("type"), text);
    EXPECT_EQ(std::to_string(le.Type), text);
  }
}

TEST_F(ConvertToFormData, ReportsOnOnlyForOne) {
  for (const auto& [on, status] :
       std::vector<std::pair<std::uint8_t, std::string>>{{0, kOff}, {1, kOn}, {2, kOff}, {255, kOff}}) {
    SCOPED_TRACE(on);
    LogEntry le = example();
    le.On = on;
    EXPECT_EQ(convert(le).at("status"), status);
  }
}

TEST_F(ConvertToFormData, FormatsTheAddressBytesUnsignedAndUnpadded) {
  // The seven bytes are grouped 2-1-3-1 and joined without padding: 12, 0, 1, 2, 3, 4, 5 becomes
  // "12" "0", "1", "2" "3" "4", "5". Values from 128 up would come out negative if treated as
  // signed. The text can't be split back into bytes, since 12, 0 and 1, 20 both give "120".
  const std::vector<std::pair<std::array<std::uint8_t, 7>, const char*>> cases = {
      {{0, 1, 2, 3, 4, 5, 6}, "01-2-345-6"},
      {{12, 0, 1, 2, 3, 4, 5}, "120-1-234-5"},
      {{255, 128, 255, 99, 100, 0, 200}, "255128-255-991000-200"},
  };
  for (const auto& [address, text] : cases) {
    SCOPED_TRACE(text);
    LogEntry le = example();
    le.Address = address;
    EXPECT_EQ(convert(le).at("addr"), text);
  }
}

TEST_F(ConvertToFormData, StripsOnlyTrailingZerosBeforeDecodingNames) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 24> bytes;
    std::string text;
  };
  std::array<std::uint8_t, 24> full{};
  full.fill('Z');
  const std::vector<Case> cases = {
      {"all padding", {}, ""},
      {"inner zero kept", {0x41, 0x42, 0x00, 0x43}, "AB\0C"s},
      {"leading zeros kept", {0x00, 0x00, 0x41}, "\0\0A"s},
      {"spaces kept", {0x41, 0x20, 0x20}, "A  "},
      {"no padding at all", full, std::string(24, 'Z')},
      // Stripping happens on the raw bytes: the lead meets the end, not a 0x00 trail.
      {"lead byte before the padding", {0x41, 0xB0}, "A" + kReplacement},
      {"extended syllable", {0x8C, 0x63}, "똠"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntry le = example();
    // Both name fields get the same bytes, so each case checks that zone and device are stripped
    // and decoded alike.
    le.Area = c.bytes;
    le.Device = c.bytes;
    const FormData form = convert(le);
    EXPECT_EQ(form.size(), 7u);
    EXPECT_EQ(form.at("zoneNm"), c.text);
    EXPECT_EQ(form.at("deviceNm"), c.text);
  }
}

TEST_F(ConvertToFormData, TakesThePhoneNumberInForceAtEachMapping) {
  LogEntry first = example();
  EXPECT_EQ(convert(first).at("callNo"), "010-1234-5678");
  setCallNo("010-9999-0000");
  LogEntry second = example();
  EXPECT_EQ(convert(second).at("callNo"), "010-9999-0000");
}

TEST_F(ConvertToFormData, WaitsForAPhoneNumberChangeInProgress) {
  // The test holds the lock itself, because the change has to stay open while the other thread
  // tries to map.
  std::unique_lock writer(configMutex);
  // launch::async forces a separate thread. A deferred task would not start until get(), and
  // wait_for would return deferred instead of timeout.
  auto mapped = std::async(std::launch::async, [] {
    LogEntry le = example();
    return convertToFormData(le);
  });
  // While the number is being replaced the mapping must not read it.
  EXPECT_EQ(mapped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Written directly, as this thread already owns the mutex.
  config.CallNo = "010-5555-6666";
  // Must come before the next wait, since the task can't finish while the lock is held. Leaving
  // the test before this point would hang: `mapped` is destroyed before `writer`, and its
  // destructor waits for the blocked task.
  writer.unlock();
  ASSERT_EQ(mapped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto form = mapped.get();
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->at("callNo"), "010-5555-6666");
}
