#include "Main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <thread>

#include "AppSeams.h"
#include "TransferThread.h"
#include "ui_Main.h"

TForm1* Form1 = nullptr;

namespace {

// Serial devices of the machine beyond COM1..COM20, offered by their device path.
QStringList otherSerialDevices() {
    QStringList devices;
    const QDir dev("/dev");
    for (const QString& name : dev.entryList(
             {"ttyUSB*", "ttyACM*", "ttyAMA*", "ttyXRUSB*", "rfcomm*"}, QDir::System, QDir::Name)) {
        devices << dev.filePath(name);
    }
    return devices;
}

enum class ImageRead { Done, Refused, Failed };

// Reads the file into the start of ImageBuffer, in place. Refused: not an existing regular file
// that can be read, or larger than the image; ImageBuffer is then untouched.
ImageRead readImageFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return ImageRead::Refused;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > ImageSize) {
        ::close(fd);
        return ImageRead::Refused;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = Seams().readFile(fd, ImageBuffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == size ? ImageRead::Done : ImageRead::Failed;
}

}  // namespace

TForm1::TForm1(QWidget* owner) : QWidget(owner), ui_(new Ui::TForm1) {
    Form1 = this;  // the window's own set-up already reaches it through Form1
    ui_->setupUi(this);
    Button1 = ui_->Button1;
    ComboBox1 = ui_->ComboBox1;
    ProgressBar1 = ui_->ProgressBar1;
    Label1 = ui_->Label1;
    OpenDialog1 = nullptr;  // made at its first use: it watches the file system while it exists

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    move(293, 119);
    ComboBox1->addItems(otherSerialDevices());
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

    RxBuffer = Seams().allocate(FrameBufferSize);
    TxBuffer = Seams().allocate(FrameBufferSize);
    ImageBuffer = Seams().allocate(ImageSize);
    for (std::int32_t i = 0; i < ImageSize; ++i) ImageBuffer[i] = static_cast<std::uint8_t>(i);

    setWindowTitle(AppTitle);
    InstallTransferWindow(this);
}

TForm1::~TForm1() {
    ShutdownTransferWindow();
    Form1 = nullptr;
}

QFileDialog* TForm1::OpenDialog() {
    if (!OpenDialog1) {
        OpenDialog1 = new QFileDialog(this);
        OpenDialog1->setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
        OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
        OpenDialog1->setOption(QFileDialog::ReadOnly, true);
        OpenDialog1->setWindowTitle(QString());
    }
    return OpenDialog1;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ComboBox1->lineEdit() && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    if (TransferRunning) return;  // the button is disabled for the length of a run
    const std::optional<QString> path = Seams().chooseFile(this);
    if (!path) return;
    switch (readImageFile(*path)) {
        case ImageRead::Refused:
            return;
        case ImageRead::Failed:
            RequestMessageBox("Error reading file.", QFile::encodeName(*path).toStdString());
            return;
        case ImageRead::Done:
            break;
    }
    PortName = ComboBox1->itemText(ComboBox1->currentIndex()).toStdString();
    if (!BeginTransfer()) return;
    Button1->setEnabled(false);
    if (!StartTransferThread()) {
        ClosePort();
        TransferRunning = false;
        Button1->setEnabled(true);
        RequestMessageBox("Error starting transfer.");
    }
}
