// The unit Main: the main window TForm1, which starts a run of the card with Button1.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "app/AppSeams.h"
#include "app/PortComboBox.h"

class WindowBridge;
class WindowRun;
class QCheckBox;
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
    // The window meets the user and the system through `seams`; without them, through the real
    // thing.
    explicit TForm1(QWidget* owner = nullptr);
    explicit TForm1(AppSeams seams, QWidget* owner = nullptr);
    ~TForm1() override;

    QPushButton* Button1;
    PortComboBox* ComboBox1;
    QProgressBar* ProgressBar1;
    QFileDialog* OpenDialog1;
    QLabel* Label1;
    QLabel* StatusLine;      // where the run stands and how long it will take
    QCheckBox* OnlyTheFile;  // write the file's chunks alone; remembered between runs

    void Button1Click(QObject* Sender);
    QFileDialog* OpenDialog();  // OpenDialog1, made for its next use
    // Runs OpenDialog1: the chosen file's full path, or no value when the user cancels. The
    // dialog goes when it closes, and with it its file-name completer and the completer's list,
    // which would otherwise stay on the screen (it may open late, as the folder is read); the next
    // dialog offers the name chosen last.
    std::optional<QString> ChooseFile();
    WindowRun& Run();  // the window's runs (for tests)
    // --log FILE: a record of each run appended to `path`; false, with the reason, when the file
    // cannot be opened.
    bool KeepLog(const std::string& path, std::string* error);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppSeams seams_;
    QString chosenLast_;  // offered by the next file dialog
    std::unique_ptr<Ui::TForm1> ui_;
    std::unique_ptr<WindowBridge> bridge_;
};

extern TForm1* Form1;

inline constexpr const char* PromptText = "Select COM Port";
