#include "winapp/Main.h"

#include <commctrl.h>

#include <algorithm>
#include <new>

#include "image/ImageFile.h"
#include "link/Port.h"
#include "link/WideText.h"
#include "winapp/AppSeams.h"
#include "winapp/Application.h"
#include "winapp/Form1Layout.h"
#include "windows/WindowLog.h"

#undef MessageBox  // <windows.h>'s macro would rename WindowRequests::MessageBox here

TForm1* Form1 = nullptr;

namespace {

constexpr const char* WindowClass = "TForm1";
constexpr const char* OnlyTheFileValue = "OnlyTheFile";  // a DWORD under the settings key

bool readSetting(const std::string& settingsKey, const char* name, bool fallback) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueA(HKEY_CURRENT_USER, settingsKey.c_str(), name, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS) {
        return fallback;
    }
    return value != 0;
}

// A setting that cannot be kept costs the user a click next time, not this run: not said.
void writeSetting(const std::string& settingsKey, const char* name, bool on) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, settingsKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    const DWORD value = on ? 1 : 0;
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void registerWindowClass(HINSTANCE instance) {
    WNDCLASSEXA existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExA(instance, WindowClass, &existing)) return;
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefDlgProcA;
    windowClass.cbWndExtra = DLGWINDOWEXTRA;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = WindowClass;
    if (!RegisterClassExA(&windowClass)) {
        throw ToolkitError("The window class could not be registered (system error " +
                           std::to_string(GetLastError()) + ").");
    }
}

