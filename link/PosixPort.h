// The serial device primitives that the link needs, over POSIX termios. Each call returns
// its outcome and leaves errno from the failing system call.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

inline constexpr int InvalidPort = -1;

// Opens `path` for reading and writing, as an exclusive user: an advisory lock
// (flock LOCK_EX|LOCK_NB, taken before anything else) plus TIOCEXCL. Bytes waiting from before
// the open are discarded. The descriptor does not block: waits are bounded by the caller.
// Returns the descriptor, or InvalidPort with errno set.
int PortOpenExclusive(const char* path);

bool PortGetLine(int fd, termios* settings);
bool PortSetLine(int fd, const termios& settings);

// Bytes waiting in the receive queue; false when the query itself failed.
bool PortBytesWaiting(int fd, std::uint32_t* count);

// Writes all `size` bytes, waiting for room in the transmit queue for at most `timeoutNs` in all
// (a line held up by hardware flow control must not stall the caller for ever). Returns the
// count written; after a failure or when the time is up it is short, and what is still queued
// of the frame is dropped, so that no fragment of it goes out later.
std::size_t PortWrite(int fd, const std::uint8_t* data, std::size_t size, std::int64_t timeoutNs);

// Reads up to `size` bytes that are already waiting; never blocks on a line in raw mode with
// VMIN = VTIME = 0. Returns the count read (0 after a failure).
std::size_t PortRead(int fd, std::uint8_t* data, std::size_t size);

void PortPurge(int fd);  // drops both queues
void PortClose(int fd);  // gives up the exclusive use and closes

enum class PortWait { Input, Timeout, Hangup };
// Waits for input at most `timeoutNs`. Hangup: the other end is gone or the descriptor is bad.
PortWait PortWaitInput(int fd, std::int64_t timeoutNs);
