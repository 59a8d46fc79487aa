#include "Main.h"

#include <commctrl.h>

#include <algorithm>
#include <new>

#include "AppSeams.h"
#include "Application.h"
#include "Form1Layout.h"
#include "ImageFile.h"
#include "StartRun.h"
#include "Port.h"

#undef MessageBox  // <windows.h>'s macro would rename WindowRequests::MessageBox here

TForm1* Form1 = nullptr;

namespace {

constexpr const char* WindowClass = "TForm1";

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

std::string windowText(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Deselects the item of a combo box while its edit field keeps `text` and its caret.
void deselectKeepingText(HWND combo, const std::string& text) {
    const LRESULT selection = SendMessageA(combo, CB_GETEDITSEL, 0, 0);
    SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SetWindowTextA(combo, text.c_str());
    SendMessageA(
        combo, CB_SETEDITSEL, 0,
        MAKELPARAM(LOWORD(static_cast<DWORD>(selection)), HIWORD(static_cast<DWORD>(selection))));
}

}  // namespace

std::vector<std::string> PortsAboveTheFixedItems(std::vector<SerialPortEntry> ports) {
    std::erase_if(ports, [](const SerialPortEntry& port) {
        return ListedComNumber(port.path) <= FixedPortItems;
    });
    SortNaturally(ports);
    std::vector<std::string> names;
    for (const SerialPortEntry& port : ports) {
        if (names.empty() || names.back() != port.path) names.push_back(port.path);
    }
    return names;
}

TForm1::TForm1(HINSTANCE instance)
    : requests_(WindowSide{[this] { PostMessageA(Handle, FlushRequestsMessage, 0, 0); },
                           [this] { return GetCurrentThreadId() == windowThread_; },
                           [this](const DisplayChange& change) { ShowDisplayChange(change); },
                           [this](const std::string& text, const std::string& detail) {
                               Seams().showMessage(Handle, text, detail);
                           }}),
      worker_(requests_, Seams().startThread),
      windowThread_(GetCurrentThreadId()) {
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
        // Label1's own font: the form's face, 13 pixels high (10 points at 96 DPI), bold.
        label1Font_ = CreateFontA(-13, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                  OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                  DEFAULT_PITCH | FF_DONTCARE, "MS Shell Dlg");
        SendMessageA(Label1, WM_SETFONT, reinterpret_cast<WPARAM>(label1Font_), FALSE);
        SendMessageA(ProgressBar1, PBM_SETRANGE32, 0, 100);
        SendMessageA(ProgressBar1, PBM_SETPOS, 0, 0);
        SendMessageA(ProgressBar1, PBM_SETSTEP, 1000, 0);
        FillComboBox1();
        PlaceControls();

        buffers_ = std::make_unique<EngineBuffers>(Seams().allocate);

        SetWindowTextA(Handle, AppTitle);
        InstallWindowRequests(&requests_);
    } catch (...) {
        DestroyWindow(Handle);
        Handle = nullptr;
        if (label1Font_) DeleteObject(label1Font_);
        throw;
    }
}