void place(HWND control, int left, int top, int width, int height) {
    SetWindowPos(control, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

std::string WindowText(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

TForm1::TForm1(HINSTANCE instance, AppSeams seams)
    : seams_(std::move(seams)), windowThread_(GetCurrentThreadId()) {
    Form1 = this;  // the window's own set-up already reaches it through Form1

    registerWindowClass(instance);
    Handle = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_FORM1), nullptr, DialogProc,
                                reinterpret_cast<LPARAM>(this));
    if (!Handle) {
        throw ToolkitError("The main window could not be created (system error " +
                           std::to_string(GetLastError()) + ").");
    }
    try {
        Button1 = GetDlgItem(Handle, IDC_BUTTON1);
        ComboBox1 = GetDlgItem(Handle, IDC_COMBOBOX1);
        ProgressBar1 = GetDlgItem(Handle, IDC_PROGRESSBAR1);
        Label1 = GetDlgItem(Handle, IDC_LABEL1);
        StatusLine = GetDlgItem(Handle, IDC_STATUSLINE);
        OnlyTheFile = GetDlgItem(Handle, IDC_ONLYTHEFILE);
        CheckDlgButton(
            Handle, IDC_ONLYTHEFILE,
            readSetting(seams_.settingsKey, OnlyTheFileValue, false) ? BST_CHECKED : BST_UNCHECKED);
        // Label1's own font: the form's face, 13 pixels high (10 points at 96 DPI), bold.
        labelFont_ = CreateFontA(-13, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, "MS Shell Dlg");
        SendMessageA(Label1, WM_SETFONT, reinterpret_cast<WPARAM>(labelFont_), FALSE);
        SendMessageA(ProgressBar1, PBM_SETRANGE32, 0, 100);
        SendMessageA(ProgressBar1, PBM_SETPOS, 0, 0);
        SendMessageA(ProgressBar1, PBM_SETSTEP, 1000, 0);
        FillPortList();
        PlaceControls();

        run_ = std::make_unique<WindowRun>(
            WindowSide{[this] { PostMessageA(Handle, FlushRequestsMessage, 0, 0); },
                       [this] { return GetCurrentThreadId() == windowThread_; },
                       [this](const DisplayChange& change) { ShowDisplayChange(change); },
                       [this](const std::string& text, const std::string& detail) {
                           seams_.showMessage(Handle, text, detail);
                       }},
            [this](bool on) {
                if (on) {
                    SetTimer(Handle, DisplayTimerId, DisplayIntervalMs, nullptr);
                } else {
                    KillTimer(Handle, DisplayTimerId);
                }
            },
            seams_.allocate, seams_.startThread);
        SetWindowTextA(Handle, AppTitle);
    } catch (...) {
        DestroyWindow(Handle);
        Handle = nullptr;
        if (labelFont_) DeleteObject(labelFont_);
        throw;
    }
}

TForm1::~TForm1() {
    if (run_) run_->Shutdown();  // no worker reaches the window past this
    if (Handle) DestroyWindow(Handle);
    if (labelFont_) DeleteObject(labelFont_);
    run_.reset();
    Form1 = nullptr;
}

void TForm1::PlaceControls() {
    // The stored form in pixels: the outer frame at its place, around the fixed client area.
    RECT frame{0, 0, FORM1_CLIENT_WIDTH, FORM1_CLIENT_HEIGHT};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrA(Handle, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrA(Handle, GWL_EXSTYLE)));
    SetWindowPos(Handle, nullptr, FORM1_LEFT, FORM1_TOP, frame.right - frame.left,
                 frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
    place(Button1, BUTTON1_LEFT, BUTTON1_TOP, BUTTON1_WIDTH, BUTTON1_HEIGHT);
    place(ProgressBar1, PROGRESSBAR1_LEFT, PROGRESSBAR1_TOP, PROGRESSBAR1_WIDTH,
          PROGRESSBAR1_HEIGHT);
    place(Label1, LABEL1_LEFT, LABEL1_TOP, LABEL1_WIDTH, LABEL1_HEIGHT);
    place(StatusLine, STATUSLINE_LEFT, STATUSLINE_TOP, STATUSLINE_WIDTH, STATUSLINE_HEIGHT);
    place(OnlyTheFile, ONLYTHEFILE_LEFT, ONLYTHEFILE_TOP, ONLYTHEFILE_WIDTH, ONLYTHEFILE_HEIGHT);

    // The height a combo box is given is that of its dropped list; the closed box is as high as
    // its field, which is set so that the whole closed box has the stored height.
    const auto item = static_cast<int>(SendMessageA(ComboBox1, CB_GETITEMHEIGHT, 0, 0));
    SendMessageA(ComboBox1, CB_SETMINVISIBLE, COMBOBOX1_VISIBLE_ITEMS, 0);
    place(ComboBox1, COMBOBOX1_LEFT, COMBOBOX1_TOP, COMBOBOX1_WIDTH,
          COMBOBOX1_HEIGHT + COMBOBOX1_VISIBLE_ITEMS * item + 2);
    // The closed height that a field height gives differs between systems (Wine counts the
    // field's border in): set the present one again, see what it gives, and set the stored one.
    const auto field = static_cast<int>(SendMessageA(ComboBox1, CB_GETITEMHEIGHT, -1, 0));
    SendMessageA(ComboBox1, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), field);
    RECT closed{};
    GetWindowRect(ComboBox1, &closed);
    const int edges = (closed.bottom - closed.top) - field;
    SendMessageA(ComboBox1, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), COMBOBOX1_HEIGHT - edges);
}

void TForm1::Show() {
    ShowWindow(Handle, SW_SHOWNORMAL);
    UpdateWindow(Handle);
}

void TForm1::Close() {
    if (run_) run_->Shutdown();  // the port closed and the worker ended (or the process ended)
    DestroyWindow(Handle);
}

void TForm1::ShowDisplayChange(const DisplayChange& change) {
    if (change.range) {
        SendMessageA(ProgressBar1, PBM_SETRANGE32, static_cast<WPARAM>(change.range->first),
                     static_cast<LPARAM>(change.range->second));
    }
    if (change.position) {
        SendMessageA(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(*change.position), 0);
    }
    // The writing caption is asked for again on every write reply: set only what changes.
    if (change.caption && *change.caption != WindowText(Handle)) {
        SetWindowTextA(Handle, change.caption->c_str());
    }
    // Wide: the file's name may be in any script, and the line's separators are not ASCII.
    if (change.status) SetWindowTextW(StatusLine, WideFromUtf8(*change.status).c_str());
}

