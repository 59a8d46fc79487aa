#include "windows/WindowLog.h"

#include <memory>

#include "image/ImageTail.h"
#include "link/Port.h"
#include "ports/SerialPorts.h"
#include "record/JsonLinesLog.h"

RunRecord WindowRunRecord(const WindowRun::Record& run) {
    RunRecord record = StampedRunRecord();
    record.port = run.port;
    record.device = ResolveDevice(PortDevicePath(run.port));
    if (!record.device.empty()) {
        const SerialPortEntry facts = DescribePort(record.device);
        const StableNames stable = StableNamesOf(record.device);
        record.serialNumber = facts.serialNumber;
        record.description = facts.description;
        record.byId = stable.byId;
        record.byPath = stable.byPath;
    }
    record.image = run.file;
    record.imageBytes = run.fileBytes;
    record.imageSha256 = run.sha256;
    record.tail = TailName(run.onlyTheFile ? ImageTail::Erased : ImageTail::Ramp);
    record.result.key = ResultKey(run.outcome.result);
    record.result.text = ResultText(run.outcome.result);
    record.result.reason = run.outcome.reason;
    record.result.seconds = run.seconds;
    record.result.bytesWritten = run.bytesWritten;
    record.result.resends = run.outcome.line.resends;
    record.result.strayBytes = run.outcome.line.strayBytes;
    return record;
}

bool KeepWindowLog(WindowRun& run, const std::string& path, std::string* error) {
    std::shared_ptr<JsonLinesLog> file = JsonLinesLog::Open(path, error);
    if (!file) return false;
    RequestQueue& window = run.Requests();
    run.KeepRecords([file, path, &window](const WindowRun::Record& record) {
        std::string why;
        if (!file->Append(RecordLine(WindowRunRecord(record)), &why)) {
            window.MessageBox("The record of this run could not be written.", path + ": " + why);
        }
    });
    return true;
}
