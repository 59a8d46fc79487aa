#include "transfer/FlashTransfer.h"

FlashTransfer::FlashTransfer(std::string portName, FlashImage image, TransferObserver& observer)
    : portName_(std::move(portName)), observer_(observer), chunks_(image) {}

void FlashTransfer::End(RunResult result, std::string reason) {
    link_.ClosePort();
    running_ = false;
    outcome_ = {result, std::move(reason), figures_};
    observer_.Ended(outcome_);
}

GiveUpFacts FlashTransfer::Facts(GiveUpCause cause) const {
    GiveUpFacts f;
    f.cause = cause;
    f.state = state_;
    f.block = flashCursor_ / EraseBlockSize - 1;  // the cursor is past the block being erased
    f.address = chunkAddress_;
    f.tries = 1 + link_.ResendCount();
    f.seconds = static_cast<double>(LinkNowNs() - frameSentNs_) / 1e9;
    f.answeredBefore = answered_;
    f.damagedReplies = frameDamaged_;
    f.strayBytes = frameStray_;
    return f;
}

void FlashTransfer::GiveUp(const GiveUpFacts& why) {
    End(RunResult::NoCommunication, GiveUpReason(why));
}

// Every new frame goes out through here. Bytes that wait now were asked for by no frame (a reply
// later than every wait for it, noise): left in the queue they would make up, or spoil, the new
// frame's reply.
void FlashTransfer::Send(const Frame& frame) {
    if (link_.PendingInput() != 0) figures_.strayBytes += link_.DiscardInput();
    link_.SendFrame(frame);
    frameSentNs_ = LinkNowNs();
    frameDamaged_ = frameStray_ = 0;
}

void FlashTransfer::Finish() {
    state_ = FinalSent;
    observer_.PhaseEntered(TransferPhase::Done);
    End(RunResult::Success);
}

// Whether the frame awaited may go out again. With a greeting time the first greeting goes out
// again until that time, however few or many tries that makes, so that the card is given up at
// the first deadline after it; every other frame has MaxResends.
bool FlashTransfer::MayResend() const {
    if (state_ == Greet1Sent && greetUntilNs_ > 0) return LinkNowNs() < greetUntilNs_;
    return link_.ResendCount() < MaxResends;
}

void FlashTransfer::Progress(std::int32_t position) {
    observer_.Position(position);
}

void FlashTransfer::EraseStep() {
    state_ = EraseSent;
    const Frame erase = Frame::Erase(flashCursor_ / EraseBlockSize);
    flashCursor_ += EraseBlockSize;
    busySinceNs_ = -1;
    Send(erase);
}

void FlashTransfer::PollStatus() {
    Send(Frame::Status());
    Progress(flashCursor_);
}

// Takes chunks until one is to be sent, or at the flash's end sends CmdEnd.
void FlashTransfer::WriteNextChunk() {
    Chunk chunk;
    while (chunks_.Next(&chunk)) {
        if (!chunk.sent) continue;
        chunkAddress_ = chunk.address;
        chunkSize_ = chunk.size;
        observer_.ChunkSending(chunk.address, chunk.size);
        Send(Frame::Write(chunk.address, chunk.bytes));
        return;
    }
    // The image could not be read on: the card is left part written.
    if (!chunks_.Failed().empty()) return End(RunResult::ReadError, chunks_.Failed());
    state_ = FinalSent;
    Send(Frame::End());
}

void FlashTransfer::WritingStep() {
    Progress(chunks_.Position());
    WriteNextChunk();
}

void FlashTransfer::SpeedChanged() {
    link_.ClosePort();
    const std::string failure = link_.OpenPort(portName_, TransferBaud);
    if (!failure.empty()) return End(RunResult::PortError, failure);
    flashCursor_ = 0;
    observer_.PhaseEntered(TransferPhase::Erasing);
    Progress(flashCursor_);
    EraseStep();
}

