// The unit Main: the main window TForm1 and, through the headers of the link and the transfer,
// the process-wide values that the window, the link and the transfer share.
#pragma once

#include <QWidget>
#include <memory>

#include "EngineBuffers.h"
#include "FlashTransfer.h"   // ImageBuffer, TransferRunning, TransferState, ResultMessage
#include "Frames.h"          // TxBuffer, RxBuffer, CommandTable, ImageSize
#include "PortComboBox.h"    // ComboBox1
#include "SerialLink.h"      // PortName, BaudSetting and the link
#include "WindowRequests.h"  // AppTitle

class QFileDialog;
class QLabel;
class QProgressBar;
class QPushButton;
namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* owner = nullptr);
    ~TForm1() override;

    QPushButton* Button1;
    PortComboBox* ComboBox1;
    QProgressBar* ProgressBar1;
    QFileDialog* OpenDialog1;
    QLabel* Label1;

    void Button1Click(QObject* Sender);
    QFileDialog* OpenDialog();  // OpenDialog1, made on first use

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<Ui::TForm1> ui_;
    // RxBuffer, TxBuffer and ImageBuffer: the window's for as long as it exists.
    std::unique_ptr<EngineBuffers> buffers_;
};

extern TForm1* Form1;

inline constexpr const char* PromptText = "Select COM Port";
