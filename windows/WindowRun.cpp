#include "windows/WindowRun.h"

#include "image/Sha256.h"

namespace {

void releaseArray(std::uint8_t* memory) {
    delete[] memory;
}

// The file as the window shows it: its name without the folder (the path when it ends in one).
std::string shownName(const std::string& path) {
    const std::string name = path.substr(path.find_last_of("/\\") + 1);
    return name.empty() ? path : name;
}

}  // namespace

WindowRun::WindowRun(WindowSide side, Ticker ticker, const Allocate& allocate,
                     TransferWorker::ThreadStart startThread)
    : requests_(std::move(side)),
      observer_(requests_),
      ticker_(std::move(ticker)),
      image_(allocate ? allocate(ImageSize) : new std::uint8_t[ImageSize], releaseArray),
      worker_(requests_, std::move(startThread)) {}

WindowRun::~WindowRun() {
    Shutdown();
}

StartResult WindowRun::Start(const std::string& file, const std::string& port, ImageFileRead read,
                             std::function<void()> ended, bool onlyTheFile) {
    if (Running()) return StartResult::Refused;  // Start is offered only between runs
    const ImageFileResult image = ReadImageFile(file, image_.get(), read);
    switch (image.status) {
        case ImageFileStatus::Refused:
            // No box for a file that is not an image; the line says why, and replaces what the
            // last run left there.
            requests_.StatusLine(NotWrittenText(shownName(file), image.reason));
            return StartResult::Refused;
        case ImageFileStatus::Failed:
            requests_.StatusLine(NotWrittenText(shownName(file), image.reason));
            requests_.MessageBox(ResultText(RunResult::ReadError), file + ": " + image.reason);
            return StartResult::Failed;
        case ImageFileStatus::Read:
            break;
    }
    lastName_ = shownName(file);
    lastBytes_ = image.size;
    // Past the file the ramp, so that no byte of an earlier file reaches the card; with only the
    // file the rest of the card is left erased.
    FlashImage flash = Image();
    flash.rampPast = !onlyTheFile;
    RunFile shown;
    shown.name = lastName_;
    shown.bytes = image.size;
    shown.sha256 = Sha256Hex(flash.bytes.data(), flash.bytes.size());
    shown.plan = EstimateLineTime(flash);
    shown.onlyTheFile = onlyTheFile;
    // A file of at most half the card is written much sooner alone: the quicker choice is offered.
    if (!onlyTheFile && image.size <= ImageSize / 2) {
        shown.onlyTheFileSeconds = EstimateLineTime(FlashImage{flash.bytes}).seconds;
    }
    Record record{port, file, shown.sha256, image.size, onlyTheFile, {}, 0, 0};
    observer_.Prepare(shown, [this, record](const RunOutcome& outcome, std::int64_t written,
                                            double seconds) mutable {
        if (!keep_) return;
        record.outcome = outcome;
        record.bytesWritten = written;
        record.seconds = seconds;
        keep_(record);
    });
    transfer_ = std::make_unique<FlashTransfer>(port, flash, observer_);
    if (!transfer_->Begin()) return StartResult::Failed;  // the observer showed why
    const auto ticking = [this](bool on) {
        requests_.SetTicking(on);
        ticker_(on);
    };
    ticking(true);
    FlashTransfer& run = *transfer_;
    const bool started = worker_.Start([&run] { run.Exchange(); },
                                       [ticking, ended] {
                                           ticking(false);
                                           ended();
                                       });
    if (!started) {
        ticking(false);
        transfer_->RequestStop();
        transfer_->Exchange();  // closes the port, as Interrupted: shows nothing
        requests_.MessageBox(ResultText(RunResult::StartFailed), {});
        return StartResult::Failed;
    }
    return StartResult::Started;
}

std::string WindowRun::ChoiceText() const {
    if (lastBytes_ < 0 || Running()) return {};
    const LineEstimate file = EstimateLineTime(FlashImage{Image().bytes});
    const LineEstimate card = EstimateLineTime(Image());
    return lastName_ + " (" + SizeText(lastBytes_) + "): " + ClockText(file.seconds) +
           " on the line with only the file, " + ClockText(card.seconds) + " for the whole card";
}

void WindowRun::Shutdown() {
    FlashTransfer* run = transfer_.get();
    worker_.Shutdown([run] {
        if (run) run->RequestStop();
    });
}
