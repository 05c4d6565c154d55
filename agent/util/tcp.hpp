#pragma once
// TCP client connections with deadlines.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

// Connects to "host:port" ("[v6]:port", or ":port" for the local host). Blocks until
// the system's own connect timeout at most.
Result<Fd> tcpConnect(const std::string& address);

// Reads exactly buf.size() bytes before the deadline. Errors: "i/o timeout", "EOF"
// (stream ended before the first byte), "unexpected EOF" (inside), or the system's.
MaybeError readFull(int fd, std::span<std::uint8_t> buf, Deadline deadline);
