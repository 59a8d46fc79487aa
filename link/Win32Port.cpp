// The port primitives over the Win32 comm API.
//
// The handle is opened for overlapped I/O: that is what lets a wait for input be bounded in time
// (WaitCommEvent for EV_RXCHAR, waited on with a time-out) and a write be abandoned when the line
// does not take it, without a thread of its own or a spinning loop. Every overlapped operation
// has ended (completed or cancelled) before its call returns, so callers see synchronous calls.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "Port.h"
#include "SerialLink.h"

// Link state whose type is the system's: defined here, where that type is complete.
DCB LineSettings{};

namespace {

constexpr char DevicePrefix[] = "\\\\.\\";  // \\.\ : the system's device namespace
// A driver that ignores the cancel of a write still ends it after this long.
constexpr DWORD WriteBackstopMs = 5000;
// A read takes only what is waiting; a driver that waits anyway is cut short after this long.
constexpr DWORD ReadGraceMs = 100;

// One event per thread serves every overlapped operation of that thread: none outlives its call.
class ThreadEvent {
public:
    ThreadEvent() : event_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~ThreadEvent() {
        if (event_) ::CloseHandle(event_);
    }
    ThreadEvent(const ThreadEvent&) = delete;
    ThreadEvent& operator=(const ThreadEvent&) = delete;
    HANDLE Get() const { return event_; }

private:
    HANDLE event_;
};

HANDLE threadEvent() {
    thread_local ThreadEvent event;
    return event.Get();
}

// Milliseconds for a wait of `ns` nanoseconds, rounded up so that a wait is never cut short.
DWORD waitMs(std::int64_t ns) {
    if (ns <= 0) return 0;
    const std::int64_t ms = (ns + 999'999) / 1'000'000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends an overlapped operation that is still pending and returns its transferred count.
DWORD abandon(HANDLE port, OVERLAPPED* operation) {
    ::CancelIoEx(port, operation);
    DWORD done = 0;
    ::GetOverlappedResult(port, operation, &done, TRUE);
    return done;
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

std::string systemText(PortError error) {
    char text[512] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) message = "system error " + std::to_string(error);
    return message;
}

}  // namespace

std::string PortDevicePath(const std::string& name) {
    const std::string prefix = DevicePrefix;
    if (const int n = ListedComNumber(name)) return prefix + "COM" + std::to_string(n);
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return name;
    return {};
}

NativePort PortOpenExclusive(const char* path) {
    // Share mode 0: no other open of the port, by this process or another, while it is held.
    HANDLE port = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return InvalidPort;
    // Reads take what is waiting and never wait; writes are bounded by PortWrite (the constant
    // is only a backstop). Both also refuse a device that is not a serial port.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = WriteBackstopMs;
    if (!::SetCommTimeouts(port, &timeouts) || !::SetCommMask(port, EV_RXCHAR)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(port);
        ::SetLastError(error);
        return InvalidPort;
    }
    ::PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR);  // input from before the open is no reply
    return port;
}

bool PortGetLine(NativePort port, DCB* settings) {
    settings->DCBlength = sizeof(DCB);
    return ::GetCommState(port, settings) != 0;
}

// Binary 8N1 with no parity check and no XON/XOFF; the CTS/DSR/RTS/DTR settings are kept as
// read. Every other field is set, since a port may come with anything in them (Wine's, for one,
// starts with XON/XOFF on).
bool PortMakeLine(DCB* settings, std::int32_t baud) {
    if (!isStandardSpeed(baud)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DCB line = *settings;  // keeps fOutxCtsFlow, fOutxDsrFlow, fDtrControl, fDsrSensitivity,
                           // fRtsControl
    line.DCBlength = sizeof(DCB);
    line.BaudRate = static_cast<DWORD>(baud);
    line.fBinary = TRUE;
    line.fParity = FALSE;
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

bool PortSetLine(NativePort port, const DCB& settings) {
    DCB line = settings;
    return ::SetCommState(port, &line) != 0;
}

bool PortBytesWaiting(NativePort port, std::uint32_t* count) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(port, &errors, &status)) return false;
    *count = status.cbInQue;
    return true;
}

std::size_t PortWrite(NativePort port, const std::uint8_t* data, std::size_t size,
                      std::int64_t timeoutNs) {
    OVERLAPPED operation{};
    operation.hEvent = threadEvent();
    DWORD written = 0;
    if (!::WriteFile(port, data, static_cast<DWORD>(size), &written, &operation)) {
        if (::GetLastError() != ERROR_IO_PENDING) {
            written = 0;
        } else if (::WaitForSingleObject(operation.hEvent, waitMs(timeoutNs)) == WAIT_OBJECT_0) {
            if (!::GetOverlappedResult(port, &operation, &written, FALSE)) written = 0;
        } else {
            written = abandon(port, &operation);
        }
    }
    if (written < size) ::PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);  // no fragment later
    return written;
}

std::size_t PortRead(NativePort port, std::uint8_t* data, std::size_t size) {
    OVERLAPPED operation{};
    operation.hEvent = threadEvent();
    DWORD got = 0;
    if (!::ReadFile(port, data, static_cast<DWORD>(size), &got, &operation)) {
        if (::GetLastError() != ERROR_IO_PENDING) return 0;
        if (::WaitForSingleObject(operation.hEvent, ReadGraceMs) == WAIT_OBJECT_0) {
            if (!::GetOverlappedResult(port, &operation, &got, FALSE)) return 0;
        } else {
            got = abandon(port, &operation);
        }
    }
    return got;
}

void PortPurge(NativePort port) {
    ::PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void PortClose(NativePort port) {
    ::CloseHandle(port);
}

PortWait PortWaitInput(NativePort port, std::int64_t timeoutNs) {
    const std::int64_t until = nowNs() + (timeoutNs < 0 ? 0 : timeoutNs);
    for (;;) {
        OVERLAPPED operation{};
        operation.hEvent = threadEvent();
        DWORD events = 0;
        bool pending = false;
        if (!::WaitCommEvent(port, &events, &operation)) {
            if (::GetLastError() != ERROR_IO_PENDING) return PortWait::Hangup;
            pending = true;
        }
        // Bytes that came before the wait began raise no event: the queue itself tells.
        std::uint32_t waiting = 0;
        const bool known = PortBytesWaiting(port, &waiting);
        if (!known || waiting > 0) {
            if (pending) abandon(port, &operation);
            return known ? PortWait::Input : PortWait::Hangup;  // a pulled cable fails the query
        }
        if (pending) {
            if (::WaitForSingleObject(operation.hEvent, waitMs(until - nowNs())) != WAIT_OBJECT_0) {
                abandon(port, &operation);
                return PortWait::Timeout;
            }
            DWORD unused = 0;
            if (!::GetOverlappedResult(port, &operation, &unused, FALSE) &&
                ::GetLastError() != ERROR_OPERATION_ABORTED) {
                return PortWait::Hangup;
            }
        }
        if (events & EV_RXCHAR) return PortWait::Input;
        // A wait that ended with no event (Wine's serial driver on a pseudo-terminal ends each
        // one, aborted, after about 5 ms): wait again for what is left of the time.
        if (nowNs() >= until) return PortWait::Timeout;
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
            return name + ": " + systemText(error) + ".";
    }
}