bool TForm1::KeepLog(const std::string& path, std::string* error) {
    return KeepWindowLog(*run_, path, error);
}

void TForm1::Button1Click(HWND /*Sender*/) {
    if (run_->Running()) return;  // Button1 is disabled during a run
    const std::string port = PickedPort();
    if (port.empty()) {  // said before the dialog: no file is worth choosing without a port
        seams_.showMessage(Handle, ResultText(RunResult::PortError), "No port is selected.");
        return;
    }
    const std::optional<std::string> path = seams_.chooseFile(Handle);
    if (!path) return;
    const StartResult started = run_->Start(
        *path, port, seams_.readFile, [this] { EnableWindow(Button1, TRUE); },
        IsDlgButtonChecked(Handle, IDC_ONLYTHEFILE) == BST_CHECKED);
    if (started != StartResult::Started) return;
    if (GetFocus() == Button1) SendMessageA(Handle, WM_NEXTDLGCTL, 0, FALSE);
    EnableWindow(Button1, FALSE);
}

void TForm1::OnlyTheFileClick(HWND /*Sender*/) {
    writeSetting(seams_.settingsKey, OnlyTheFileValue,
                 IsDlgButtonChecked(Handle, IDC_ONLYTHEFILE) == BST_CHECKED);
    const std::string effect = run_->ChoiceText();  // for the file chosen last
    if (!effect.empty()) SetWindowTextW(StatusLine, WideFromUtf8(effect).c_str());
}

bool TForm1::HandleMessage(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(w)) {
                case IDC_BUTTON1:
                    if (HIWORD(w) == BN_CLICKED) Button1Click(Button1);
                    return true;
                case IDC_ONLYTHEFILE:
                    if (HIWORD(w) == BN_CLICKED) OnlyTheFileClick(OnlyTheFile);
                    return true;
                case IDC_COMBOBOX1:
                    PortListNotify(HIWORD(w));
                    return true;
                case IDOK:      // Return outside Button1: typed text is not a pick
                case IDCANCEL:  // Escape: the main window stays
                    return true;
                default:
                    return false;
            }
        case WM_DRAWITEM: {
            const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(l);
            if (item.CtlID != IDC_COMBOBOX1) return false;
            DrawPortItem(item);
            return true;
        }
        case FlushRequestsMessage:
            run_->Requests().Flush();
            return true;
        case WM_TIMER:
            if (w != DisplayTimerId) return false;
            run_->Requests().Flush();
            return true;
        case WM_CLOSE:
            Close();
            return true;
        case WM_DESTROY:
            PostQuitMessage(0);
            return true;
        default:
            return false;
    }
}

INT_PTR CALLBACK TForm1::DialogProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(window, DWLP_USER, l);
        return TRUE;  // the focus goes to the first control in tab order, Button1
    }
    // Asked while the controls are made, before the window is anybody's.
    if (message == WM_MEASUREITEM) {
        auto& item = *reinterpret_cast<MEASUREITEMSTRUCT*>(l);
        if (item.CtlID != IDC_COMBOBOX1) return FALSE;
        MeasurePortItem(window, item);
        return TRUE;
    }
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrA(window, DWLP_USER));
    if (!form || !form->Handle) return FALSE;
    // Nothing may unwind through the system's frames: what escapes a handler is shown, and the
    // message loop goes on.
    try {
        return form->HandleMessage(message, w, l) ? TRUE : FALSE;
    } catch (...) {
        ShowCurrentException(form->seams_.showError);
        return TRUE;
    }
}
