#include "winapp/Application.h"

#include <commctrl.h>

#include <exception>
#include <memory>
#include <new>

#include "winapp/AppSeams.h"
#include "winapp/Main.h"

std::string ApplicationTitle() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name(path, n);
    // Without a separator npos + 1 wraps to 0 and keeps the whole name; "C:\a\b.v2.exe" ends as
    // "b.v2".
    name = name.substr(name.find_last_of("\\/:") + 1);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

void ShowCurrentException(const std::function<void(const std::string&)>& showError) {
    try {
        throw;
    } catch (const std::exception& error) {
        showError(error.what());
    } catch (...) {
        showError({});
    }
}

std::optional<std::string> LogFileArgument(const std::vector<std::string>& arguments) {
    std::optional<std::string> file;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--log" && i + 1 < arguments.size()) {
            file = arguments[++i];
        } else if (a.rfind("--log=", 0) == 0) {
            file = a.substr(6);
        }
    }
    return file;
}

int RunApplication(HINSTANCE instance, const std::vector<std::string>& arguments,
                   const AppSeams& seams) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&controls);
    try {
        std::unique_ptr<TForm1> window;
        try {
            window = std::make_unique<TForm1>(instance, seams);  // its first act stores it in Form1
        } catch (...) {
            Form1 = nullptr;
            throw;
        }
        window->Show();
        if (const std::optional<std::string> log = LogFileArgument(arguments)) {
            std::string why;
            if (!window->KeepLog(*log, &why)) {
                seams.showMessage(window->Handle,
                                  "The log cannot be opened; the runs are not recorded.",
                                  *log + ": " + why);
            }
        }
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            if (Form1 && IsDialogMessageA(Form1->Handle, &message)) continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    } catch (const ToolkitError& error) {
        seams.showError(error.what());
    } catch (...) {
        // Anything else, above all no memory for the image, is shown with no text.
        seams.showError({});
    }
    return 0;
}
