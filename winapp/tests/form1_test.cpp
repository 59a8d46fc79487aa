// The native window under Wine: the form as stored (geometry, styles, fonts, tab order, the port
// list, the open dialog's settings), the remembered "only the file" choice, --log, and Start with
// its failures, whole runs against the simulated card behind COM1, and closing the window in the
// middle of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/Frames.h"
#include "link/WideText.h"
#include "tests/win/CardHostClient.h"
#include "winapp/AppSeams.h"
#include "winapp/Application.h"
#include "winapp/Form1Layout.h"
#include "winapp/Main.h"

// After the program's headers, which bring <windows.h>; without its MessageBox macro.
#include <commctrl.h>
#undef MessageBox

namespace {

using Clock = std::chrono::steady_clock;

struct Box {
    std::string text, detail;
};

// Runs the window's messages until `done` holds or `seconds` have passed.
bool PumpUntil(const std::function<bool()>& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() >= until) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (Form1 && IsDialogMessageA(Form1->Handle, &message)) continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return true;
}

std::string ClassOf(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string TextOf(HWND window) {
    char text[256] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

RECT ClientRectOf(HWND control) {  // within the form's client area
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// A control's text in UTF-8, read as wide text: the status line's separators are not ASCII.
std::string WideTextOf(HWND window) {
    std::wstring text(1024, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return Utf8FromWide(text.c_str());
}

LOGFONTA FontOf(HWND window) {
    LOGFONTA font{};
    GetObjectA(reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0)), sizeof font, &font);
    return font;
}

std::vector<std::string> ComboItems(HWND combo) {
    std::vector<std::string> items;
    const auto count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        char text[64] = {};
        SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        items.push_back(text);
    }
    return items;
}

// Nothing holds COM1 any more: it opens again, for this caller alone.
bool PortFree() {
    SerialLink link;
    return link.OpenPort("COM1", GreetingBaud).empty();
}

std::vector<SerialPortEntry> NoPorts() {
    return {};
}

// A port that the list offers and that leads nowhere under Wine.
std::vector<SerialPortEntry> NowherePort() {
    return {{"COM200", "", {}, {}}};
}

// The tests' own settings key: the user's is never read or written, and nothing is carried from
// one test to the next.
constexpr const char* TestSettingsKey = "Software\\Korvex\\Card Writer Tests";

void DeleteTestSettings() {
    RegDeleteTreeA(HKEY_CURRENT_USER, TestSettingsKey);
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string TempFileName() {
    char temp[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    GetTempFileNameA(temp, "kcw", 0, path);
    return path;
}

// The window with seams that record what it shows; each test sets the ones it needs before it
// makes the window.
class Form1Test : public ::testing::Test {
protected:
    void SetUp() override {
        seams.settingsKey = TestSettingsKey;
        DeleteTestSettings();
        seams.showMessage = [this](HWND, const std::string& text, const std::string& detail) {
            boxes.push_back({text, detail});
        };
        seams.showError = [this](const std::string& text) { errors.push_back(text); };
        seams.chooseFile = [this](HWND) {
            ++dialogs;
            return chosen;
        };
        seams.listPorts = [this] { return ports(); };
    }
    void TearDown() override {
        form.reset();
        DeleteTestSettings();
    }
    void Make() {
        form = std::make_unique<TForm1>(GetModuleHandleA(nullptr), seams);
        form->Show();
    }
    void Pick(int index) {
        SendMessageA(form->ComboBox1, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageA(form->Handle, WM_COMMAND, MAKEWPARAM(IDC_COMBOBOX1, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(form->ComboBox1));
    }
    void Click() { SendMessageA(form->Button1, BM_CLICK, 0, 0); }
    bool OnlyTheFileChecked() const {
        return SendMessageA(form->OnlyTheFile, BM_GETCHECK, 0, 0) == BST_CHECKED;
    }

    AppSeams seams = SystemSeams();
    // The machine's ports, as the window lists them.
    std::function<std::vector<SerialPortEntry>()> ports = NoPorts;
    std::unique_ptr<TForm1> form;
    std::optional<std::string> chosen;
    int dialogs = 0;  // runs of the file dialog
    std::vector<Box> boxes;
    std::vector<std::string> errors;
};

TEST_F(Form1Test, WindowAsStored) {
    Make();
    EXPECT_EQ(Form1, form.get());
    EXPECT_EQ(ClassOf(form->Handle), "TForm1");
    EXPECT_EQ(TextOf(form->Handle), "Korvex Card Writer");
    RECT frame{}, client{};
    GetWindowRect(form->Handle, &frame);
    GetClientRect(form->Handle, &client);
    EXPECT_EQ(frame.left, FORM1_LEFT);
    EXPECT_EQ(frame.top, FORM1_TOP);
    EXPECT_EQ(client.right, 400);
    EXPECT_EQ(client.bottom, 160);
    // A single fixed border and the close button only.
    const auto style = static_cast<DWORD>(GetWindowLongPtrA(form->Handle, GWL_STYLE));
    EXPECT_TRUE((style & WS_CAPTION) == WS_CAPTION && (style & WS_SYSMENU));
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_FALSE(GetWindowLongPtrA(form->Handle, GWL_EXSTYLE) & WS_EX_CONTEXTHELP);
    // The form's font, 8 points (11 pixels at 96 DPI); Label1's own, 10 points bold.
    const LOGFONTA font = FontOf(form->Button1);
    EXPECT_EQ(font.lfHeight, -11);
    EXPECT_STREQ(font.lfFaceName, "MS Shell Dlg");
    EXPECT_LT(font.lfWeight, FW_BOLD);
    const LOGFONTA label = FontOf(form->Label1);
    EXPECT_EQ(label.lfHeight, -13);
    EXPECT_EQ(label.lfWeight, FW_BOLD);
    EXPECT_STREQ(label.lfFaceName, "MS Shell Dlg");
    EXPECT_EQ(FontOf(form->ComboBox1).lfHeight, -11);
    EXPECT_EQ(FontOf(form->StatusLine).lfHeight, -11);
    EXPECT_EQ(FontOf(form->OnlyTheFile).lfHeight, -11);
}

TEST_F(Form1Test, ControlsAsStored) {
    Make();
    const struct {
        HWND control;
        const char* kind;
        RECT at;
        const char* text;
    } controls[] = {
        {form->Button1, "Button", {136, 8, 211, 33}, "Start"},
        {form->ComboBox1, "ComboBox", {8, 8, 121, 29}, PromptText},
        {form->ProgressBar1, PROGRESS_CLASSA, {8, 48, 241, 65}, ""},
        {form->Label1, "Static", {8, 80, 222, 96}, "Keep the card connected!"},
        {form->StatusLine, "Static", {8, 100, 392, 130}, ""},
        {form->OnlyTheFile,
         "Button",
         {8, 134, 392, 154},
         "Only the file; leave the rest of the card erased"},
    };
    HWND child = GetWindow(form->Handle, GW_CHILD);  // creation order: the tab order
    for (const auto& c : controls) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(child, c.control);
        EXPECT_STRCASEEQ(ClassOf(c.control).c_str(), c.kind);
        const RECT at = ClientRectOf(c.control);
        EXPECT_EQ(at.left, c.at.left);
        EXPECT_EQ(at.top, c.at.top);
        EXPECT_EQ(at.right, c.at.right);
        EXPECT_EQ(at.bottom, c.at.bottom);
        EXPECT_EQ(TextOf(c.control), c.text);
        EXPECT_TRUE(IsWindowEnabled(c.control));
        child = GetWindow(child, GW_HWNDNEXT);
    }
    // Tab order: Button1, ComboBox1, OnlyTheFile, and round; the first focus is Button1's.
    EXPECT_EQ(GetNextDlgTabItem(form->Handle, nullptr, FALSE), form->Button1);
    EXPECT_EQ(GetNextDlgTabItem(form->Handle, form->Button1, FALSE), form->ComboBox1);
    EXPECT_EQ(GetNextDlgTabItem(form->Handle, form->ComboBox1, FALSE), form->OnlyTheFile);
    EXPECT_EQ(GetNextDlgTabItem(form->Handle, form->OnlyTheFile, FALSE), form->Button1);
    EXPECT_FALSE(GetWindowLongPtrA(form->ProgressBar1, GWL_STYLE) & WS_TABSTOP);
    // The status line wraps between words; the check box checks itself, and starts unchecked.
    EXPECT_EQ(GetWindowLongPtrA(form->StatusLine, GWL_STYLE) & SS_TYPEMASK, SS_LEFT);
    EXPECT_EQ(GetWindowLongPtrA(form->OnlyTheFile, GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
    EXPECT_FALSE(OnlyTheFileChecked());
    // An editable drop-down list, in the stored order, showing 8 items.
    const auto comboStyle = GetWindowLongPtrA(form->ComboBox1, GWL_STYLE);
    EXPECT_EQ(comboStyle & 3, CBS_DROPDOWN);
    EXPECT_FALSE(comboStyle & CBS_SORT);
    EXPECT_EQ(SendMessageA(form->ComboBox1, CB_GETMINVISIBLE, 0, 0), 8);
    EXPECT_EQ(SendMessageA(form->ComboBox1, CB_GETCURSEL, 0, 0), CB_ERR);
    // The progress bar: 0 to 100 at 0, step 1000.
    PBRANGE range{};
    SendMessageA(form->ProgressBar1, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_EQ(SendMessageA(form->ProgressBar1, PBM_GETPOS, 0, 0), 0);
    EXPECT_EQ(SendMessageA(form->ProgressBar1, PBM_SETSTEP, 1, 0), 1000);
}

TEST_F(Form1Test, PortListIsTwentyItemsThenThePortsAboveThem) {
    Make();
    std::vector<std::string> fixed;
    for (int n = 1; n <= 20; ++n) fixed.push_back("COM" + std::to_string(n));
    ports = [] {
        return std::vector<SerialPortEntry>{{"COM3", "\\Device\\Serial2", {}, {}},
                                            {"COM100", "", {}, {}},
                                            {"COM21", "", {}, {}},
                                            {"COM21", "", {}, {}},
                                            {"COM9", "", {}, {}},
                                            {"CNCA0", "", {}, {}}};
    };
    Pick(1);  // COM2
    form->RefreshPorts();
    std::vector<std::string> expected = fixed;
    expected.insert(expected.end(), {"COM21", "COM100"});
    EXPECT_EQ(ComboItems(form->ComboBox1), expected);
    EXPECT_EQ(form->PickedPort(), "COM2");  // the pick survives the refresh
    Pick(21);                               // COM100, which then goes away
    ports = NoPorts;
    form->RefreshPorts();
    EXPECT_EQ(ComboItems(form->ComboBox1), fixed);
    EXPECT_EQ(form->PickedPort(), "");
    EXPECT_EQ(TextOf(form->ComboBox1), PromptText);
}

// What an item of ComboBox1 draws, into a bitmap of the dropped list's width on the window's
// background.
class DrawnItem {
public:
    DrawnItem(const TForm1& form, int index, UINT state) {
        width = static_cast<int>(SendMessageA(form.ComboBox1, CB_GETDROPPEDWIDTH, 0, 0));
        height = static_cast<int>(SendMessageA(form.ComboBox1, CB_GETITEMHEIGHT, 0, 0));
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_),
                                   nullptr, 0);
        old_ = SelectObject(dc_, bitmap_);
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_COMBOBOX;
        item.CtlID = IDC_COMBOBOX1;
        item.itemID = static_cast<UINT>(index);
        item.itemAction = ODA_DRAWENTIRE;
        item.itemState = state;
        item.hwndItem = form.ComboBox1;
        item.hDC = dc_;
        item.rcItem = {0, 0, width, height};
        SendMessageA(form.Handle, WM_DRAWITEM, IDC_COMBOBOX1, reinterpret_cast<LPARAM>(&item));
        GdiFlush();
    }
    ~DrawnItem() {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    DrawnItem(const DrawnItem&) = delete;
    DrawnItem& operator=(const DrawnItem&) = delete;

    // The colours drawn in columns [from, to) other than the window's background.
    std::vector<COLORREF> InkBetween(int from, int to) const {
        const COLORREF background = GetSysColor(COLOR_WINDOW);
        std::vector<COLORREF> ink;
        for (int y = 0; y < height; ++y) {
            for (int x = std::max(from, 0); x < std::min(to, width); ++x) {
                const std::uint32_t p = bits_[y * width + x];
                const COLORREF c = RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
                if (c != background) ink.push_back(c);
            }
        }
        return ink;
    }

    int width = 0, height = 0;

private:
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    std::uint32_t* bits_ = nullptr;
};

int TextWidthIn(HWND control, const std::string& text) {
    HDC dc = GetDC(control);
    HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return size.cx;
}

TEST_F(Form1Test, PortListShowsWhatEachPortIs) {
    Make();
    const SerialPortEntry known{"COM21", "USB Serial Port (COM21)", "FTDI", "A1B2C3"};
    static SerialPortEntry listed;
    listed = known;
    ports = [] { return std::vector<SerialPortEntry>{listed, {"COM100", "", {}, {}}}; };
    form->RefreshPorts();
    // The item is the name, the details beside it what the system knows.
    ASSERT_EQ(ComboItems(form->ComboBox1).size(), 22u);
    EXPECT_EQ(ComboItems(form->ComboBox1)[20], "COM21");
    const std::string details = PortDetails(known);
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(form->PortDetailsAt(20), details);
    for (const int index : {0, 19, 21, 22, -1}) EXPECT_EQ(form->PortDetailsAt(index), "") << index;
    Pick(20);
    EXPECT_EQ(form->PickedPort(), "COM21");
    EXPECT_EQ(TextOf(form->ComboBox1), "COM21");  // the field shows the name alone

    // Owner-drawn, the field where it was, the items one line of the font high, and the dropped
    // list wide enough for name and details.
    const auto style = GetWindowLongPtrA(form->ComboBox1, GWL_STYLE);
    EXPECT_TRUE(style & CBS_OWNERDRAWFIXED);
    EXPECT_TRUE(style & CBS_HASSTRINGS);
    const RECT at = ClientRectOf(form->ComboBox1);
    EXPECT_EQ(at.top, 8);
    EXPECT_EQ(at.bottom, 29);
    {
        HDC dc = GetDC(form->ComboBox1);
        HGDIOBJ old = SelectObject(
            dc, reinterpret_cast<HFONT>(SendMessageA(form->ComboBox1, WM_GETFONT, 0, 0)));
        TEXTMETRICA metrics{};
        GetTextMetricsA(dc, &metrics);
        SelectObject(dc, old);
        ReleaseDC(form->ComboBox1, dc);
        EXPECT_EQ(SendMessageA(form->ComboBox1, CB_GETITEMHEIGHT, 0, 0), metrics.tmHeight);
    }
    const int nameWidth = TextWidthIn(form->ComboBox1, "COM100");  // the widest name
    const int detailsWidth = TextWidthIn(form->ComboBox1, details);
    EXPECT_GE(SendMessageA(form->ComboBox1, CB_GETDROPPEDWIDTH, 0, 0),
              nameWidth + detailsWidth + GetSystemMetrics(SM_CXVSCROLL));

    // Drawn: the name in the text colour, then the details whole in the grey-text colour; the
    // field and a port without details show the name alone.
    const COLORREF text = GetSysColor(COLOR_WINDOWTEXT), grey = GetSysColor(COLOR_GRAYTEXT);
    const auto has = [](const std::vector<COLORREF>& ink, COLORREF c) {
        return std::find(ink.begin(), ink.end(), c) != ink.end();
    };
    const int afterNames = nameWidth + 3;
    const struct {
        int index;
        UINT state;
        bool detailsShown;
    } cases[] = {{20, 0, true}, {20, ODS_COMBOBOXEDIT, false}, {21, 0, false}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        SCOPED_TRACE(c.state);
        const DrawnItem drawn(*form, c.index, c.state);
        EXPECT_TRUE(has(drawn.InkBetween(0, afterNames), text));
        EXPECT_FALSE(has(drawn.InkBetween(0, afterNames), grey));
        const std::vector<COLORREF> details = drawn.InkBetween(afterNames, drawn.width);
        EXPECT_EQ(has(details, grey), c.detailsShown);
        EXPECT_FALSE(has(details, text));
        if (!c.detailsShown) {
            EXPECT_TRUE(details.empty());
            continue;
        }
        // Whole, not cut short: ink to about the details' own width past the names.
        int last = 0;
        for (int x = afterNames; x < drawn.width; ++x) {
            if (!drawn.InkBetween(x, x + 1).empty()) last = x;
        }
        EXPECT_GE(last, afterNames + detailsWidth * 9 / 10);
    }
}

// The dropped list on the screen: item 20 (a port with details) shows them in the grey-text colour
// beyond the names, where item 0 (a fixed item) shows nothing.
TEST_F(Form1Test, DroppedListShowsTheDetails) {
    Make();
    static const SerialPortEntry listed{"COM21", "USB Serial Port (COM21)", "FTDI", "A1B2C3"};
    ports = [] { return std::vector<SerialPortEntry>{listed}; };
    SetForegroundWindow(form->Handle);
    SendMessageA(form->ComboBox1, CB_SHOWDROPDOWN, TRUE, 0);  // reads the ports again
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(form->ComboBox1, &info));
    SendMessageA(info.hwndList, LB_SETTOPINDEX, 14, 0);
    PumpUntil([] { return false; }, 0.3);
    ASSERT_TRUE(IsWindowVisible(info.hwndList));
    const int afterNames = TextWidthIn(form->ComboBox1, "COM21") + 3;
    const COLORREF grey = GetSysColor(COLOR_GRAYTEXT);
    for (const auto& [index, detailsShown] : {std::pair{20, true}, std::pair{14, false}}) {
        SCOPED_TRACE(index);
        RECT row{};
        SendMessageA(info.hwndList, LB_GETITEMRECT, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(&row));
        // The list's own pixels, whatever may cover it on the screen.
        HDC list = GetDC(info.hwndList);
        bool greyInk = false;
        for (int y = row.top; y < row.bottom; ++y) {
            for (int x = row.left + afterNames; x < row.right; ++x) {
                greyInk = greyInk || GetPixel(list, x, y) == grey;
            }
        }
        ReleaseDC(info.hwndList, list);
        EXPECT_EQ(greyInk, detailsShown);
    }
    SendMessageA(form->ComboBox1, CB_SHOWDROPDOWN, FALSE, 0);
}

TEST_F(Form1Test, TypedTextIsNeverThePort) {
    Make();
    Pick(2);  // COM3
    EXPECT_EQ(form->PickedPort(), "COM3");
    HWND edit = FindWindowExA(form->ComboBox1, nullptr, "Edit", nullptr);
    ASSERT_NE(edit, nullptr);
    SendMessageA(edit, EM_SETSEL, 4, 4);
    SendMessageA(edit, WM_CHAR, '7', 0);  // the field now reads "COM37"
    PumpUntil([] { return false; }, 0.05);
    EXPECT_EQ(form->PickedPort(), "");
    EXPECT_EQ(TextOf(form->ComboBox1), "COM37");
    SetWindowTextA(edit, "");
    for (const char c : std::string("COM1")) SendMessageA(edit, WM_CHAR, c, 0);
    EXPECT_EQ(form->PickedPort(), "");  // text that names an item is still no pick
}

TEST(OpenDialog1, SettingsAsStored) {
    TOpenDialog dialog;
    std::vector<wchar_t> buffer;
    OPENFILENAMEW first = dialog.Settings(nullptr, buffer);
    EXPECT_EQ(first.Flags, static_cast<DWORD>(OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_EXPLORER));
    EXPECT_EQ(first.lpstrFilter, nullptr);
    EXPECT_EQ(first.lpstrTitle, nullptr);
    EXPECT_EQ(first.lpstrInitialDir, nullptr);
    EXPECT_EQ(first.lpstrDefExt, nullptr);
    EXPECT_STREQ(first.lpstrFile, L"");
    // The name chosen last (UTF-8) is offered next, whole in any script.
    dialog.FileName = "Z:\\images\\card-\u00e4-\u043a\u0430\u0440\u0442\u0430.bin";
    const OPENFILENAMEW next = dialog.Settings(nullptr, buffer);
    EXPECT_STREQ(next.lpstrFile, L"Z:\\images\\card-\u00e4-\u043a\u0430\u0440\u0442\u0430.bin");
    EXPECT_GE(next.nMaxFile, static_cast<DWORD>(MAX_PATH));
}

TEST_F(Form1Test, StartThatEndsBeforeTheCard) {
    // Reads fail while this is set, as on a failing disk.
    static bool readsFail;
    readsFail = false;
    seams.readFile = [](std::intptr_t file, void* into, std::size_t size,
                        int* error) -> std::int64_t {
        if (!readsFail) return SystemImageFileRead(file, into, size, error);
        *error = ERROR_READ_FAULT;
        return -1;
    };
    Make();
    ports = NowherePort;
    form->RefreshPorts();
    Pick(20);
    ASSERT_EQ(form->PickedPort(), "COM200");
    // Cancelled dialog, and a typed name for no file: nothing, no message.
    chosen.reset();
    Click();
    chosen = "Z:\\no\\such\\file.bin";
    Click();
    EXPECT_TRUE(boxes.empty());
    // A read that fails: "Error reading file." with the reason under it.
    const std::string name = TempFileName();
    const char* path = name.c_str();
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, "abcd", 4, &written, nullptr);
    CloseHandle(file);
    chosen = path;
    readsFail = true;
    Click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error reading file.");
    EXPECT_EQ(boxes[0].detail.rfind(std::string(path) + ": ", 0), 0u) << boxes[0].detail;
    // A port that cannot be opened: the file is read, then "Error open port."; no run starts.
    readsFail = false;
    Click();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Error open port.");
    // The file, the ramp past it (computed as the chunks go, never held).
    EXPECT_EQ(form->Run().Image().bytes.size(), 4u);
    EXPECT_EQ(std::memcmp(form->Run().Image().bytes.data(), "abcd", 4), 0);
    EXPECT_TRUE(form->Run().Image().rampPast);
    // A shorter file next: past its end the ramp again, not the rest of the earlier file.
    file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteFile(file, "xy", 2, &written, nullptr);
    CloseHandle(file);
    Click();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(form->Run().Image().bytes.size(), 2u);
    EXPECT_EQ(std::memcmp(form->Run().Image().bytes.data(), "xy", 2), 0);
    EXPECT_TRUE(form->Run().Image().rampPast);
    EXPECT_FALSE(form->Run().Running());
    EXPECT_TRUE(IsWindowEnabled(form->Button1));
    DeleteFileA(path);
}

// A file that is not an image starts nothing and shows no box; the status line says which file
// and why, over whatever the last run left there.
TEST_F(Form1Test, RefusedFilesAreSaidOnTheStatusLine) {
    Make();
    ports = NowherePort;
    form->RefreshPorts();
    Pick(20);
    const std::string big = TempFileName();
    HANDLE file = CreateFileA(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    LARGE_INTEGER size{};
    size.QuadPart = ImageSize + 1LL;
    SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string folder = temp;
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    const auto nameOf = [](const std::string& path) { return path.substr(path.rfind('\\') + 1); };
    const std::string notWritten = " \u00b7 not written";
    const struct {
        const char* name;
        std::string path;
        std::string reason;  // empty: the system's, whatever its words
    } cases[] = {
        {"one byte over 32 MiB", big, "is larger than the card's 33,554,432 bytes"},
        {"missing file", "Z:\\no\\such\\file.bin", ""},
        {"a folder", folder, ""},
        {"a device", "\\\\.\\NUL", "is not a regular file"},
    };
    const std::string lastRun = "small20k.bin (20.0 KiB) \u00b7 Successfully. \u00b7 0:02";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetWindowTextW(form->StatusLine, WideFromUtf8(lastRun).c_str());
        chosen = c.path;
        Click();
        ASSERT_TRUE(PumpUntil([&] { return WideTextOf(form->StatusLine) != lastRun; }, 10));
        const std::string line = WideTextOf(form->StatusLine);
        const std::string start = nameOf(c.path) + ": ";
        EXPECT_EQ(line.rfind(start, 0), 0u) << line;
        ASSERT_GE(line.size(), start.size() + notWritten.size()) << line;
        EXPECT_EQ(line.substr(line.size() - notWritten.size()), notWritten) << line;
        const std::string reason =
            line.substr(start.size(), line.size() - start.size() - notWritten.size());
        if (c.reason.empty()) {
            EXPECT_NE(reason, "") << line;
        } else {
            EXPECT_EQ(reason, c.reason) << line;
        }
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(form->Run().Transfer(), nullptr);
    }
    DeleteFileA(big.c_str());
}

// Without a picked port Start says so at once: no file is chosen for nothing.
TEST_F(Form1Test, NoPortIsSaidBeforeTheDialog) {
    const struct {
        const char* name;
        const char* typed;  // into the field; nullptr: the field untouched
    } cases[] = {{"nothing picked", nullptr}, {"a port's name typed", "COM1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        if (c.typed) {
            HWND edit = FindWindowExA(form->ComboBox1, nullptr, "Edit", nullptr);
            ASSERT_NE(edit, nullptr);
            for (const char* t = c.typed; *t; ++t) SendMessageA(edit, WM_CHAR, *t, 0);
        }
        chosen = "Z:\\any\\file.bin";
        dialogs = 0;
        boxes.clear();
        Click();
        EXPECT_EQ(dialogs, 0);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Error open port.");
        EXPECT_EQ(boxes[0].detail, "No port is selected.");
        EXPECT_EQ(form->Run().Transfer(), nullptr);
        EXPECT_TRUE(IsWindowEnabled(form->Button1));
        form.reset();
    }
}

// The check box is read from the settings as a window is made and written as it is clicked.
TEST_F(Form1Test, OnlyTheFileIsRemembered) {
    const auto stored = []() -> std::optional<DWORD> {
        DWORD value = 0, size = sizeof value;
        if (RegGetValueA(HKEY_CURRENT_USER, TestSettingsKey, "OnlyTheFile", RRF_RT_REG_DWORD,
                         nullptr, &value, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return value;
    };
    Make();
    EXPECT_FALSE(OnlyTheFileChecked());
    EXPECT_EQ(stored(), std::nullopt);  // nothing is written until the user clicks
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on);
        SendMessageA(form->OnlyTheFile, BM_CLICK, 0, 0);
        EXPECT_EQ(OnlyTheFileChecked(), on);
        EXPECT_EQ(stored(), std::optional<DWORD>(on ? 1 : 0));
        form.reset();
        Make();  // a new window, as at the next start of the program
        EXPECT_EQ(OnlyTheFileChecked(), on);
    }
}

TEST(LogFileArgument, OnlyLogIsRead) {
    using Args = std::vector<std::string>;
    const struct {
        Args arguments;
        std::optional<std::string> file;
    } cases[] = {
        {{"kcw.exe"}, std::nullopt},
        {{"kcw.exe", "--log", "Z:\\runs.jsonl"}, "Z:\\runs.jsonl"},
        {{"kcw.exe", "--log=runs \u043a.jsonl"}, "runs \u043a.jsonl"},
        {{"kcw.exe", "--other", "--log", "a", "--log", "b"}, "b"},
        {{"kcw.exe", "--log"}, std::nullopt},  // no FILE
        {{"kcw.exe", "--logs", "a"}, std::nullopt},
        {{"--log", "a"}, std::nullopt},  // the program's own name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(LogFileArgument(c.arguments), c.file);
    }
}

// A log that cannot be opened: one box says so, and the window works on.
TEST_F(Form1Test, LogThatCannotBeOpenedIsSaid) {
    seams.showMessage = [this](HWND owner, const std::string& text, const std::string& detail) {
        boxes.push_back({text, detail});
        EXPECT_TRUE(Form1 && owner == Form1->Handle && IsWindowVisible(owner));
        PostMessageA(owner, WM_CLOSE, 0, 0);
    };
    const std::string log = "Z:\\no\\such\\folder\\runs.jsonl";
    EXPECT_EQ(
        RunApplication(GetModuleHandleA(nullptr), {"korvex-card-writer.exe", "--log", log}, seams),
        0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "The log cannot be opened; the runs are not recorded.");
    EXPECT_EQ(boxes[0].detail.rfind(log + ": ", 0), 0u) << boxes[0].detail;
    EXPECT_GT(boxes[0].detail.size(), log.size() + 2);  // and why
    EXPECT_TRUE(errors.empty());
}

TEST_F(Form1Test, HandlerExceptionIsShownAndTheLoopGoesOn) {
    seams.chooseFile = [](HWND) -> std::optional<std::string> {
        throw std::runtime_error("the dialog broke");
    };
    Make();
    Pick(0);  // the dialog comes after the port
    Click();
    PostMessageA(form->Handle, WM_COMMAND, MAKEWPARAM(IDC_BUTTON1, BN_CLICKED),
                 reinterpret_cast<LPARAM>(form->Button1));
    EXPECT_TRUE(PumpUntil([this] { return errors.size() == 2; }, 5));
    EXPECT_EQ(errors, (std::vector<std::string>{"the dialog broke", "the dialog broke"}));
    EXPECT_TRUE(IsWindow(form->Handle));
}

TEST(Application, NoMemoryForTheImageIsOneEmptyErrorBox) {
    AppSeams seams = SystemSeams();
    std::vector<std::string> errors;
    seams.showError = [&](const std::string& text) { errors.push_back(text); };
    seams.allocate = [](std::size_t size) -> std::uint8_t* {
        if (size == static_cast<std::size_t>(ImageSize)) throw std::bad_alloc();
        return new std::uint8_t[size];
    };
    EXPECT_EQ(RunApplication(GetModuleHandleA(nullptr), {}, seams), 0);
    EXPECT_EQ(errors, std::vector<std::string>{""});
    EXPECT_EQ(Form1, nullptr);
    EXPECT_EQ(FindWindowA("TForm1", nullptr), nullptr);
}

// Start against the simulated card behind COM1.
class Form1Card : public Form1Test {
protected:
    void SetUp() override {
        Form1Test::SetUp();
        image.assign(ImageSize, 0xFF);  // erased but for a few bytes: a short run
        for (int i = 0; i < 4000; ++i)
            image[static_cast<std::size_t>(i) * 7] = static_cast<std::uint8_t>(i);
        linuxPath = SharedImageFile("form1.bin", image);
        if (linuxPath.empty()) GTEST_SKIP() << "no shared folder: run tests/win/run-wine-tests.sh";
        windowsPath = "Z:" + linuxPath;
        for (char& c : windowsPath) c = c == '/' ? '\\' : c;
    }
    std::vector<std::uint8_t> image;
    std::string linuxPath, windowsPath;
    CardHost card;
};

TEST_F(Form1Card, WholeRunThroughTheWindow) {
    ASSERT_EQ(card.Start("--image " + linuxPath), "");
    Make();
    Pick(0);  // COM1
    chosen = windowsPath;
    Click();
    EXPECT_FALSE(IsWindowEnabled(form->Button1));  // for the length of the run
    ASSERT_TRUE(PumpUntil([this] { return !boxes.empty(); }, 120));
    EXPECT_EQ(boxes[0].text, "Successfully.");
    EXPECT_EQ(boxes[0].detail.rfind("File: form1.bin (32.0 MiB)\n", 0), 0u) << boxes[0].detail;
    ASSERT_TRUE(PumpUntil([this] { return IsWindowEnabled(form->Button1) != FALSE; }, 5));
    EXPECT_EQ(TextOf(form->Handle), "Korvex Card Writer");
    PBRANGE range{};
    SendMessageA(form->ProgressBar1, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iHigh, ImageSize);
    EXPECT_EQ(boxes.size(), 1u);
    const CardReport report = card.Finish(300);
    EXPECT_EQ(report["violations"], 0) << report.text;
    EXPECT_EQ(report["flash_matches"], 1) << report.text;
    EXPECT_LT(form->Run().Requests().MostPending(), 8u);
}

// Checked, a short file writes its own chunks alone onto the erased card; the window and the log
// tell of the run.
TEST_F(Form1Card, OnlyTheFileWritesItsChunksAndTellsOfTheRun) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::string only = SharedImageFile("only-the-file.bin", bytes);
    ASSERT_NE(only, "");
    std::string onlyWindows = "Z:" + only;
    std::replace(onlyWindows.begin(), onlyWindows.end(), '/', '\\');
    ASSERT_EQ(card.Start("--image " + only + " --erased-tail"), "");
    const std::string log = TempFileName();  // made empty
    Make();
    std::string why;
    ASSERT_TRUE(form->KeepLog(log, &why)) << why;
    SendMessageA(form->OnlyTheFile, BM_CLICK, 0, 0);
    Pick(0);
    chosen = onlyWindows;
    Click();
    ASSERT_TRUE(PumpUntil([this] { return !boxes.empty(); }, 60));
    EXPECT_EQ(boxes[0].text, "Successfully.");
    EXPECT_EQ(boxes[0].detail.rfind("File: only-the-file.bin (1000 bytes)\n", 0), 0u)
        << boxes[0].detail;
    ASSERT_TRUE(PumpUntil([this] { return IsWindowEnabled(form->Button1) != FALSE; }, 5));
    const std::wstring status = [this] {
        std::wstring text(256, L'\0');
        text.resize(static_cast<std::size_t>(
            GetWindowTextW(form->StatusLine, text.data(), static_cast<int>(text.size()))));
        return text;
    }();
    EXPECT_EQ(status.rfind(L"only-the-file.bin (1000 bytes) \u00b7 Successfully.", 0), 0u);
    // The bar shows the whole run, as the status line's percent: all of it after a success.
    PBRANGE range{};
    SendMessageA(form->ProgressBar1, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_EQ(SendMessageA(form->ProgressBar1, PBM_GETPOS, 0, 0), 100);
    const CardReport report = card.Finish(300);
    EXPECT_EQ(report["violations"], 0) << report.text;
    EXPECT_EQ(report["flash_matches"], 1) << report.text;  // the file, then erased flash
    EXPECT_EQ(report["write"], (1000 + MaxWriteData - 1) / MaxWriteData) << report.text;
    const std::vector<std::string> records = FileLines(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("\"status\":\"success\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"tail\":\"erased\""), std::string::npos) << records[0];
    DeleteFileA(log.c_str());
}

TEST_F(Form1Card, WorkerThatCannotStartReleasesThePort) {
    ASSERT_EQ(card.Start("--any-image"), "");
    seams.startThread = [](std::thread&, std::function<void()>) { return false; };
    Make();
    Pick(0);
    chosen = windowsPath;
    Click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error starting transfer.");
    EXPECT_FALSE(form->Run().Running());
    EXPECT_TRUE(PortFree());
    EXPECT_TRUE(IsWindowEnabled(form->Button1));
    card.Finish(100);
}

TEST_F(Form1Card, ClosingMidRunStopsTheWorkerAndReleasesThePort) {
    ASSERT_EQ(card.Start("--any-image --pace"), "");  // at the line's real rate: a long run
    Make();
    Pick(0);
    chosen = windowsPath;
    Click();
    ASSERT_TRUE(form->Run().Running());
    ASSERT_TRUE(PumpUntil([this] { return form->Run().Transfer()->State() >= EraseSent; }, 20));
    const auto start = Clock::now();
    SendMessageA(form->Handle, WM_CLOSE, 0, 0);
    EXPECT_LT(Clock::now() - start, WindowCloseWaitMs);
    EXPECT_FALSE(IsWindow(form->Handle));
    EXPECT_FALSE(form->Run().Running());
    EXPECT_TRUE(PortFree());
    EXPECT_TRUE(boxes.empty());
    card.Finish(100);
}

}  // namespace
