#pragma once
// TCP client connections with deadlines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

// Connects to "host:port" ("[v6]:port", or ":port" for the local host). Blocks until
// the system's own connect timeout at most.
Result<Fd> tcpConnect(const std::string& address);

// Reads a stream through a small buffer: a burst of frames then costs one recv(2)
// for many frames instead of a poll(2) and a recv(2) for each piece of each one.
struct StreamReader {
  int fd = -1;
  std::array<std::uint8_t, 4096> buffer{};
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Fills `out` from the reader's buffer and then the stream, waiting for the stream
// only until the deadline; a deadline that has passed fails it at once. Errors:
// "read: i/o timeout", "EOF" (the stream ended before the first byte of `out`),
// "unexpected EOF" (inside it), or the system's. Before it blocks it sends out the
// console lines this thread has held back.
MaybeError readFull(StreamReader& reader, std::span<std::uint8_t> out, Deadline deadline);
