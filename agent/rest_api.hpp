#pragma once
// Posts one alarm's form to the management server.
#include <cstddef>
#include <string>

#include "log_entry.hpp"
#include "util/error.hpp"
#include "util/http_client.hpp"

// At most this much of a reply's body is kept and printed; the rest is only counted.
inline constexpr std::size_t kMaxAlarmReplyBody = std::size_t{64} * 1024;

// Succeeds once the reply's status line and headers have arrived, whatever its body does
// afterwards, unless the status is 429, 502, 503 or 504: the server did not take the
// alarm, which is logged, and the error has it posted again. Any other status counts as
// delivered. Behind a proxy only the server's own reply counts. While it waits on the
// server, `watch` (if any) is served on this thread.
MaybeError sendToRESTAPIForm(const FormData& data, HttpWatch* watch = nullptr);

// For tests only: forgets the lines the upload's log budgets counted.
void resetUploadLogBudgetsForTests();

// application/x-www-form-urlencoded body: fields by name, '+' for space, %XX upper-case.
std::string encodeForm(const FormData& data);
