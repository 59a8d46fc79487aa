// The entry of the windowed program: the window is made, the message loop runs until it is
// closed, and whatever escapes is shown in the application's error display.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "winapp/AppSeams.h"

// A failure of the window system's side of the program; its message is shown as it is.
class ToolkitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The application's title for its error display: the program's file name without ".exe".
std::string ApplicationTitle();

// Shows the exception being handled with `showError`, the error display (empty text for one that
// is not a std::exception). Call only inside a catch block.
void ShowCurrentException(const std::function<void(const std::string&)>& showError);

// FILE of "--log FILE" or "--log=FILE" among the program's arguments (UTF-8, the program's name
// first); the last one given counts. No value without one.
std::optional<std::string> LogFileArgument(const std::vector<std::string>& arguments);

// Makes the main window, runs the message loop until it is closed, and returns 0. A window that
// cannot be made is reported in the error display and the loop never runs. Of the arguments only
// --log FILE is read: a record of each run is appended to FILE, and a box says so when it cannot
// be opened; the rest are left alone. The window meets the user and the system through `seams`.
int RunApplication(HINSTANCE instance, const std::vector<std::string>& arguments,
                   const AppSeams& seams);
