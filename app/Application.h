// The application object and the entry function of the program.
#pragma once

#include <QApplication>
#include <functional>
#include <stdexcept>

#include "app/AppSeams.h"

// A failure raised by the window system's side of the program; its message is shown as it is.
class ToolkitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Shows what escapes an event handler with `showError`, the application's error display; the loop
// goes on.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv, std::function<void(const QString&)> showError);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    std::function<void(const QString&)> showError_;
};

// Creates the application object and the main window, runs the event loop until the window is
// closed, and returns 0. Of the command line only --log FILE is read (beyond what the window
// system takes); the rest is left alone. The application and its window meet the user and the
// system through `seams`.
int RunApplication(int argc, char** argv, const AppSeams& seams);
