// A receiver frame, length byte first: Deserialize and convertToFormData never read
// outside it, and either refuse it or give the seven form fields, all valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "log_entry.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceConsole();
  config.CallNo = "010-1234-5678";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap block of exactly the frame's size: one byte too far is an ASan report.
  auto frame = std::make_unique<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(frame.get(), data, size);

  Result<LogEntry> entry = Deserialize(std::span<const std::uint8_t>(frame.get(), size));
  // Refused exactly when the layout cannot be read: too short, or a zero length byte.
  const bool decodable = size >= 40 && data[0] != 0;
  FUZZ_CHECK(entry.has_value() == decodable);
  if (!entry) {
    FUZZ_CHECK(!entry.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(entry->Size == data[0]);

  Result<FormData> form = convertToFormData(*entry);
  if (!form) return 0;
  FUZZ_CHECK(form->size() == 7);
  for (const char* name : {"addr", "callNo", "dateTime", "deviceNm", "status", "type", "zoneNm"}) {
    FUZZ_CHECK(form->contains(name));
  }
  for (const auto& [name, value] : *form) FUZZ_CHECK(isValidUtf8(value));
  FUZZ_CHECK(form->at("callNo") == "010-1234-5678");
  FUZZ_CHECK(form->at("dateTime").size() >= 19);
  return 0;
}
