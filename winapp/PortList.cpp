// The port list of the window (ComboBox1): COM1..COM20, then the machine's ports, read again
// each time the list opens; typed text is never a pick. Each item shows its port's name, then
// what the system knows of the port in a quieter colour; the item's text is the name alone.
#include <algorithm>

#include "winapp/Form1Layout.h"
#include "winapp/Main.h"

namespace {

constexpr int TextMargin = 2;   // pixels between an item's edge and its text
constexpr int DetailsGap = 12;  // pixels between the widest name and the details column

// The width of `text` in the font selected into `dc`.
int TextWidth(HDC dc, const std::string& text) {
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

// The text of item `index` of a combo box; empty when there is no such item.
std::string ItemText(HWND combo, WPARAM index) {
    const LRESULT length = SendMessageA(combo, CB_GETLBTEXTLEN, index, 0);
    if (length == CB_ERR) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    SendMessageA(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The font of `control` selected into `dc` while it lives.
class FontIn {
public:
    FontIn(HDC dc, HWND control)
        : dc_(dc),
          old_(SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)))) {
    }
    ~FontIn() { SelectObject(dc_, old_); }
    FontIn(const FontIn&) = delete;
    FontIn& operator=(const FontIn&) = delete;

private:
    HDC dc_;
    HGDIOBJ old_;
};

// Where the details of every item begin: after the widest name, so that they form a column.
int DetailsLeft(HDC dc, HWND combo) {
    int widest = 0;
    const auto count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        widest = std::max(widest, TextWidth(dc, ItemText(combo, static_cast<WPARAM>(i))));
    }
    return TextMargin + widest + DetailsGap;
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

void TForm1::FillPortList() {
    portDetails_.assign(FixedPortItems, std::string());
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
    const std::string shown = WindowText(ComboBox1);
    while (SendMessageA(ComboBox1, CB_GETCOUNT, 0, 0) > FixedPortItems) {
        SendMessageA(ComboBox1, CB_DELETESTRING, FixedPortItems, 0);
    }
    portDetails_.resize(FixedPortItems);
    for (const SerialPortEntry& port : PortsAfterTheFixedItems(seams_.listPorts())) {
        SendMessageA(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(port.path.c_str()));
        portDetails_.push_back(PortDetails(port));
    }
    FitPortListWidth();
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
    return ItemText(ComboBox1, static_cast<WPARAM>(index));
}

std::string TForm1::PortDetailsAt(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= portDetails_.size()) return {};
    return portDetails_[static_cast<std::size_t>(index)];
}

void TForm1::FitPortListWidth() {
    HDC dc = GetDC(ComboBox1);
    int widest = 0;
    {
        const FontIn font(dc, ComboBox1);
        const int left = DetailsLeft(dc, ComboBox1);
        for (const std::string& details : portDetails_) {
            if (!details.empty()) widest = std::max(widest, left + TextWidth(dc, details));
        }
    }
    ReleaseDC(ComboBox1, dc);
    // Room for the scroll bar too: the list has more items than it shows.
    const int wanted = widest + TextMargin + GetSystemMetrics(SM_CXVSCROLL);
    SendMessageA(ComboBox1, CB_SETDROPPEDWIDTH,
                 static_cast<WPARAM>(std::max(wanted, COMBOBOX1_WIDTH)), 0);
}

void TForm1::MeasurePortItem(HWND dialog, MEASUREITEMSTRUCT& item) {
    // As high as the items of a list that draws itself: one line of the dialog's font.
    HDC dc = GetDC(dialog);
    const FontIn font(dc, dialog);
    TEXTMETRICA metrics{};
    if (GetTextMetricsA(dc, &metrics)) item.itemHeight = static_cast<UINT>(metrics.tmHeight);
    ReleaseDC(dialog, dc);
}

void TForm1::DrawPortItem(const DRAWITEMSTRUCT& item) const {
    const bool selected = (item.itemState & ODS_SELECTED) != 0;
    FillRect(item.hDC, &item.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    if (item.itemID != static_cast<UINT>(-1)) {
        const auto index = static_cast<int>(item.itemID);
        const std::string name = ItemText(ComboBox1, item.itemID);

        const FontIn font(item.hDC, ComboBox1);
        const int oldMode = SetBkMode(item.hDC, TRANSPARENT);
        const COLORREF oldColour =
            SetTextColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        RECT area = item.rcItem;
        area.left += TextMargin;
        constexpr UINT line = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
        DrawTextA(item.hDC, name.c_str(), -1, &area, line);
        // The edit field shows the name only: it is what the user picked.
        const std::string details = PortDetailsAt(index);
        if (!(item.itemState & ODS_COMBOBOXEDIT) && !details.empty()) {
            area.left = item.rcItem.left + DetailsLeft(item.hDC, ComboBox1);
            SetTextColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_GRAYTEXT));
            DrawTextA(item.hDC, details.c_str(), -1, &area, line | DT_END_ELLIPSIS);
        }
        SetTextColor(item.hDC, oldColour);
        SetBkMode(item.hDC, oldMode);
    }
    if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &item.rcItem);
}

void TForm1::PortListNotify(WORD code) {
    switch (code) {
        case CBN_SELCHANGE:  // a pick
            typed_ = false;
            break;
        case CBN_EDITCHANGE:
            // Typing deselects the item: only a picked item is ever a port name.
            typed_ = true;
            typedText_ = WindowText(ComboBox1);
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
