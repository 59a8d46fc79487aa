#include "FlashTransfer.h"

#include <algorithm>
#include <cstring>

#include "Frames.h"
#include "SerialLink.h"
#include "TransferEvents.h"
#include "WindowRequests.h"

std::uint8_t* ImageBuffer = nullptr;
std::int32_t ImageErasedFrom = ImageSize;
std::atomic<bool> TransferRunning{false};
std::int32_t TransferState = FinalSent;
std::int32_t FlashCursor = 0;
std::int32_t WindowByteCount = 0;
std::string ResultMessage;
RunOutcome TransferOutcome;
std::int64_t GreetUntilNs = 0;

namespace {

std::atomic<bool> stopRequested{false};
std::int64_t busySinceNs = -1;  // link clock at the first "busy" of the current block
std::int32_t chunkAddress = 0;  // the write frame awaiting its reply
std::int32_t chunkSize = 0;

// Built once: the writing caption is requested again on every write reply.
const std::string ErasingCaption = std::string(AppTitle) + ErasingSuffix;
const std::string WritingCaption = std::string(AppTitle) + WritingSuffix;

bool allErased(const std::uint8_t* bytes, std::int32_t n) {
    return bytes[0] == 0xFF && std::memcmp(bytes, bytes + 1, static_cast<std::size_t>(n) - 1) == 0;
}

void end(RunResult result, std::string reason = {}) {
    TransferOutcome = {result, std::move(reason)};
    NoteEnded(TransferOutcome);
}

void giveUp(const std::string& reason = {}) {
    ClosePort();
    TransferRunning = false;
    end(RunResult::NoCommunication, reason);
    RequestMessageBox(ResultText(RunResult::NoCommunication), reason);
}

void finish() {
    TransferState = FinalSent;
    TransferRunning = false;
    ClosePort();
    if (ResultMessage.empty()) ResultMessage = ResultText(RunResult::Success);
    NotePhase(TransferPhase::Done);
    end(RunResult::Success);
    RequestCaption(AppTitle);
    RequestMessageBox(ResultMessage);
}

bool stillGreeting() {
    return TransferState == Greet1Sent && LinkNowNs() < GreetUntilNs;
}

void progress(std::int32_t position) {
    RequestProgressPosition(position);
    NotePosition(position);
}

void eraseStep() {
    TransferState = EraseSent;
    LoadCommand(CmdErase);
    TxBuffer[3] = static_cast<std::uint8_t>(FlashCursor >> 20);
    TxBuffer[4] = static_cast<std::uint8_t>((FlashCursor >> 17) & 0x07);
    FlashCursor += EraseBlockSize;
    busySinceNs = -1;
    SendFrame();
}

void pollStatus() {
    LoadCommand(CmdStatus);
    SendFrame();
    progress(FlashCursor);
}

}  // namespace

// A chunk ends after 166 bytes, at a 1 MiB boundary or at the end of the image; a chunk of
// nothing but 0xFF is skipped whole.
void WriteNextChunk() {
    for (;;) {
        if (FlashCursor >= ImageSize) {
            TransferState = FinalSent;
            LoadCommand(CmdEnd);
            SendFrame();
            return;
        }
        const std::int32_t n =
            std::min({MaxWriteData, ImageSize - FlashCursor, WriteWindowSize - WindowByteCount});
        const std::uint8_t* chunk = ImageBuffer + FlashCursor;
        const std::int32_t address = FlashCursor;
        FlashCursor += n;
        WindowByteCount += n;
        if (WindowByteCount >= WriteWindowSize) WindowByteCount = 0;
        if (address >= ImageErasedFrom || allErased(chunk, n)) continue;  // already erased

        LoadCommand(CmdWrite);
        std::memcpy(TxBuffer + WriteHeaderLength, chunk, static_cast<std::size_t>(n));
        PutWriteAddress(address, 2);
        TxBuffer[1] = static_cast<std::uint8_t>(WriteLengthBase + n);
        TxLength = n + WriteHeaderLength;
        chunkAddress = address;
        chunkSize = n;
        SendFrame();
        return;
    }
}

