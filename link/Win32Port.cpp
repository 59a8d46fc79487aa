// The port primitives over the Win32 comm API.
//
// The handle is synchronous, as the port's own calls expect, and every time bound comes from the
// port's time-outs (COMMTIMEOUTS, total time-outs only): a write ends when the line has taken the
// data or its time is up; a read of n bytes ends when n bytes have come or its time is up. A
// wait for input is a read of the bytes awaited (a whole reply), which the driver ends when they
// have come, without using the processor meanwhile; what it took is kept aside, counted as
// waiting and served first by the next read. Reads of bytes that are already waiting return at
// once.
//
// Why not an overlapped handle with WaitCommEvent: under Wine every overlapped read and write
// costs a round trip to the Wine server (about 150 us, against 5 us for a synchronous read), and
// its WaitCommEvent on a pseudo-terminal ends empty every 5 ms without reporting input. Nor the
// "return at once with what waits" read time-outs (MAXDWORD, MAXDWORD, n) for the wait: Wine's
// driver holds such a read for its whole time-out even when a byte comes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "link/Port.h"
#include "link/SteadyClock.h"
#include "link/SystemErrorText.h"
#include "link/Timeouts.h"

namespace {

constexpr char DevicePrefix[] = "\\\\.\\";  // \\.\ : the system's device namespace

// Milliseconds for a wait of `ns` nanoseconds, rounded up so that a wait is never cut short.
DWORD waitMs(std::int64_t ns) {
    if (ns <= 0) return 0;
    const std::int64_t ms = (ns + 999'999) / 1'000'000;
    return ms >= MAXDWORD - 1 ? MAXDWORD - 1 : static_cast<DWORD>(ms);
}

// Bytes in the driver's receive queue; false when the query failed (a pulled cable fails it).
bool queued(HANDLE port, DWORD* count) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port, &errors, &status)) return false;
    *count = status.cbInQue;
    return true;
}

bool isStandardSpeed(std::int32_t baud) {
    switch (baud) {
        case CBR_110:
        case CBR_300:
        case CBR_600:
        case CBR_1200:
        case CBR_2400:
        case CBR_4800:
        case CBR_9600:
        case CBR_14400:
        case CBR_19200:
        case CBR_38400:
        case CBR_57600:
        case CBR_115200:
        case CBR_128000:
        case 230400:
        case CBR_256000:
            return true;
        default:
            return false;
    }
}

// The name a person knows the device by: COM3 rather than \\.\COM3.
std::string shownName(const std::string& device) {
    const std::string prefix = DevicePrefix;
    return device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device;
}

}  // namespace

std::string PortDevicePath(const std::string& name) {
    const std::string prefix = DevicePrefix;
    if (const int n = ListedComNumber(name)) return prefix + "COM" + std::to_string(n);
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return name;
    return {};
}

// Sets the port's time-outs unless they are set already (the call is not free).
bool Port::useTimeouts(DWORD readMs, DWORD writeMs) {
    if (readTimeoutMs_ == readMs && writeTimeoutMs_ == writeMs) return true;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = readMs;
    timeouts.WriteTotalTimeoutConstant = writeMs;
    if (!::SetCommTimeouts(native_, &timeouts)) return false;
    readTimeoutMs_ = readMs;
    writeTimeoutMs_ = writeMs;
    return true;
}

bool Port::OpenExclusive(const char* path) {
    Close();
    // Share mode 0: no other open of the port, by this process or another, while it is held.
    // No flags: every call on the handle is synchronous.
    native_ =
        ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (native_ == INVALID_HANDLE_VALUE) {
        native_ = InvalidPort;
        return false;
    }
    readTimeoutMs_ = writeTimeoutMs_ = 0;
    aheadCount_ = 0;
    // The time-outs also refuse a device that is not a serial port.
    if (!useTimeouts(1, FirstWriteMs)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(native_);
        native_ = InvalidPort;
        ::SetLastError(error);
        return false;
    }
    ::PurgeComm(native_, PURGE_RXABORT | PURGE_RXCLEAR);  // input from before the open is no reply
    return true;
}

bool Port::GetLine(DCB* settings) const {
    settings->DCBlength = sizeof(DCB);
    return ::GetCommState(native_, settings) != 0;
}

