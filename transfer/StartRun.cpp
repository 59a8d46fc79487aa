#include "StartRun.h"

#include "FlashTransfer.h"
#include "SerialLink.h"
#include "WindowRequests.h"

StartResult StartRun(const std::string& file, const std::string& port, ImageFileRead read,
                     const std::function<bool()>& startWorker) {
    const ImageFileResult image = ReadImageFile(file, ImageBuffer, read);
    switch (image.status) {
        case ImageFileStatus::Refused:
            return StartResult::Refused;
        case ImageFileStatus::Failed:
            RequestMessageBox(ResultText(RunResult::ReadError), file + ": " + image.reason);
            return StartResult::Failed;
        case ImageFileStatus::Read:
            break;
    }
    FillRamp(ImageBuffer, static_cast<std::size_t>(image.size));
    PortName = port;
    if (!BeginTransfer()) return StartResult::Failed;
    if (!startWorker()) {
        ClosePort();
        TransferRunning = false;
        TransferOutcome = {RunResult::StartFailed, {}, {}};
        RequestMessageBox(ResultText(RunResult::StartFailed));
        return StartResult::Failed;
    }
    return StartResult::Started;
}
