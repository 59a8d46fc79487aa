// The unit Main on Windows: the main window TForm1, a native window made from the dialog resource
// IDD_FORM1, and, through the headers of the link and the transfer, the process-wide values that
// the window, the link and the transfer share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EngineBuffers.h"
#include "FlashTransfer.h"  // ImageBuffer, TransferRunning, TransferState, ResultMessage
#include "Frames.h"         // TxBuffer, RxBuffer, CommandTable, ImageSize
#include "OpenDialog.h"
#include "RequestQueue.h"
#include "SerialLink.h"  // PortName, BaudSetting and the link
#include "SerialPorts.h"
#include "TransferWorker.h"
#include "WindowRequests.h"  // AppTitle

class TForm1 {
public:
    // Builds the window from its stored form (hidden until Show), allocates and fills the
    // buffers, and sets the caption. Throws ToolkitError when the window cannot be made and
    // std::bad_alloc when a buffer cannot be had.
    explicit TForm1(HINSTANCE instance);
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    HWND Handle = nullptr;
    HWND Button1 = nullptr;
    HWND ComboBox1 = nullptr;
    HWND ProgressBar1 = nullptr;
    TOpenDialog OpenDialog1;
    HWND Label1 = nullptr;

    void Button1Click(HWND Sender);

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

    // Where the machine's ports come from; tests put in their own list.
    std::vector<SerialPortEntry> (*listPorts)() = ListSerialPorts;

    // Most window requests that waited at one time since the window was made.
    std::size_t MostPendingRequests() const { return requests_.MostPending(); }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM w, LPARAM l);
    bool HandleMessage(UINT message, WPARAM w, LPARAM l);
    void ComboBox1Notify(WORD code);
    static void MeasureComboBox1Item(HWND dialog, MEASUREITEMSTRUCT& item);
    void DrawComboBox1Item(const DRAWITEMSTRUCT& item) const;
    void FitComboBox1DroppedWidth();
    void PlaceControls();
    void FillComboBox1();
    void ShowDisplayChange(const DisplayChange& change);
    bool StartTransferThread();
    void TransferEnded();

    RequestQueue requests_;
    TransferWorker worker_;
    HFONT label1Font_ = nullptr;
    bool typed_ = false;     // the edit field holds typed text, not the picked item's
    std::string typedText_;  // that text, shown again when the list closes without a pick
    std::vector<std::string> portDetails_;  // PortDetails of each item of ComboBox1, in its order
    DWORD windowThread_ = 0;
    // RxBuffer, TxBuffer and ImageBuffer: the window's for as long as it exists.
    std::unique_ptr<EngineBuffers> buffers_;
};

extern TForm1* Form1;

// The text of a window or control.
std::string WindowText(HWND window);

inline constexpr const char* PromptText = "Select COM Port";

// The window's messages of its own.
inline constexpr UINT FlushRequestsMessage = WM_APP + 1;
inline constexpr UINT_PTR DisplayTimerId = 1;