// Binary 8N1 with no parity check and no flow control of either kind, DTR and RTS raised. Every
// field is set, since a port may come with anything in them (Wine's, for one, starts with
// XON/XOFF on; a CTS handshake left by another program would stall every write).
bool PortMakeLine(DCB* settings, std::int32_t baud) {
    if (!isStandardSpeed(baud)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DCB line = *settings;
    line.DCBlength = sizeof(DCB);
    line.BaudRate = static_cast<DWORD>(baud);
    line.fBinary = TRUE;
    line.fParity = FALSE;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fDsrSensitivity = FALSE;  // input would be dropped while the card holds DSR low
    line.fRtsControl = RTS_CONTROL_ENABLE;
    line.fTXContinueOnXoff = TRUE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fErrorChar = FALSE;
    line.fNull = FALSE;
    line.fAbortOnError = FALSE;  // a line error must not stop every later read and write
    line.fDummy2 = 0;
    line.wReserved = 0;
    line.XonLim = 2048;
    line.XoffLim = 512;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.XonChar = 0x11;
    line.XoffChar = 0x13;
    line.ErrorChar = 0;
    line.EofChar = 0;
    line.EvtChar = 0;
    line.wReserved1 = 0;
    *settings = line;
    return true;
}

bool Port::SetLine(const DCB& settings) {
    DCB line = settings;
    return ::SetCommState(native_, &line) != 0;
}

bool Port::BytesWaiting(std::uint32_t* count) const {
    DWORD waiting = 0;
    if (!queued(native_, &waiting)) return false;
    *count = waiting + aheadCount_;
    return true;
}

bool Port::SetUpLine(std::int32_t baud) {
    DCB line{};
    return GetLine(&line) && PortMakeLine(&line, baud) && SetLine(line);
}

std::size_t Port::Write(const std::uint8_t* data, std::size_t size, std::int64_t timeoutNs) {
    DWORD written = 0;
    if (IsOpen() && useTimeouts(readTimeoutMs_, std::max<DWORD>(1, waitMs(timeoutNs)))) {
        if (!::WriteFile(native_, data, static_cast<DWORD>(size), &written, nullptr)) written = 0;
    }
    if (written < size) ::PurgeComm(native_, PURGE_TXABORT | PURGE_TXCLEAR);  // no fragment later
    return written;
}

std::size_t Port::Read(std::uint8_t* data, std::size_t size) {
    if (!IsOpen()) return 0;
    // First what a wait took, then what the driver holds: asked for no more than it holds, a
    // read returns at once.
    const DWORD early = std::min<DWORD>(aheadCount_, static_cast<DWORD>(size));
    std::memcpy(data, ahead_, early);
    std::memmove(ahead_, ahead_ + early, aheadCount_ - early);
    aheadCount_ -= early;
    DWORD waiting = 0;
    DWORD got = 0;
    if (early < size && queued(native_, &waiting) && waiting > 0 &&
        !::ReadFile(native_, data + early,
                    std::min<DWORD>(waiting, static_cast<DWORD>(size) - early), &got, nullptr)) {
        got = 0;
    }
    return early + got;
}

void Port::Drain(std::int64_t timeoutNs) {
    const std::int64_t until = SteadyNowNs() + timeoutNs;
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(native_, &errors, &status) || status.cbOutQue == 0 ||
            SteadyNowNs() >= until) {
            return;
        }
        ::Sleep(1);
    }
}

void Port::Purge() {
    ::PurgeComm(native_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    aheadCount_ = 0;
}

void Port::Close() {
    if (!IsOpen()) return;
    ::CloseHandle(native_);
    native_ = InvalidPort;
    aheadCount_ = 0;
}

PortWait Port::WaitInput(std::int64_t timeoutNs, std::uint32_t wanted) {
    if (!IsOpen()) return PortWait::Hangup;
    if (aheadCount_ > 0) return PortWait::Input;
    const std::int64_t until = SteadyNowNs() + timeoutNs;
    for (;;) {
        DWORD waiting = 0;
        if (!queued(native_, &waiting)) return PortWait::Hangup;
        if (waiting > 0) return PortWait::Input;
        const DWORD ms = waitMs(until - SteadyNowNs());
        if (ms == 0) return PortWait::Timeout;
        if (!useTimeouts(ms, writeTimeoutMs_)) return PortWait::Hangup;
        // Ends when `wanted` bytes have come (a whole reply at once: a wake-up for its first byte
        // would leave the caller to sleep for the rest, and a sleep lasts a timer tick here) or
        // when the time is up, with what has come.
        const DWORD count = std::clamp<DWORD>(wanted, 1, sizeof ahead_);
        DWORD got = 0;
        if (!::ReadFile(native_, ahead_, count, &got, nullptr)) return PortWait::Hangup;
        aheadCount_ = got;
        if (got > 0) return PortWait::Input;
    }
}

PortError PortLastError() {
    return ::GetLastError();
}

std::string PortErrorReason(PortError error, const std::string& device) {
    const std::string name = shownName(device);
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return name + " is in use by another program.";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "There is no serial port " + name + ".";
        default:
            return name + ": " + SystemErrorText(error) + ".";
    }
}
