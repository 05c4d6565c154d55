#include "client.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "config.hpp"
#include "gpio.hpp"
#include "log_entry.hpp"
#include "rest_api.hpp"
#include "util/console.hpp"
#include "util/tcp.hpp"
#include "util/value_format.hpp"

namespace {
// Posts one alarm until the management server answers. A down server must not cost
// an alarm: frames that arrive meanwhile wait on the receiver connection, in order.
void deliver(const FormData& form) {
  for (;;) {
    MaybeError err = sendToRESTAPIForm(form);
    if (!err) return;
    consoleWrite(fmt::format("Error: REST API error: {}\n", err->message));
    consoleFlush();
    pauseSeconds(std::max<std::int32_t>(1, readSetting(&Config::ReconnectInterval)));
  }
}
}  // namespace

Error runClient() {
  Result<Fd> conn = fail("no connection attempt");
  int attemptsMade = 0;
  // At least one attempt per series, so a file without max_retries still connects.
  for (int attempt = 1; attempt <= std::max<std::int32_t>(1, readSetting(&Config::MaxRetries)); ++attempt) {
    conn = tcpConnect(readSetting(&Config::ServerAddress));
    attemptsMade = attempt;
    if (conn) break;
    consoleWrite(fmt::format("Connection attempt {} failed: {}\n", attempt, conn.error().message));
    pauseSeconds(readSetting(&Config::ReconnectInterval));
  }
  if (!conn) return Error{fmt::format("failed to connect after {} attempts", attemptsMade)};

  consoleWrite("Connected to server\n");
  Error err = handleConnection(*conn);
  resetReciverConnectGPIO();
  conn->reset();
  return err;
}

Error handleConnection(Fd& conn) {
  setReciverConnectGPIO();
  // Per-alarm console lines go out together before each wait instead of one by one.
  ConsoleBatch batch;
  StreamReader reader{.fd = conn.get()};
  std::array<std::uint8_t, 255> frameBuffer{};  // the length byte caps a frame at 255
  for (;;) {
    // One deadline covers a frame's length byte and body; set afresh before each frame.
    Deadline deadline = Clock::now() + std::chrono::seconds(readSetting(&Config::ReadTimeout));
    std::uint8_t size = 0;
    if (MaybeError err = readFull(reader, {&size, 1}, deadline)) {
      return Error{"error reading size: " + err->message};
    }
    if (size == 0) continue;  // filler between frames
    consoleWrite(fmt::format(FMT_COMPILE("Received size: {}\n"), size));

    frameBuffer[0] = size;
    const std::span<std::uint8_t> frame(frameBuffer.data(), size);
    const std::span<std::uint8_t> body = frame.subspan(1);
    if (MaybeError err = readFull(reader, body, deadline)) {
      return Error{"error reading data: " + err->message};
    }
    consoleWrite(fmt::format(FMT_COMPILE("Received data: {}\nReceived size: {}\n"), formatBytes(body), body.size()));

    Result<LogEntry> entry = Deserialize(frame);
    if (!entry) return Error{"deserialization error: " + entry.error().message};
    Result<FormData> form = convertToFormData(*entry);
    if (!form) return Error{"JSON conversion error: " + form.error().message};
    deliver(*form);
  }
}