TForm1::~TForm1() {
    worker_.Shutdown();  // no worker uses the buffers or the window past this
    InstallWindowRequests(nullptr);
    if (Handle) DestroyWindow(Handle);
    if (label1Font_) DeleteObject(label1Font_);
    buffers_.reset();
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

void TForm1::FillComboBox1() {
    for (int n = 1; n <= FixedPortItems; ++n) {
        SendMessageA(ComboBox1, CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>(("COM" + std::to_string(n)).c_str()));
    }
    RefreshPorts();
    SendMessageA(ComboBox1, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SetWindowTextA(ComboBox1, PromptText);
}

void TForm1::RefreshPorts() {
    const std::string picked = PickedPort();
    const std::string shown = windowText(ComboBox1);
    while (SendMessageA(ComboBox1, CB_GETCOUNT, 0, 0) > FixedPortItems) {
        SendMessageA(ComboBox1, CB_DELETESTRING, FixedPortItems, 0);
    }
    for (const std::string& name : PortsAboveTheFixedItems(listPorts())) {
        SendMessageA(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    if (picked.empty()) {
        SendMessageA(ComboBox1, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
        SetWindowTextA(ComboBox1, shown.c_str());
        return;
    }
    const LRESULT again = SendMessageA(ComboBox1, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(picked.c_str()));
    SendMessageA(ComboBox1, CB_SETCURSEL, static_cast<WPARAM>(again), 0);
    if (again == CB_ERR) SetWindowTextA(ComboBox1, PromptText);
}

std::string TForm1::PickedPort() const {
    const LRESULT index = SendMessageA(ComboBox1, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) return {};
    const LRESULT length = SendMessageA(ComboBox1, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    SendMessageA(ComboBox1, CB_GETLBTEXT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void TForm1::Show() {
    ShowWindow(Handle, SW_SHOWNORMAL);
    UpdateWindow(Handle);
}

void TForm1::Close() {
    worker_.Shutdown();  // the port closed and the worker ended (or the process ended)
    InstallWindowRequests(nullptr);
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
    if (change.caption && *change.caption != windowText(Handle)) {
        SetWindowTextA(Handle, change.caption->c_str());
    }
}

void TForm1::Button1Click(HWND /*Sender*/) {
    if (TransferRunning || worker_.Running()) return;  // Button1 is disabled during a run
    const std::optional<std::string> path = Seams().chooseFile(Handle);
    if (!path) return;
    if (StartRun(*path, PickedPort(), Seams().readFile, [this] { return StartTransferThread(); }) !=
        StartResult::Started) {
        return;
    }
    if (GetFocus() == Button1) SendMessageA(Handle, WM_NEXTDLGCTL, 0, FALSE);
    EnableWindow(Button1, FALSE);
}

bool TForm1::StartTransferThread() {
    requests_.SetTicking(true);
    SetTimer(Handle, DisplayTimerId, DisplayIntervalMs, nullptr);
    const bool started = worker_.Start([this] { TransferEnded(); });
    if (!started) {
        KillTimer(Handle, DisplayTimerId);
        requests_.SetTicking(false);
    }
    return started;
}

void TForm1::TransferEnded() {
    KillTimer(Handle, DisplayTimerId);
    requests_.SetTicking(false);
    EnableWindow(Button1, TRUE);
}

void TForm1::ComboBox1Notify(WORD code) {
    switch (code) {
        case CBN_SELCHANGE:  // a pick
            typed_ = false;
            break;
        case CBN_EDITCHANGE:
            // Typing deselects the item: only a picked item is ever a port name.
            typed_ = true;
            typedText_ = windowText(ComboBox1);
            if (SendMessageA(ComboBox1, CB_GETCURSEL, 0, 0) != CB_ERR) {
                deselectKeepingText(ComboBox1, typedText_);
            }
            break;
        case CBN_DROPDOWN:
            RefreshPorts();
            break;
        case CBN_SELENDCANCEL:
        case CBN_CLOSEUP:
            // The list closed without a pick: an item it marked while the user typed is no pick.
            if (typed_ && SendMessageA(ComboBox1, CB_GETCURSEL, 0, 0) != CB_ERR) {
                deselectKeepingText(ComboBox1, typedText_);
            }
            break;
        default:
            break;
    }
}

bool TForm1::HandleMessage(UINT message, WPARAM w, LPARAM /*l*/) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(w)) {
                case IDC_BUTTON1:
                    if (HIWORD(w) == BN_CLICKED) Button1Click(Button1);
                    return true;
                case IDC_COMBOBOX1:
                    ComboBox1Notify(HIWORD(w));
                    return true;
                case IDOK:      // Return outside Button1: typed text is not a pick
                case IDCANCEL:  // Escape: the main window stays
                    return true;
                default:
                    return false;
            }
        case FlushRequestsMessage:
            requests_.Flush();
            return true;
        case WM_TIMER:
            if (w != DisplayTimerId) return false;
            requests_.Flush();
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
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrA(window, DWLP_USER));
    if (!form || !form->Handle) return FALSE;
    // Nothing may unwind through the system's frames: what escapes a handler is shown, and the
    // message loop goes on.
    try {
        return form->HandleMessage(message, w, l) ? TRUE : FALSE;
    } catch (...) {
        ShowCurrentException();
        return TRUE;
    }
}
