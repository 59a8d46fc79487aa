#include "cards/CardRecord.h"

#include "record/CardColumns.h"

RunResultFacts CardResultFacts(const CardStatus& card) {
    RunResultFacts result;
    result.key = ResultKey(*card.result);
    result.text = ResultText(*card.result);
    result.reason = card.reason;
    result.seconds = card.Seconds();
    result.bytesWritten = card.bytesWritten;
    result.resends = card.line.resends;
    result.strayBytes = card.line.strayBytes;
    return result;
}

RunRecord CardStartRecord(const CardJob& job, const WriteOutcome& outcome, const CardStatus& card) {
    RunRecord record = StampedRunRecord();
    record.port = card.port;
    record.label = card.label;
    record.device = card.device;
    record.serialNumber = card.facts.serialNumber;
    record.description = card.facts.description;
    record.byId = card.stable.byId;
    record.byPath = card.stable.byPath;
    record.image = job.image;
    record.imageBytes = outcome.imageBytes.value();  // a card runs only once it is read
    record.imageSha256 = outcome.imageSha256;
    record.tail = TailName(job.tail);
    return record;
}

RunRecord CardRunRecord(const CardJob& job, const WriteOutcome& outcome, const CardStatus& card) {
    RunRecord record = CardStartRecord(job, outcome, card);
    record.result = CardResultFacts(card);
    if (card.serial) {
        record.serial = card.serial->text;
        record.serialState = SerialStateOf(*card.serial);
        record.receivedSha256 = card.receivedSha256;
    } else {
        record.receivedSha256 = outcome.imageSha256;  // the image, as every card gets it
    }
    return record;
}

const char* SerialStateOf(const CardSerial& serial) {
    // A frame that went out unanswered may have been written all the same: that number is never
    // given again.
    return serial.held ? kSerialHeld : serial.sent ? kSerialUnknown : kSerialReturned;
}
