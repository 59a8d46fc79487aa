// A window's status line under the progress bar: the file, the phase, the percent of the whole
// run, the write rate, the time so far and the time left, and at the end the result. Pure: the
// times come in as arguments, so the figures follow any clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/Estimate.h"
#include "transfer/RunOutcome.h"
#include "transfer/TransferObserver.h"

// "0:07", "52:10", "1:02:03": whole seconds, rounded.
std::string ClockText(double seconds);
// "20.0 KiB", "32.0 MiB", "900 bytes".
std::string SizeText(std::int64_t bytes);
// The line for a file that no run takes, with why: "big.bin: is larger than the card's
// 33,554,432 bytes · not written", "secret.bin: Permission denied · not written".
std::string NotWrittenText(const std::string& fileName, const std::string& reason);

class RunStatus {
public:
    // A run of the file `fileName` of `fileBytes` bytes, whose frames `plan` counts, started at
    // `startNs`. With `onlyTheFileSeconds` the line at the greeting and at the end also says how
    // long the run would take with only the file's chunks.
    RunStatus(std::string fileName, std::int64_t fileBytes, const LineEstimate& plan,
              std::int64_t startNs, std::optional<double> onlyTheFileSeconds = std::nullopt);

    void PhaseEntered(TransferPhase phase, std::int64_t nowNs);
    void Position(std::int32_t position);  // as the run tells it (erasing: blocks done)
    void ChunkAcknowledged(std::int32_t size);
    void Ended(const RunOutcome& outcome, std::int64_t nowNs);

    // The line at `nowNs`: "image.bin (20.0 KiB) · writing · 42% · 11.3 kB/s · 0:31 so far ·
    // 0:44 left"; at the end "image.bin (20.0 KiB) · Successfully. · 1:15". At the greeting
    // "image.bin (20.0 KiB) · greeting the card · expected 52:45 on the line, 0:02 with only the
    // file", and the end alike, when the time with only the file is known.
    std::string Text(std::int64_t nowNs) const;
    // The share of the whole run's line time done, 0 to 1; it never goes back.
    double Done() const;
    std::int64_t BytesWritten() const { return bytesWritten_; }
    // From the start to the end (once ended).
    double Seconds() const { return static_cast<double>(endNs_ - startNs_) / 1e9; }

private:
    double LineSecondsDone() const;

    std::string OnlyTheFileText() const;

    std::string file_;
    LineEstimate plan_;
    std::optional<double> onlyTheFileSeconds_;
    std::int64_t startNs_, writeStartNs_ = 0, endNs_ = 0;
    TransferPhase phase_ = TransferPhase::Greeting;
    std::int32_t blocksDone_ = 0;
    std::int64_t chunksDone_ = 0, bytesWritten_ = 0;
    bool ended_ = false;
    RunOutcome outcome_;
};