namespace {

void writingStep() {
    progress(FlashCursor);
    RequestCaption(WritingCaption);
    WriteNextChunk();
}

void speedChanged() {
    ClosePort();
    BaudSetting = TransferBaud;
    if (!OpenPort(PortName)) {
        end(RunResult::PortError, OpenPortFailure);
        TransferRunning = false;
        return;
    }
    FlashCursor = 0;
    TransferState = EraseNext;
    NotePhase(TransferPhase::Erasing);
    RequestCaption(ErasingCaption);
    RequestProgressRange(0, ImageSize);
    progress(FlashCursor);
    eraseStep();
}

void statusReplied() {
    if (RxBuffer[2] != StatusReady) {
        const std::int64_t now = LinkNowNs();
        if (busySinceNs < 0) busySinceNs = now;
        if (now - busySinceNs >= BusyGiveUpSeconds * 1'000'000'000) {
            giveUp();
            return;
        }
        pollStatus();
    } else if (FlashCursor < ImageSize) {
        eraseStep();
    } else {
        FlashCursor = 0;
        WindowByteCount = 0;
        TransferState = Writing;
        NotePhase(TransferPhase::Writing);
        writingStep();
    }
}

// One step of the run on a good reply.
void step() {
    switch (TransferState) {
        case Greet1Sent:
            TransferState = Greet2Sent;
            LoadCommand(CmdHello);
            SendFrame();
            break;
        case Greet2Sent:
            TransferState = SpeedSent;
            LoadCommand(CmdSetSpeed);
            SendFrame();
            break;
        case SpeedSent:
            speedChanged();
            break;
        case EraseNext:
            eraseStep();
            break;
        case EraseSent:
            TransferState = StatusSent;
            pollStatus();
            break;
        case StatusSent:
            statusReplied();
            break;
        case Writing:
            NoteChunkAcknowledged(chunkAddress, chunkSize);
            writingStep();
            break;
        default:
            finish();
            break;
    }
}

}  // namespace

bool BeginTransfer() {
    BaudSetting = GreetingBaud;
    TransferState = Greet1Sent;
    ResultMessage.clear();
    TransferOutcome = {};
    NotePhase(TransferPhase::Greeting);
    if (!OpenPort(PortName)) {
        end(RunResult::PortError, OpenPortFailure);
        return false;
    }
    LoadCommand(CmdHello);
    SendFrame();
    stopRequested = false;
    TransferRunning = true;
    return true;
}

void FlashTransfer() {
    const auto replySize = [] { return static_cast<std::uint32_t>(ReplyLength) + 1; };
    while (TransferRunning) {
        if (stopRequested) {
            ClosePort();
            TransferRunning = false;
            end(RunResult::Interrupted);
            break;
        }
        const std::uint32_t pending = PendingInput(PortHandle);
        if (pending == replySize()) {
            ReadReply();
            if (FrameChecksum(RxBuffer, ReplyLength + 1) != 0) continue;  // counts as no reply
            // Each extra transmission of this frame may still be answered: those replies are
            // read away first, or every later reply would be taken for the frame before it.
            if (ResendCount > 0) DiscardOwedReplies(ResendCount);
            ResendCount = 0;
            step();
        } else if (PortGone) {
            giveUp(PortGoneReason);  // at once: waiting out ten resends would only delay it
        } else if (ReplyDeadlinePending()) {
            WaitForReply(pending);
        } else if (ResendCount < MaxResends || stillGreeting()) {
            if (pending > 0) DiscardInput();  // cannot be this frame's reply: noise, a cut reply
            if (TransferState == Greet1Sent) NoteGreetingRepeated();
            ResendFrame();
        } else {
            giveUp();
        }
    }
}

RunOutcome RunTransfer() {
    if (BeginTransfer()) FlashTransfer();
    return TransferOutcome;
}

void RequestTransferStop() {
    stopRequested = true;
}
