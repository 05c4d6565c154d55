#pragma once
// TCP client connections with deadlines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

// Connects to "host:port" ("[v6]:port", or ":port" for the local host). Blocks until
// the system's own connect timeout at most. A `receiveBuffer` above 0 caps the socket's
// receive buffer (set before connecting, so that the window offered to the peer is
// small from the start): what the reader does not take then stays with the sender.
Result<Fd> tcpConnect(const std::string& address, int receiveBuffer = 0);

// Reads a stream through a small buffer: a burst of frames then costs one recv(2)
// for many frames instead of a poll(2) and a recv(2) for each piece of each one.
struct StreamReader {
  int fd = -1;
  std::array<std::uint8_t, 4096> buffer{};
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Bytes the kernel holds for the socket, not yet read (0 if it cannot tell).
std::size_t bytesWaiting(int fd);

inline constexpr std::string_view kReadTimedOut = "read: i/o timeout";
inline constexpr std::string_view kReadWoken = "read: woken";

// Reads more of the stream into the reader's buffer, after the bytes it holds (moved
// to its start first), waiting for the stream only until the deadline. Returns the
// number of bytes read, 0 at the end of the stream, or an error: "read: i/o timeout"
// or the system's. It takes at most `max` bytes: what stays in the socket is still the
// sender's to hold back. Before it blocks it sends out the console lines this thread
// has held back. A `wakeFd` that becomes readable ends a wait with "read: woken".
Result<std::size_t> readMore(StreamReader& reader, Deadline deadline,
                             std::size_t max = std::numeric_limits<std::size_t>::max(), int wakeFd = -1);
