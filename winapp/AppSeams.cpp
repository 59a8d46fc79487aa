#include "winapp/AppSeams.h"

#include "link/WideText.h"
#include "winapp/Application.h"
#include "winapp/Main.h"

std::string MessageText(const std::string& text, const std::string& detail) {
    // Text A with detail B gives A, an empty line, then B.
    return detail.empty() ? text : text + "\r\n\r\n" + detail;
}

AppSeams SystemSeams() {
    return {
        [](HWND owner) -> std::optional<std::string> {
            TOpenDialog once;
            TOpenDialog& dialog = Form1 ? Form1->OpenDialog1 : once;
            if (!dialog.Execute(owner)) return std::nullopt;
            return dialog.FileName;
        },
        [](HWND owner, const std::string& text, const std::string& detail) {
            // Wide: the success box names the file, in any script.
            MessageBoxW(owner, WideFromUtf8(MessageText(text, detail)).c_str(),
                        WideFromUtf8(AppTitle).c_str(), MB_OK);
        },
        [](const std::string& text) {
            MessageBoxA(Form1 ? Form1->Handle : nullptr, text.c_str(), ApplicationTitle().c_str(),
                        MB_OK | MB_ICONERROR);
        },
        [](std::size_t size) { return new std::uint8_t[size]; },
        SystemImageFileRead,
        TransferWorker::StartStdThread,
        ListSerialPorts,
        "Software\\Korvex\\Card Writer",
    };
}
