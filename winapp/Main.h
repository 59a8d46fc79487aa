// The unit Main on Windows: the main window TForm1, a native window made from the dialog resource
// IDD_FORM1, which starts a run of the card with Button1.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ports/SerialPorts.h"
#include "winapp/AppSeams.h"
#include "winapp/OpenDialog.h"
#include "windows/WindowRun.h"

class TForm1 {
public:
    // Builds the window from its stored form (hidden until Show), allocates and fills the
    // image, and sets the caption. Throws ToolkitError when the window cannot be made and
    // std::bad_alloc when a buffer cannot be had. The window meets the user and the system through
    // `seams`.
    TForm1(HINSTANCE instance, AppSeams seams);
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    HWND Handle = nullptr;
    HWND Button1 = nullptr;
    HWND ComboBox1 = nullptr;
    HWND ProgressBar1 = nullptr;
    TOpenDialog OpenDialog1;
    HWND Label1 = nullptr;
    HWND StatusLine = nullptr;   // where the run stands and how long it will take
    HWND OnlyTheFile = nullptr;  // write the file's chunks alone; remembered between runs

    void Button1Click(HWND Sender);
    void OnlyTheFileClick(HWND Sender);

    void Show();
    // The window is closed: a running transfer is stopped, then the window goes away and the
    // message loop ends.
    void Close();

    // Reads the machine's ports above COM20 again. A picked port that is still there stays
    // picked; one that has gone leaves nothing picked.
    void RefreshPorts();
    // The text of the picked item of ComboBox1; empty when none is picked. The edit field's
    // text is never a port name.
    std::string PickedPort() const;
    // What the system knows of the port of ComboBox1's item `index` (PortDetails); empty for the
    // fixed items, ports it knows nothing of and indexes past the end.
    std::string PortDetailsAt(int index) const;

    // The window's runs (for tests).
    WindowRun& Run() { return *run_; }
    // --log FILE: a record of each run appended to `path`; false, with the reason, when the file
    // cannot be opened.
    bool KeepLog(const std::string& path, std::string* error);

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM w, LPARAM l);
    bool HandleMessage(UINT message, WPARAM w, LPARAM l);
    void PortListNotify(WORD code);
    static void MeasurePortItem(HWND dialog, MEASUREITEMSTRUCT& item);
    void DrawPortItem(const DRAWITEMSTRUCT& item) const;
    void FitPortListWidth();
    void PlaceControls();
    void FillPortList();
    void ShowDisplayChange(const DisplayChange& change);

    AppSeams seams_;
    HFONT labelFont_ = nullptr;
    bool typed_ = false;     // the edit field holds typed text, not the picked item's
    std::string typedText_;  // that text, shown again when the list closes without a pick
    std::vector<std::string> portDetails_;  // PortDetails of each item of ComboBox1, in its order
    DWORD windowThread_ = 0;
    std::unique_ptr<WindowRun> run_;
};

extern TForm1* Form1;

// The text of a window or control.
std::string WindowText(HWND window);

inline constexpr const char* PromptText = "Select COM Port";

// The window's messages of its own.
inline constexpr UINT FlushRequestsMessage = WM_APP + 1;
inline constexpr UINT_PTR DisplayTimerId = 1;
