// The serial port that the link needs, one implementation per system: POSIX termios
// (PosixPort.cpp) and the Win32 comm API (Win32Port.cpp). Everything above this header is shared.
// A call that fails leaves the system's error for PortLastError(), until the next port call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
// The system's own types, declared here so that <windows.h> stays out of the engine's headers;
// code that looks into a line-settings record includes <windows.h> itself.
struct _DCB;
using NativePort = void*;         // HANDLE
using NativeLine = struct _DCB;   // DCB
using PortError = unsigned long;  // GetLastError()
// INVALID_HANDLE_VALUE
inline NativePort const InvalidPort = reinterpret_cast<NativePort>(static_cast<std::intptr_t>(-1));
#else
#include <termios.h>
using NativePort = int;  // file descriptor
using NativeLine = termios;
using PortError = int;  // errno
inline constexpr NativePort InvalidPort = -1;
#endif

// The system's device for a listed port name; empty when the name stands for no device (the
// empty name included). "COMn" (n from 1, no leading zero) is /dev/ttyS{n-1} on POSIX and
// \\.\COMn on Windows; a device path of the system (/... or \\.\...) is itself.
std::string PortDevicePath(const std::string& name);

// n for a name "COMn" (1 to 999, no leading zero), else 0.
inline int ListedComNumber(const std::string& name) {
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0 || name[3] == '0' ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
        return 0;
    }
    return std::stoi(name.substr(3));
}

// A binary line at `baud`, 8 data bits, no parity, one stop bit, made of `settings`: every byte
// value passes unchanged both ways and none is taken for flow control (no XON/XOFF), with no
// hardware flow control (CTS, DSR) and, on Windows, DTR and RTS raised. Touches no port. False
// (with the error set) for a speed that the system has no setting for; `settings` is then
// unchanged.
bool PortMakeLine(NativeLine* settings, std::int32_t baud);

enum class PortWait { Input, Timeout, Hangup };

// One open serial device, with what this layer keeps of it (POSIX: the VMIN last set; Windows:
// the time-outs set and what a wait took ahead of the reads). Closed when destroyed. Used by one
// thread at a time.
class Port {
public:
    Port() = default;
    ~Port() { Close(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Opens the device at `path` for reading and writing, for this caller alone (POSIX: flock
    // LOCK_EX|LOCK_NB taken before anything else, plus TIOCEXCL; Windows: share mode 0), closing
    // what was open before. Bytes waiting from before the open are discarded. Reads never block,
    // and every wait is bounded by the caller (Write, WaitInput). False when it could not.
    bool OpenExclusive(const char* path);
    bool IsOpen() const { return native_ != InvalidPort; }
    NativePort Native() const { return native_; }

    // Reads the port's line settings into `settings`.
    bool GetLine(NativeLine* settings) const;
    // Writes `settings` to the port; the line uses them from then on, with DTR and RTS raised.
    bool SetLine(const NativeLine& settings);
    // The two above with PortMakeLine between: the port's own settings made a binary line at
    // `baud` (read afresh at every open, so that what another program left is overwritten).
    bool SetUpLine(std::int32_t baud);

    // Bytes waiting in the receive queue; false when the query itself failed. Never waits.
    bool BytesWaiting(std::uint32_t* count) const;

    // Writes all `size` bytes, waiting for the line to take them for at most `timeoutNs` in all
    // (a line held up by hardware flow control must not stall the caller for ever). Returns the
    // count written; after a failure or when the time is up it is short, and what is still
    // queued of the data is dropped, so that no fragment of it goes out later.
    std::size_t Write(const std::uint8_t* data, std::size_t size, std::int64_t timeoutNs);

    // Reads up to `size` bytes that are already waiting; never waits for more. Returns the count
    // read (short, or 0, after a failure).
    std::size_t Read(std::uint8_t* data, std::size_t size);

    // Waits until what was written has left the port (the transmit queue is empty), at most
    // `timeoutNs`: a frame already handed to the port goes out whole before a purge, while a line
    // held up by flow control cannot keep the caller. Returns at once when the count is unknown.
    void Drain(std::int64_t timeoutNs);
    void Purge();  // drops both queues, abandoning pending reads and writes
    void Close();  // gives up the exclusive use and closes; a closed port is left as it is

    // Waits until input is waiting, at most `timeoutNs` (negative counts as 0), without using
    // the processor meanwhile on a real port. Input: bytes wait (perhaps already before the
    // call). A wait goes on until `wanted` bytes wait (Windows: when it began with nothing
    // waiting; POSIX: VMIN), so that a whole reply is seen in one wake-up. Hangup: the other end
    // is gone or the handle is bad; the call may then return early.
    PortWait WaitInput(std::int64_t timeoutNs, std::uint32_t wanted = 1);

private:
    NativePort native_ = InvalidPort;
#ifdef _WIN32
    bool useTimeouts(unsigned long readMs, unsigned long writeMs);

    // The total time-outs as set on the port (COMMTIMEOUTS): a read may take readMs in all, a
    // write writeMs.
    unsigned long readTimeoutMs_ = 0;
    unsigned long writeTimeoutMs_ = 0;
    std::uint8_t ahead_[256]{};  // what a wait took, until it is read
    unsigned long aheadCount_ = 0;
#else
    int minimumSet_ = -1;  // the VMIN that WaitInput last put on the port; -1: unknown
#endif
};

// The error of the last failed port call on this thread (errno or GetLastError()).
PortError PortLastError();
// The error in plain words for a person, naming the device: in use by another program, no
// such port, permission denied (with the cure where there is one), or the system's own text.
std::string PortErrorReason(PortError error, const std::string& device);

#ifndef _WIN32
// Who may open a device, as far as the cure for "permission denied" depends on it.
struct DeviceAccess {
    bool known = false;          // the device could be looked at
    std::string owner, group;    // names, or numbers where the system has none
    bool rootGroup = false;      // the group is root's own: nobody is meant to join it
    unsigned mode = 0;           // the permission bits (0660: rw-rw----)
    bool inGroupNow = false;     // this process has the group
    bool inGroupListed = false;  // the group database gives the user the group (a new login would)
};
DeviceAccess DeviceAccessOf(const std::string& device);
// "Permission denied on DEVICE." and the cure: join the device's group when it is one that
// grants reading and writing and is not root's (dialout, uucp), log in again when the user has
// joined it since this login; otherwise who owns the device and its mode.
std::string PermissionDeniedReason(const std::string& device, const DeviceAccess& access);
#endif
