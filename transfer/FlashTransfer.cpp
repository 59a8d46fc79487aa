#include "FlashTransfer.h"

#include <algorithm>
#include <cstring>

#include "Frames.h"
#include "GiveUpReason.h"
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

// What the line has shown in this run, for the figures and for the reason of a give-up.
LineFigures figures;
bool answered = false;         // a good reply has come in this run
bool repliesEcho = true;       // every good reply so far began with its frame's command byte
std::int64_t frameSentNs = 0;  // link clock at the first transmission of the frame awaited
long frameDamaged = 0;         // its damaged or foreign replies
long frameStray = 0;           // bytes read away while it was awaited

// Built once: the writing caption is requested again on every write reply.
const std::string ErasingCaption = std::string(AppTitle) + ErasingSuffix;
const std::string WritingCaption = std::string(AppTitle) + WritingSuffix;

bool allErased(const std::uint8_t* bytes, std::int32_t n) {
    return bytes[0] == 0xFF && std::memcmp(bytes, bytes + 1, static_cast<std::size_t>(n) - 1) == 0;
}

void end(RunResult result, std::string reason = {}) {
    TransferOutcome = {result, std::move(reason), figures};
    NoteEnded(TransferOutcome);
}

GiveUpFacts facts(GiveUpCause cause) {
    GiveUpFacts f;
    f.cause = cause;
    f.state = TransferState;
    f.block = FlashCursor / EraseBlockSize - 1;  // the cursor is past the block being erased
    f.address = chunkAddress;
    f.tries = 1 + ResendCount;
    f.seconds = static_cast<double>(LinkNowNs() - frameSentNs) / 1e9;
    f.answeredBefore = answered;
    f.damagedReplies = frameDamaged;
    f.strayBytes = frameStray;
    return f;
}

void giveUp(const GiveUpFacts& why) {
    ClosePort();
    TransferRunning = false;
    const std::string reason = GiveUpReason(why);
    end(RunResult::NoCommunication, reason);
    RequestMessageBox(ResultText(RunResult::NoCommunication), reason);
}

// Every new frame goes out through here. Bytes that wait now were asked for by no frame (a reply
// later than every wait for it, noise): left in the queue they would make up, or spoil, the new
// frame's reply.
void send() {
    if (PendingInput(PortHandle) != 0) figures.strayBytes += DiscardInput();
    SendFrame();
    frameSentNs = LinkNowNs();
    frameDamaged = frameStray = 0;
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

// Whether the frame awaited may go out again. With a greeting time the first greeting goes out
// again until that time, however few or many tries that makes, so that the card is given up at
// the first deadline after it; every other frame has MaxResends.
bool mayResend() {
    if (TransferState == Greet1Sent && GreetUntilNs > 0) return LinkNowNs() < GreetUntilNs;
    return ResendCount < MaxResends;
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
    send();
}

void pollStatus() {
    LoadCommand(CmdStatus);
    send();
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
            send();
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
        send();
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
            GiveUpFacts busy = facts(GiveUpCause::Busy);
            busy.seconds = static_cast<double>(now - busySinceNs) / 1e9;
            giveUp(busy);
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
            send();
            break;
        case Greet2Sent:
            TransferState = SpeedSent;
            LoadCommand(CmdSetSpeed);
            send();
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
    figures = {};
    answered = false;
    repliesEcho = true;
    chunkAddress = chunkSize = 0;
    NotePhase(TransferPhase::Greeting);
    if (!OpenPort(PortName)) {
        end(RunResult::PortError, OpenPortFailure);
        return false;
    }
    LoadCommand(CmdHello);
    send();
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
            if (FrameChecksum(RxBuffer, ReplyLength + 1) != 0) {  // counts as no reply
                ++figures.damagedReplies;
                ++frameDamaged;
                continue;
            }
            if (RxBuffer[0] != TxBuffer[0]) {
                // A card that has echoed every command so far does not answer this frame with
                // another's byte: that is a reply to an earlier frame, come later than every
                // wait for it. A card that does not echo loses nothing here.
                if (repliesEcho && answered) {
                    ++figures.foreignReplies;
                    figures.strayBytes += replySize();
                    ++frameDamaged;
                    continue;
                }
                repliesEcho = false;
            }
            // Each extra transmission of this frame may still be answered: those replies are
            // read away first, or every later reply would be taken for the frame before it.
            if (ResendCount > 0) {
                std::uint32_t stray = 0;
                DiscardOwedReplies(ResendCount, repliesEcho ? TxBuffer[0] : NoEcho, &stray);
                figures.strayBytes += stray;
            }
            ResendCount = 0;
            answered = true;
            step();
        } else if (PortGone) {
            giveUp(facts(GiveUpCause::PortGone));  // at once: ten resends would only delay it
        } else if (ReplyDeadlinePending()) {
            WaitForReply(pending);
        } else if (mayResend()) {
            if (pending > 0) {  // cannot be this frame's reply: noise, or a cut reply
                const std::uint32_t stray = DiscardInput();
                figures.strayBytes += stray;
                frameStray += stray;
            }
            if (TransferState == Greet1Sent) NoteGreetingRepeated();
            ResendFrame();
            ++figures.resends;
        } else {
            giveUp(facts(GiveUpCause::NoReply));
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
