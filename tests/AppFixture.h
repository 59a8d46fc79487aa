// Window tests: seams that stand in for the user at the file dialog and the message boxes.
#pragma once

#include <QString>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppSeams.h"
#include "link/Frames.h"

struct SeenBox {
    std::string text, detail;
};

// Stands in for the user through the seams it gives (Seams): files are "chosen" from a queue, and
// boxes are recorded and closed at once. It outlives the windows that it is given to.
class FakeUser {
public:
    // The real seams but for the dialog, the boxes and the error display, which are this user's.
    AppSeams Seams() {
        AppSeams seams = SystemSeams();
        seams.chooseFile = [this](QWidget*) -> std::optional<QString> {
            ++dialogs_;
            if (files_.empty()) return std::nullopt;
            const QString next = files_.front();
            files_.pop_front();
            if (next.isNull()) return std::nullopt;
            return next;
        };
        seams.showMessage = [this](QWidget*, const QString& text, const QString& detail) {
            std::lock_guard<std::mutex> lock(mutex_);
            boxes_.push_back({text.toStdString(), detail.toStdString()});
        };
        seams.showError = [this](const QString& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(text.toStdString());
        };
        return seams;
    }

    // The user picks this file at the next dialog; no file: the user cancels.
    void WillChoose(const std::optional<QString>& file) {
        files_.push_back(file.value_or(QString()));
    }
    std::vector<std::string> BoxTexts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> texts;
        for (const SeenBox& b : boxes_) texts.push_back(b.text);
        return texts;
    }
    std::vector<SeenBox> Boxes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return boxes_;
    }
    int Dialogs() const { return dialogs_; }  // file dialogs opened
    std::vector<std::string> Errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::deque<QString> files_;  // a null text stands for a cancel
    int dialogs_ = 0;
    mutable std::mutex mutex_;
    std::vector<SeenBox> boxes_;
    std::vector<std::string> errors_;
};