void FlashTransfer::StatusReplied() {
    if (link_.Reply()[2] != StatusReady) {
        const std::int64_t now = LinkNowNs();
        if (busySinceNs_ < 0) busySinceNs_ = now;
        if (now - busySinceNs_ >= BusyGiveUpSeconds * 1'000'000'000) {
            GiveUpFacts busy = Facts(GiveUpCause::Busy);
            busy.seconds = static_cast<double>(now - busySinceNs_) / 1e9;
            return GiveUp(busy);
        }
        PollStatus();
    } else if (flashCursor_ < ImageSize) {
        EraseStep();
    } else {
        chunks_.Restart();
        state_ = Writing;
        observer_.PhaseEntered(TransferPhase::Writing);
        WritingStep();
    }
}

// One step of the run on a good reply.
void FlashTransfer::Step() {
    switch (state_) {
        case Greet1Sent:
            state_ = Greet2Sent;
            Send(Frame::Hello());
            break;
        case Greet2Sent:
            state_ = SpeedSent;
            Send(Frame::SetSpeed());
            break;
        case SpeedSent:
            SpeedChanged();
            break;
        case EraseSent:
            state_ = StatusSent;
            PollStatus();
            break;
        case StatusSent:
            StatusReplied();
            break;
        case Writing:
            observer_.ChunkAcknowledged(chunkAddress_, chunkSize_);
            WritingStep();
            break;
        case FinalSent:
            Finish();
            break;
    }
}

bool FlashTransfer::Begin() {
    state_ = Greet1Sent;
    outcome_ = {};
    figures_ = {};
    answered_ = false;
    repliesEcho_ = true;
    chunkAddress_ = chunkSize_ = 0;
    observer_.PhaseEntered(TransferPhase::Greeting);
    const std::string failure = link_.OpenPort(portName_, GreetingBaud);
    if (!failure.empty()) {
        End(RunResult::PortError, failure);
        return false;
    }
    Send(Frame::Hello());
    running_ = true;
    return true;
}

// A good reply to the frame awaited.
void FlashTransfer::OnReply() {
    const Frame& sent = link_.Sent();
    // Each extra transmission of this frame may still be answered: those replies are read away
    // first, or every later reply would be taken for the frame before it.
    if (link_.ResendCount() > 0) {
        std::uint32_t stray = 0;
        link_.DiscardOwedReplies(link_.ResendCount(), repliesEcho_ ? sent.Command() : NoEcho,
                                 &stray);
        figures_.strayBytes += stray;
    }
    answered_ = true;
    Step();
}

RunOutcome FlashTransfer::Exchange() {
    while (running_) {
        if (stopRequested_) {
            End(RunResult::Interrupted);
            break;
        }
        const std::uint32_t pending = link_.PendingInput();
        if (pending == link_.ReplySize()) {
            link_.ReadReply();
            if (!link_.ReplyIntact()) {  // counts as no reply
                ++figures_.damagedReplies;
                ++frameDamaged_;
                continue;
            }
            if (link_.Reply()[0] != link_.Sent().Command()) {
                // A card that has echoed every command so far does not answer this frame with
                // another's byte: that is a reply to an earlier frame, come later than every
                // wait for it. A card that does not echo loses nothing here.
                if (repliesEcho_ && answered_) {
                    ++figures_.foreignReplies;
                    figures_.strayBytes += link_.ReplySize();
                    ++frameDamaged_;
                    continue;
                }
                repliesEcho_ = false;
            }
            OnReply();
        } else if (link_.Gone()) {
            GiveUp(Facts(GiveUpCause::PortGone));  // at once: ten resends would only delay it
        } else if (link_.ReplyDeadlinePending()) {
            link_.WaitForReply(pending);
        } else if (MayResend()) {
            if (pending > 0) {  // cannot be this frame's reply: noise, or a cut reply
                const std::uint32_t stray = link_.DiscardInput();
                figures_.strayBytes += stray;
                frameStray_ += stray;
            }
            if (state_ == Greet1Sent) observer_.GreetingRepeated();
            link_.ResendFrame();
            ++figures_.resends;
        } else {
            GiveUp(Facts(GiveUpCause::NoReply));
        }
    }
    return outcome_;
}

RunOutcome FlashTransfer::Run() {
    if (Begin()) Exchange();
    return outcome_;
}
