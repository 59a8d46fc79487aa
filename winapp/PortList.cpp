// The port list of the window (ComboBox1): COM1..COM20, then the machine's ports, read again
// each time the list opens; typed text is never a pick.
#include "Main.h"

namespace {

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
    const std::string shown = WindowText(ComboBox1);
    while (SendMessageA(ComboBox1, CB_GETCOUNT, 0, 0) > FixedPortItems) {
        SendMessageA(ComboBox1, CB_DELETESTRING, FixedPortItems, 0);
    }
    for (const SerialPortEntry& port : PortsAfterTheFixedItems(listPorts())) {
        SendMessageA(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(port.path.c_str()));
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

void TForm1::ComboBox1Notify(WORD code) {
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
