#include "app/Main.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <thread>

#include "app/AppSeams.h"
#include "app/PortComboBox.h"
#include "app/WindowBridge.h"
#include "image/ImageFile.h"
#include "ui_Main.h"
#include "windows/WindowLog.h"
#include "windows/WindowRun.h"

TForm1* Form1 = nullptr;

namespace {
constexpr const char* OnlyTheFileKey = "window/onlyTheFile";
}  // namespace

TForm1::TForm1(QWidget* owner) : TForm1(SystemSeams(), owner) {}

TForm1::TForm1(AppSeams seams, QWidget* owner)
    : QWidget(owner), seams_(std::move(seams)), ui_(new Ui::TForm1) {
    Form1 = this;  // the window's own set-up already reaches it through Form1
    ui_->setupUi(this);
    Button1 = ui_->Button1;
    ComboBox1 = ui_->ComboBox1;
    ProgressBar1 = ui_->ProgressBar1;
    Label1 = ui_->Label1;
    StatusLine = ui_->StatusLine;
    OnlyTheFile = ui_->OnlyTheFile;
    OpenDialog1 = nullptr;  // made for each use: it watches the file system while it exists

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    move(293, 119);
    ComboBox1->ListPortsWith(seams_.listPorts);
    ComboBox1->RefreshPorts();
    ComboBox1->setCurrentIndex(-1);
    ComboBox1->setEditText(PromptText);
    // Typing into the field deselects the item, and neither completion nor Return turns typed
    // text into a pick: only a picked item is ever a port name.
    ComboBox1->setCompleter(nullptr);
    ComboBox1->lineEdit()->installEventFilter(this);
    connect(ComboBox1->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
        if (ComboBox1->currentIndex() < 0) return;
        const int cursor = ComboBox1->lineEdit()->cursorPosition();
        ComboBox1->setCurrentIndex(-1);
        ComboBox1->setEditText(text);
        ComboBox1->lineEdit()->setCursorPosition(cursor);
    });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    OnlyTheFile->setChecked(QSettings().value(OnlyTheFileKey, false).toBool());
    connect(OnlyTheFile, &QCheckBox::toggled, this, [this](bool on) {
        QSettings().setValue(OnlyTheFileKey, on);
        const std::string effect = Run().ChoiceText();  // for the file chosen last
        if (!effect.empty()) StatusLine->setText(QString::fromStdString(effect));
    });

    bridge_ = std::make_unique<WindowBridge>(this, seams_);
    setWindowTitle(AppTitle);
}

TForm1::~TForm1() {
    bridge_->Run().Shutdown();  // no worker reaches the window past this
    bridge_.reset();
    Form1 = nullptr;
}

WindowRun& TForm1::Run() {
    return bridge_->Run();
}

bool TForm1::KeepLog(const std::string& path, std::string* error) {
    return KeepWindowLog(Run(), path, error);
}

QFileDialog* TForm1::OpenDialog() {
    if (!OpenDialog1) {
        OpenDialog1 = new QFileDialog(this);
        OpenDialog1->setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
        OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
        OpenDialog1->setOption(QFileDialog::ReadOnly, true);
        // No title of its own: the dialog keeps the system's caption for opening a file.
        if (!chosenLast_.isEmpty()) OpenDialog1->selectFile(chosenLast_);
    }
    return OpenDialog1;
}

std::optional<QString> TForm1::ChooseFile() {
    QFileDialog* dialog = OpenDialog();
    const bool accepted = dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty();
    const QString chosen = accepted ? dialog->selectedFiles().first() : QString();
    OpenDialog1 = nullptr;
    delete dialog;
    if (!accepted) return std::nullopt;
    chosenLast_ = chosen;
    return chosen;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ComboBox1->lineEdit() && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    if (Run().Running()) return;  // the button is disabled for the length of a run
    const std::string port = ComboBox1->itemText(ComboBox1->currentIndex()).toStdString();
    if (port.empty()) {  // said before the dialog: no file is worth choosing without a port
        seams_.showMessage(this, "Error open port.", "No port is selected.");
        return;
    }
    const std::optional<QString> path = seams_.chooseFile(this);
    if (!path) return;
    const std::string file = QFile::encodeName(*path).toStdString();
    const StartResult started = Run().Start(
        file, port, seams_.readFile, [this] { Button1->setEnabled(true); },
        OnlyTheFile->isChecked());
    if (started == StartResult::Started) Button1->setEnabled(false);
}
