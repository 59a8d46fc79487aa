// The main window under Qt's offscreen platform: construction, Start, and runs to the simulated
// card.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/Application.h"
#include "app/Main.h"
#include "app/PortComboBox.h"
#include "image/ImageFile.h"
#include "image/Sha256.h"
#include "link/Port.h"
#include "ports/SerialPorts.h"
#include "tests/AppFixture.h"
#include "tests/Recorder.h"
#include "tools/CardSim.h"
#include "transfer/Estimate.h"
#include "transfer/FlashTransfer.h"
#include "transfer/RunStatus.h"
#include "windows/WindowLog.h"
#include "windows/WindowRun.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<TForm1>(user.Seams());
        ASSERT_TRUE(dir.isValid());
    }
    // The window made again, meeting the system through `seams`.
    void Reopen(AppSeams seams) {
        window.reset();
        window = std::make_unique<TForm1>(std::move(seams));
    }
    void TearDown() override {
        if (window) WaitUntil([this] { return !Running(); });
        window.reset();
    }

    bool Running() { return window->Run().Running(); }
    // The byte at `address` of the card's image as the window holds it.
    std::uint8_t CardByte(std::int32_t address) {
        const FlashImage image = window->Run().Image();
        const auto at = static_cast<std::size_t>(address);
        if (at < image.bytes.size()) return image.bytes[at];
        return image.rampPast ? static_cast<std::uint8_t>(at) : std::uint8_t{0xFF};
    }
    bool IsRamp(std::int32_t from, std::int32_t to) {
        for (std::int32_t i = from; i < to; ++i) {
            if (CardByte(i) != static_cast<std::uint8_t>(i)) return false;
        }
        return true;
    }
    // No run was made: nothing reached a port.
    bool NoRunMade() { return window->Run().Transfer() == nullptr; }
    // The details of the boxes shown.
    std::vector<std::string> Details() {
        std::vector<std::string> details;
        for (const SeenBox& b : user.Boxes()) details.push_back(b.detail);
        return details;
    }

    QString File(const char* name, const Bytes& content) {
        const QString path = dir.filePath(name);
        std::ofstream(path.toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<long>(content.size()));
        return path;
    }
    QString SizedFile(const char* name, off_t size) {
        const QString path = File(name, {});
        EXPECT_EQ(::truncate(path.toLocal8Bit().constData(), size), 0);
        return path;
    }
    void Start(std::optional<QString> file) {
        user.WillChoose(std::move(file));
        QTest::mouseClick(window->Button1, Qt::LeftButton);
    }
    template <typename Condition>
    static bool WaitUntil(Condition done, int ms = 60'000) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms) QTest::qWait(5);
        return done();
    }
    // Selects the item with this text, adding it after the listed ports if it is not there.
    void Pick(const QString& port) {
        if (window->ComboBox1->findText(port) < 0) window->ComboBox1->addItem(port);
        window->ComboBox1->setCurrentIndex(window->ComboBox1->findText(port));
    }

    FakeUser user;
    std::unique_ptr<TForm1> window;
    QTemporaryDir dir;
};

TEST_F(Window, IsBuiltAsLaidOut) {
    EXPECT_EQ(Form1, window.get());
    EXPECT_EQ(window->windowTitle(), AppTitle);
    EXPECT_EQ(window->minimumSize(), QSize(400, 160));
    EXPECT_EQ(window->maximumSize(), QSize(400, 160));
    EXPECT_EQ(window->pos(), QPoint(293, 119));
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);

    const struct {
        QWidget* widget;
        QRect geometry;
    } controls[] = {
        {window->ComboBox1, {8, 8, 113, 21}},     {window->Button1, {136, 8, 75, 25}},
        {window->ProgressBar1, {8, 48, 233, 17}}, {window->Label1, {8, 80, 214, 16}},
        {window->StatusLine, {8, 100, 384, 30}},  {window->OnlyTheFile, {8, 134, 384, 20}}};
    for (const auto& c : controls)
        EXPECT_EQ(c.widget->geometry(), c.geometry) << c.widget->objectName().toStdString();
    EXPECT_EQ(window->Button1->text(), "Start");
    EXPECT_TRUE(window->Label1->font().bold());
    EXPECT_FALSE(window->Label1->text().isEmpty());

    QComboBox* list = window->ComboBox1;
    ASSERT_GE(list->count(), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(list->itemText(i), QString("COM%1").arg(i + 1));
    for (int i = 20; i < list->count(); ++i) EXPECT_TRUE(list->itemText(i).startsWith("/dev/"));
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->currentText(), PromptText);
    EXPECT_EQ(list->maxVisibleItems(), 8);
    EXPECT_TRUE(list->isEditable());

    EXPECT_EQ(window->ProgressBar1->minimum(), 0);
    EXPECT_EQ(window->ProgressBar1->maximum(), 100);
    EXPECT_EQ(window->ProgressBar1->value(), 0);
    EXPECT_TRUE(IsRamp(0, ImageSize));
    // The file dialog has no title of its own, so it shows the system's one for opening.
    EXPECT_EQ(window->OpenDialog()->windowTitle(), "Open");
}

TEST(Ports, NaturalOrder) {
    const struct {
        const char *a, *b;
        bool less;
    } cases[] = {{"/dev/ttyUSB2", "/dev/ttyUSB10", true}, {"/dev/ttyUSB10", "/dev/ttyUSB2", false},
                 {"/dev/ttyACM0", "/dev/ttyUSB0", true},  {"/dev/ttyS9", "/dev/ttyS20", true},
                 {"/dev/ttyUSB1", "/dev/ttyUSB1", false}, {"COM3", "COM21", true},
                 {"/dev/ttyUSB", "/dev/ttyUSB0", true},   {"a007", "a8", true}};
    for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(PortDetails({"/dev/ttyUSB0", "FT232R USB UART", "FTDI", "A10K3"}),
              "FT232R USB UART, FTDI, S/N A10K3");
    EXPECT_EQ(PortDetails({"/dev/ttyS4", "", "", ""}), "");
}

// One rule for both systems: a listed port that one of COM1..COM20 already opens is not listed
// again, nor is a name that opens nothing; the rest in natural order, each once.
TEST(Ports, PortsAfterTheFixedItems) {
    std::vector<SerialPortEntry> machine;
    for (const char* path :
         {"/dev/ttyUSB10", "/dev/ttyS0", "/dev/ttyS19", "/dev/ttyS20", "/dev/ttyUSB2",
          "/dev/ttyUSB2", "COM21", "ttyACM0", "/dev/serial/by-id/x"}) {
        machine.push_back({path, "", "", ""});
    }
    std::vector<std::string> listed;
    for (const SerialPortEntry& port : PortsAfterTheFixedItems(machine))
        listed.push_back(port.path);
    // COM21 is /dev/ttyS20 here, which is listed by its device; "ttyACM0" opens nothing.
    EXPECT_EQ(listed, (std::vector<std::string>{"/dev/serial/by-id/x", "/dev/ttyS20",
                                                "/dev/ttyUSB2", "/dev/ttyUSB10", "COM21"}));
}

TEST(Ports, DetailsOfAUsbAdapterFromSysfs) {
    // sysfs as the kernel lays it out: a tty's device link leads to the USB serial port, under
    // the adapter's interface, under the USB device that holds the maker's words.
    QTemporaryDir sys;
    ASSERT_TRUE(sys.isValid());
    namespace fs = std::filesystem;
    const fs::path root = sys.path().toStdString();
    const fs::path hub = root / "devices/pci0000:00/0000:00:04.0/usb1";
    const fs::path usb = hub / "1-1";
    const fs::path uart = root / "devices/platform/serial8250/tty/ttyS1";
    fs::create_directories(usb / "1-1:1.0/ttyUSB0");
    fs::create_directories(uart);
    const std::pair<fs::path, const char*> files[] = {
        {usb / "idVendor", "0403"},     {usb / "product", "QEMU USB SERIAL"},
        {usb / "manufacturer", "QEMU"}, {usb / "serial", "GU-0001"},
        {hub / "idVendor", "1d6b"},     {hub / "product", "xHCI Host Controller"}};
    for (const auto& [file, text] : files) std::ofstream(file) << text << "\n";
    for (const char* name : {"ttyUSB0", "ttyS1"}) fs::create_directories(root / "class/tty" / name);
    fs::create_directory_symlink(usb / "1-1:1.0/ttyUSB0", root / "class/tty/ttyUSB0/device");
    fs::create_directory_symlink(uart, root / "class/tty/ttyS1/device");

    const struct {
        SerialPortEntry given, filled;
    } cases[] = {
        {{"/dev/ttyUSB0", "", "", ""}, {"/dev/ttyUSB0", "QEMU USB SERIAL", "QEMU", "GU-0001"}},
        // What the system already said stays.
        {{"/dev/ttyUSB0", "FT232R", "", ""}, {"/dev/ttyUSB0", "FT232R", "QEMU", "GU-0001"}},
        {{"/dev/ttyS1", "", "", ""}, {"/dev/ttyS1", "", "", ""}},      // no USB device above
        {{"/dev/ttyACM3", "", "", ""}, {"/dev/ttyACM3", "", "", ""}},  // not in sysfs
    };
    for (const auto& c : cases) {
        SerialPortEntry port = c.given;
        FillFromSysfs(&port, root.string());
        EXPECT_EQ(PortDetails(port), PortDetails(c.filled)) << c.given.path;
    }
}

TEST_F(Window, PortListIsReadAgainEachTimeItOpens) {
    std::vector<SerialPortEntry> machine = {{"/dev/ttyUSB10", "USB Serial", "FTDI", "A1"},
                                            {"/dev/ttyS0", "", "", ""},
                                            {"/dev/ttyUSB2", "", "", ""},
                                            {"/dev/ttyS20", "", "", ""}};
    AppSeams seams = user.Seams();
    seams.listPorts = [&machine] { return machine; };
    Reopen(std::move(seams));
    PortComboBox* list = window->ComboBox1;
    const auto items = [list] {
        QStringList shown;
        for (int i = PortComboBox::FixedItems; i < list->count(); ++i) shown << list->itemText(i);
        return shown;
    };
    list->showPopup();
    list->hidePopup();
    // ttyS0 is COM1 already; the rest in natural order, with what is known of each.
    EXPECT_EQ(items(), QStringList({"/dev/ttyS20", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
    EXPECT_EQ(list->itemData(list->count() - 1, PortComboBox::DetailsRole).toString(),
              "USB Serial, FTDI, S/N A1");
    list->setCurrentIndex(list->findText("/dev/ttyUSB10"));

    // An adapter plugged in while the window is up appears; the pick stays.
    machine.push_back({"/dev/ttyACM0", "Card adapter", "", ""});
    list->showPopup();
    list->hidePopup();
    EXPECT_EQ(items(),
              QStringList({"/dev/ttyACM0", "/dev/ttyS20", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
    EXPECT_EQ(list->currentText(), "/dev/ttyUSB10");

    // The picked adapter is unplugged: nothing is picked any more.
    machine.erase(machine.begin());
    list->showPopup();
    list->hidePopup();
    EXPECT_EQ(list->findText("/dev/ttyUSB10"), -1);
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->currentText(), PromptText);
}

// A file that is not an image starts nothing and shows no box; the status line says which file
// and why, over whatever the last run left there.
TEST_F(Window, RefusedChoicesChangeNothingButTheStatusLine) {
    const QString big = SizedFile("big.bin", ImageSize + 1);
    // A FIFO with no writer, and a terminal: opening either must not wait.
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    CardSim terminal;
    ASSERT_TRUE(terminal.Start());
    const std::string terminalName =
        terminal.SlavePath().substr(terminal.SlavePath().find_last_of('/') + 1);
    const std::string folder = QFileInfo(dir.path()).fileName().toStdString();
    Pick("COM20");  // a port: the file dialog is offered only with one
    const std::string lastRun = "small20k.bin (20.0 KiB) \u00b7 Successfully. \u00b7 0:02";
    const std::string notWritten = " \u00b7 not written";
    const struct {
        const char* name;
        std::optional<QString> file;
        std::string line;  // the status line after the choice
    } cases[] = {{"cancel", std::nullopt, lastRun},
                 {"missing file", dir.filePath("no-such.bin"),
                  "no-such.bin: No such file or directory" + notWritten},
                 {"one byte over 32 MiB", big,
                  "big.bin: is larger than the card's 33,554,432 bytes" + notWritten},
                 {"a directory", dir.path(), folder + ": is a directory" + notWritten},
                 {"a device", QString("/dev/zero"), "zero: is not a regular file" + notWritten},
                 {"a FIFO", fifo, "fifo: is not a regular file" + notWritten},
                 {"a terminal", QString::fromStdString(terminal.SlavePath()),
                  terminalName + ": is not a regular file" + notWritten}};
    for (const auto& c : cases) {
        window->StatusLine->setText(QString::fromStdString(lastRun));
        Start(c.file);
        EXPECT_TRUE(
            WaitUntil([&] { return window->StatusLine->text().toStdString() == c.line; }, 5000))
            << c.name << ": " << window->StatusLine->text().toStdString();
        EXPECT_TRUE(user.Boxes().empty()) << c.name;
        EXPECT_TRUE(NoRunMade()) << c.name;
        EXPECT_FALSE(Running()) << c.name;
        EXPECT_TRUE(IsRamp(0, ImageSize)) << c.name;
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("no-such.bin")));  // never created
}

// A file the user may not read: the system's reason. Root reads every file, so this runs as an
// ordinary user (AsOrdinaryUser.Window).
TEST_F(Window, UnreadableFileIsSaidWithTheSystemsReason) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may read any file; run as an ordinary user";
    const QString secret = File("secret.bin", Bytes(10, 0x22));
    ASSERT_EQ(::chmod(secret.toLocal8Bit().constData(), 0), 0);
    Pick("COM20");
    Start(secret);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return window->StatusLine->text().toStdString() ==
                   "secret.bin: Permission denied \u00b7 not written";
        },
        5000))
        << window->StatusLine->text().toStdString();
    EXPECT_TRUE(user.Boxes().empty());
    EXPECT_TRUE(NoRunMade());
}

// The file dialog's name completer lists the names that fit while the user types; the list goes
// with the dialog however it closes, and the next dialog offers the name chosen last.
TEST_F(Window, FileDialogTakesItsCompleterListWithIt) {
    AppSeams seams = user.Seams();
    seams.chooseFile = SystemSeams().chooseFile;
    Reopen(std::move(seams));
    window->show();
    File("aaa.bin", {});
    File("aab.bin", {});
    Pick("COM20");
    QPointer<QWidget> list;
    bool listShown = false;
    QString offered;
    const auto typeAndReturn = [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!name) return dialog->reject();
        name->selectAll();
        QTest::keyClicks(name, dir.filePath("aa"));
        listShown = WaitUntil(
            [&] { return name->completer() && name->completer()->popup()->isVisible(); }, 20'000);
        if (name->completer()) list = name->completer()->popup();
        QTest::keyClick(name, Qt::Key_Return);
        if (dialog->isVisible()) static_cast<QDialog*>(dialog)->accept();
    };
    QTimer::singleShot(0, typeAndReturn);
    QTest::mouseClick(window->Button1, Qt::LeftButton);  // returns once the dialog has closed
    ASSERT_TRUE(listShown);
    QTest::qWait(1000);  // the folder is read on another thread: a late list would show by now
    EXPECT_TRUE(!list || !list->isVisible());
    EXPECT_TRUE(NoRunMade());  // "aa" is no file

    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) offered = name->text();
        dialog->reject();
    });
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    EXPECT_EQ(offered, "aa");
}

TEST_F(Window, EachFileIsFollowedByTheRampNotByAnEarlierFile) {
    Bytes first(2000, 0xA1), second(1000, 0xB2);
    Pick("COM20");  // /dev/ttyS19: not on a test machine, so no run starts
    Start(File("2000.bin", first));
    Start(File("1000.bin", second));
    for (std::int32_t i = 0; i < 1000; ++i) ASSERT_EQ(CardByte(i), 0xB2) << i;
    EXPECT_TRUE(IsRamp(1000, ImageSize));
    Start(File("empty.bin", {}));
    EXPECT_TRUE(IsRamp(0, ImageSize));
    // Each accepted file ends in one "Error open port.", which names the device.
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>(3, "Error open port."));
    for (const std::string& detail : Details())
        EXPECT_NE(detail.find("/dev/ttyS19"), std::string::npos) << detail;
    EXPECT_FALSE(Running());
}

TEST_F(Window, WholeImageFileIsAccepted) {
    Bytes image(ImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Pick("COM20");
    Start(File("full.bin", image));
    const FlashImage held = window->Run().Image();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), held.bytes.begin(), held.bytes.end()));
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>{"Error open port."});
}

TEST_F(Window, ShortReadStartsNothing) {
    // The first read gives part of the file, the next one fails, as on a failing disk.
    static int calls;
    calls = 0;
    AppSeams seams = user.Seams();
    seams.readFile = [](std::intptr_t file, void* buffer, std::size_t size, int* error) {
        if (calls++ == 0) return SystemImageFileRead(file, buffer, size / 2, error);
        *error = EIO;
        return std::int64_t{-1};
    };
    Reopen(std::move(seams));
    Pick("COM1");
    Start(File("short.bin", Bytes(5000, 0x11)));
    ASSERT_EQ(user.BoxTexts(), std::vector<std::string>{"Error reading file."});
    EXPECT_EQ(window->StatusLine->text().toStdString(),
              "short.bin: Input/output error \u00b7 not written");
    EXPECT_TRUE(NoRunMade());
    EXPECT_FALSE(Running());
}

TEST_F(Window, OnlyAPickedItemIsAPort) {
    const QString file = File("small.bin", Bytes(10, 0x22));
    const int items = window->ComboBox1->count();
    QLineEdit* field = window->ComboBox1->lineEdit();
    // Typed text that names a port is not a pick, and typing over a pick undoes it.
    field->clear();
    QTest::keyClicks(field, "COM1");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(window->ComboBox1->count(), items);  // nothing inserted
    Start(file);
    Pick("COM1");
    QTest::keyClicks(field, "0");
    EXPECT_EQ(window->ComboBox1->currentIndex(), -1);
    Start(file);
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>(2, "Error open port."));
    EXPECT_EQ(Details(), std::vector<std::string>(2, "No port is selected."));
    EXPECT_EQ(user.Dialogs(), 0);  // said before any file dialog
}

TEST_F(Window, OpenFailureGivesTheReason) {
    Pick("COM20");  // /dev/ttyS19: not on a test machine
    Start(File("small.bin", Bytes(10, 0x22)));
    const std::vector<SeenBox> boxes = user.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error open port.");
    EXPECT_NE(boxes[0].detail.find("/dev/ttyS19"), std::string::npos) << boxes[0].detail;
}

TEST_F(Window, RunsToTheCardAndAgain) {
    Bytes image(ImageSize, 0xFF);
    image[0x10] = image[0x123456] = image[ImageSize - 1] = 0x00;
    CardSimOptions options;
    options.expectedImage = image;
    CardSim card(options);
    card.KeepLog(2000);
    ASSERT_TRUE(card.Start());
    Pick(QString::fromStdString(card.SlavePath()));
    const QString file = File("image.bin", image);

    for (int run = 1; run <= 2; ++run) {
        Start(file);
        EXPECT_FALSE(window->Button1->isEnabled()) << run;  // for the length of the run
        ASSERT_TRUE(
            WaitUntil([&] { return user.BoxTexts().size() == static_cast<std::size_t>(run); }));
        EXPECT_TRUE(WaitUntil([&] { return window->Button1->isEnabled(); })) << run;
        EXPECT_EQ(user.BoxTexts().back(), "Successfully.");
        // The box says what was written: the file, its digest, the bytes (three chunks, the last
        // cut at the end of the card) and the time.
        const std::string detail = user.Boxes().back().detail;
        EXPECT_EQ(detail.rfind("File: image.bin (32.0 MiB)\nSHA-256: " +
                                   Sha256Hex(image.data(), image.size()) +
                                   "\nWritten: " + std::to_string(2 * 166 + 120) + " bytes in ",
                               0),
                  0u)
            << detail;
        EXPECT_EQ(window->StatusLine->text().toStdString().rfind("image.bin (32.0 MiB) \u00b7 "
                                                                 "Successfully. \u00b7 ",
                                                                 0),
                  0u)
            << window->StatusLine->text().toStdString();
        EXPECT_EQ(window->windowTitle(), AppTitle);
        EXPECT_EQ(window->ProgressBar1->maximum(), ImageSize);
        EXPECT_EQ(window->ProgressBar1->value(), ImageSize);
    }
    const CardSimReport r = card.Finish(100);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_TRUE(r.flashMatches) << r.Summary();
    // The second run opened at 19200 baud again, greeting first.
    const std::size_t second = r.log.size() / 2;
    EXPECT_EQ(r.log[second], (Bytes{0xEF, 0x56, 0x80, 0x3B}));
    EXPECT_EQ(r.lineSpeeds[second], 19200);
}

// The window holds only the file and computes the ramp past it as each chunk goes: the card gets
// what it got from the window's 32 MiB filled with the ramp, frame for frame.
TEST_F(Window, AShortFileIsFollowedOnTheCardByTheRamp) {
    Bytes file(1000, 0xC3);
    file[999] = 0x00;
    Bytes laid(ImageSize);
    FillRamp(laid.data());
    std::copy(file.begin(), file.end(), laid.begin());
    CardSimOptions options;
    options.expectedImage = laid;
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    Pick(QString::fromStdString(card.SlavePath()));
    Start(File("short.bin", file));
    ASSERT_TRUE(WaitUntil([&] { return !user.Boxes().empty(); }, 600'000));
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>{"Successfully."});
    const CardSimReport r = card.Finish(100);
    EXPECT_TRUE(r.flashMatches) << r.Summary();
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    EXPECT_EQ(r.write, EstimateLineTime(laid.data()).writeFrames) << r.Summary();
}

TEST_F(Window, WorkerThatCannotStartReleasesThePort) {
    CardSim card;
    ASSERT_TRUE(card.Start());
    AppSeams seams = user.Seams();
    seams.startThread = [](std::thread&, std::function<void()>) { return false; };
    Reopen(std::move(seams));
    Pick(QString::fromStdString(card.SlavePath()));
    Start(File("small.bin", Bytes(10, 0x22)));
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>{"Error starting transfer."});
    EXPECT_FALSE(Running());
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_TRUE(Port().OpenExclusive(card.SlavePath().c_str()));
}

TEST_F(Window, StartComesBackOnlyOnceTheWorkerThreadHasEnded) {
    CardSimOptions options;
    options.expectedImage.assign(ImageSize, 0xFF);
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    // The worker's thread lingers after its last request, as a thread may before it is gone.
    std::atomic<bool> threadEnded{false};
    AppSeams seams = user.Seams();
    seams.startThread = [&threadEnded, start = seams.startThread](std::thread& thread,
                                                                  std::function<void()> body) {
        return start(thread, [&threadEnded, body] {
            body();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            threadEnded = true;
        });
    };
    Reopen(std::move(seams));
    Pick(QString::fromStdString(card.SlavePath()));
    Start(File("erased.bin", Bytes(ImageSize, 0xFF)));  // a short run: no write frame
    ASSERT_TRUE(WaitUntil([&] { return window->Button1->isEnabled(); }));
    EXPECT_TRUE(threadEnded);
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>{"Successfully."});
    EXPECT_TRUE(card.Finish(100).flashMatches);
}

TEST_F(Window, ClosingWithTheWorkerHeldByAStalledLineEndsTheProcessWithZero) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[64] = {};
    ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    Pick(name);
    const QString file = File("small.bin", Bytes(10, 0x22));
    EXPECT_EXIT(
        {
            // Output suspended, as on a line held by flow control: every write of the tool is
            // held for its whole bound.
            ASSERT_EQ(::tcflow(slave, TCOOFF), 0);
            // The reply deadline is always past: the worker goes from one held write to the
            // next.
            SetLinkClock({[] {
                              static std::atomic<std::int64_t> now{0};
                              return now += 10'000'000'000;
                          },
                          1});
            Start(file);
            QTest::qWait(300);
            window.reset();  // the user closes the window: this must not return
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    ::close(master);
    ::close(slave);
}

TEST_F(Window, RequestsFromTheWorkerArriveInOrderAndStayFew) {
    window->show();
    RequestQueue& requests = window->Run().Requests();
    std::thread worker([&requests] {
        for (int i = 1; i <= 100'000; ++i) {
            requests.ProgressRange(0, ImageSize);
            requests.ProgressPosition(i);
            requests.Caption("caption " + std::to_string(i));
        }
        requests.Caption(AppTitle);
        requests.MessageBox("done", {});  // returns once the box has been closed
    });
    ASSERT_TRUE(WaitUntil([&] { return !user.Boxes().empty(); }));
    worker.join();
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>{"done"});
    // What the box came after is on show: the last position and caption.
    EXPECT_EQ(window->ProgressBar1->value(), 100'000);
    EXPECT_EQ(window->windowTitle(), AppTitle);
    EXPECT_LE(requests.MostPending(), 3u);
}

TEST_F(Window, ClosingTheWindowReleasesAWaitingWorker) {
    std::atomic<bool> returned{false};
    RequestQueue& requests = window->Run().Requests();
    std::thread worker([&] {
        requests.MessageBox("never shown", {});
        returned = true;
    });
    // The box waits for the event loop, which does not run before the window goes.
    while (requests.MostPending() == 0) std::this_thread::yield();
    window.reset();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(user.Boxes().empty());
}

TEST_F(Window, ClosingTheWindowMidTransferStopsTheWorkerAndFreesThePort) {
    CardSimOptions options;
    options.pace = true;  // a run that lasts: every frame takes its line time
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    Pick(QString::fromStdString(card.SlavePath()));
    Start(File("empty.bin", {}));
    ASSERT_TRUE(Running());
    QTest::qWait(300);
    window.reset();  // as when the user closes it
    EXPECT_TRUE(user.Boxes().empty());
    EXPECT_TRUE(Port().OpenExclusive(card.SlavePath().c_str()));
    EXPECT_FALSE(card.Finish(100).endSeen);
}

// With "Only the file" the card is erased and only the file's chunks are written: a short file
// takes seconds, not the whole card's time. The choice is remembered for the next window.
TEST_F(Window, OnlyTheFileWritesTheFileAloneAndIsRemembered) {
    EXPECT_FALSE(window->OnlyTheFile->isChecked());  // off unless chosen: the whole card
    Bytes file(20 * 1024, 0x5A);
    Bytes flash(ImageSize, 0xFF);
    std::copy(file.begin(), file.end(), flash.begin());
    CardSimOptions options;
    options.expectedImage = flash;
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    Pick(QString::fromStdString(card.SlavePath()));
    window->OnlyTheFile->setChecked(true);
    Start(File("20k.bin", file));
    ASSERT_TRUE(WaitUntil([&] { return !user.Boxes().empty(); }));
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>{"Successfully."});
    const CardSimReport r = card.Finish(100);
    EXPECT_EQ(r.write, 124) << r.Summary();  // 20480 bytes in chunks of 166, nothing more
    EXPECT_TRUE(r.flashMatches) << r.Summary();
    EXPECT_EQ(r.violationCount, 0) << r.Summary();
    // Before the next Start, the choice says what it does for this file.
    ASSERT_TRUE(WaitUntil([&] { return !Running(); }));
    window->OnlyTheFile->setChecked(false);
    const std::string effect = window->StatusLine->text().toStdString();
    const LineEstimate alone =
        EstimateLineTime(file.data(), static_cast<std::int32_t>(file.size()));
    EXPECT_EQ(effect.rfind("20k.bin (20.0 KiB): " + ClockText(alone.seconds) +
                               " on the line with only the file, ",
                           0),
              0u)
        << effect;
    window->OnlyTheFile->setChecked(true);

    window.reset();
    window = std::make_unique<TForm1>(user.Seams());
    EXPECT_TRUE(window->OnlyTheFile->isChecked());
    window->OnlyTheFile->setChecked(false);
    window.reset();
    window = std::make_unique<TForm1>(user.Seams());
    EXPECT_FALSE(window->OnlyTheFile->isChecked());
}

// The status line with its no-break spaces as plain ones.
std::string Plain(std::string line) {
    for (std::size_t at; (at = line.find("\u00a0")) != std::string::npos;) line.replace(at, 2, " ");
    return line;
}

// A status line breaks between its parts and inside the file's name, never inside a figure.
TEST(StatusLine, KeepsItsFiguresWhole) {
    const std::string dot = " \u00b7 ", nb = "\u00a0";
    const struct {
        std::string line, shown;
    } cases[] = {
        {"my card.bin (20.0 KiB)" + dot + "writing" + dot + "42%" + dot + "11.3 kB/s" + dot +
             "0:31 so far" + dot + "0:44 left",
         "my card.bin (20.0 KiB)" + dot + "writing" + dot + "42%" + dot + "11.3" + nb + "kB/s" +
             dot + "0:31" + nb + "so" + nb + "far" + dot + "0:44" + nb + "left"},
        {"a.bin (900 bytes)" + dot + "Successfully." + dot + "0:02",
         "a.bin (900 bytes)" + dot + "Successfully." + dot + "0:02"},
        {"no parts at all", "no parts at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(KeepFiguresWhole(c.line), c.shown) << c.line;
}

// The percent figure of a status line ("... · writing · 42% · ..."); -1 when it has none.
int PercentOf(const std::string& line) {
    const std::size_t sign = line.find('%');
    if (sign == std::string::npos) return -1;
    const std::size_t start = line.find_last_not_of("0123456789", sign - 1) + 1;
    return std::stoi(line.substr(start, sign - start));
}

// The requests that a run of a 20 KiB file makes of the bar. Without "only the file" the bar is
// the transfer's: the range 0 to 33,554,432 at the erase and every position as the transfer gives
// it. With it the bar is the run's: 0 to 100, each position the percent of the status line made
// with it, never going back, 100 at the end.
TEST(WindowBar, FollowsTheTransferOrTheRun) {
    const Bytes file(20 * 1024, 0x5A);
    Bytes card(ImageSize, 0xFF);
    std::copy(file.begin(), file.end(), card.begin());
    // The transfer's positions, as a window without a status line is given them.
    CardSimOptions options;
    options.expectedImage = card;
    std::vector<std::string> transferPositions;
    {
        CardSim sim(options);
        ASSERT_TRUE(sim.Start());
        Recorder bare;
        FlashTransfer transfer(sim.SlavePath(), card, bare.Observer());
        ASSERT_EQ(transfer.Run().result, RunResult::Success);
        for (const std::string& e : bare.Events())
            if (e.rfind("pos:", 0) == 0) transferPositions.push_back(e);
        ASSERT_GT(transferPositions.size(), 256u);
    }
    for (const bool onlyTheFile : {false, true}) {
        SCOPED_TRACE(onlyTheFile ? "only the file" : "the whole card");
        const std::span<const std::uint8_t> flash =
            onlyTheFile ? std::span<const std::uint8_t>(file) : std::span<const std::uint8_t>(card);
        CardSim sim(options);
        ASSERT_TRUE(sim.Start());
        Recorder window;
        WindowObserver observer(window);
        RunFile shown;
        shown.name = "20k.bin";
        shown.bytes = static_cast<std::int64_t>(file.size());
        shown.plan = EstimateLineTime(flash.data(), static_cast<std::int32_t>(flash.size()));
        shown.onlyTheFile = onlyTheFile;
        observer.Prepare(shown, {});
        FlashTransfer transfer(sim.SlavePath(), flash, observer);
        ASSERT_EQ(transfer.Run().result, RunResult::Success);
        EXPECT_TRUE(sim.Finish(100).flashMatches);

        const std::vector<std::string> events = window.Events();
        std::vector<std::string> ranges, positions;
        for (const std::string& e : events) {
            if (e.rfind("range:", 0) == 0) ranges.push_back(e);
            if (e.rfind("pos:", 0) == 0) positions.push_back(e);
        }
        if (!onlyTheFile) {
            EXPECT_EQ(ranges, std::vector<std::string>{"range:0-33554432"});
            EXPECT_EQ(positions, transferPositions);
            continue;
        }
        EXPECT_EQ(ranges, std::vector<std::string>{"range:0-100"});
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "range:0-100");  // before the run's first position
        int last = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].rfind("pos:", 0) != 0) continue;
            const int position = std::stoi(events[i].substr(4));
            EXPECT_GE(position, last) << events[i];
            last = position;
            // The line made with it, in the same change of the window. Without a percent it is
            // the greeting's (nothing done yet) or the end's (all of it, after a success).
            ASSERT_LT(i + 1, events.size());
            const std::string& line = events[i + 1];
            ASSERT_EQ(line.rfind("status:", 0), 0u) << line;
            const int percent = PercentOf(line);
            const int shown = percent >= 0                                      ? percent
                              : line.find("Successfully.") != std::string::npos ? 100
                                                                                : 0;
            EXPECT_EQ(shown, position) << line;
        }
        EXPECT_EQ(LastPosition(window), "100");
        EXPECT_GE(positions.size(), 3u);
    }
}

// In the window, mid-run, with "only the file": whenever the status line shows a percent, the bar
// shows the same, and the bar never goes back.
TEST_F(Window, WithOnlyTheFileTheBarIsTheStatusLinesPercent) {
    const Bytes file(20 * 1024, 0x5A);
    CardSimOptions options;
    options.pace = true;  // seconds at the line's own rate: the status line changes mid-run
    options.expectedImage.assign(ImageSize, 0xFF);
    std::copy(file.begin(), file.end(), options.expectedImage.begin());
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    Pick(QString::fromStdString(card.SlavePath()));
    window->OnlyTheFile->setChecked(true);
    Start(File("20k.bin", file));
    int last = 0, between = 0;
    while (Running()) {
        QTest::qWait(5);
        const std::string line = window->StatusLine->text().toStdString();
        const int percent = PercentOf(line);
        const int bar = window->ProgressBar1->value();
        EXPECT_EQ(window->ProgressBar1->maximum(), 100);
        if (percent >= 0) {
            EXPECT_EQ(bar, percent) << line;
            between += percent > 0 && percent < 100;
        }
        EXPECT_GE(bar, last) << line;
        last = bar;
    }
    EXPECT_GT(between, 0);  // the figures were seen mid-run, not only at the ends
    EXPECT_EQ(user.BoxTexts(), std::vector<std::string>{"Successfully."});
    EXPECT_EQ(window->ProgressBar1->value(), 100);
    EXPECT_TRUE(card.Finish(100).flashMatches);
    window->OnlyTheFile->setChecked(false);
}

// With the whole card, a file of at most half the card is offered the time with only the file,
// beside the whole card's, at the greeting (here a card that never answers) and at the end.
TEST_F(Window, AShortFileIsOfferedTheTimeWithOnlyTheFile) {
    CardSimOptions options;
    options.silentAfter = 0;
    CardSim silent(options);
    ASSERT_TRUE(silent.Start());
    const std::string dot = " \u00b7 ";
    const struct {
        const char* name;
        off_t bytes;
        bool onlyTheFile;
        bool offered;
    } cases[] = {{"20 KiB", 20 * 1024, false, true},
                 {"half the card", ImageSize / 2, false, true},
                 {"a byte over half", ImageSize / 2 + 1, false, false},
                 {"20 KiB, only the file", 20 * 1024, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window = std::make_unique<TForm1>(user.Seams());
        window->OnlyTheFile->setChecked(c.onlyTheFile);
        Pick(QString::fromStdString(silent.SlavePath()));
        const QString path = SizedFile("zeros.bin", c.bytes);
        Start(path);
        std::string line;
        ASSERT_TRUE(WaitUntil([&] {
            line = Plain(window->StatusLine->text().toStdString());
            return line.find("greeting the card") != std::string::npos;
        }));
        // The image as the card would get it: the file (zeros), then the ramp.
        Bytes image(ImageSize);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = i < static_cast<std::size_t>(c.bytes) ? 0 : static_cast<std::uint8_t>(i);
        const auto bytes = static_cast<std::int32_t>(c.bytes);
        const double alone = EstimateLineTime(image.data(), bytes).seconds;
        const double whole = c.onlyTheFile ? alone : EstimateLineTime(image.data()).seconds;
        std::string expected = "zeros.bin (" + SizeText(c.bytes) + ")" + dot + "greeting the card" +
                               dot + "expected " + ClockText(whole) + " on the line";
        if (c.offered) expected += ", " + ClockText(alone) + " with only the file";
        EXPECT_EQ(line, expected);
        window.reset();  // stops the run
    }
    // At the end as well: here the port cannot be opened.
    window = std::make_unique<TForm1>(user.Seams());
    window->OnlyTheFile->setChecked(false);
    Pick("COM20");
    const Bytes file(20 * 1024, 0x5A);
    Start(File("20k.bin", file));
    const double alone =
        EstimateLineTime(file.data(), static_cast<std::int32_t>(file.size())).seconds;
    const std::string line = Plain(window->StatusLine->text().toStdString());
    EXPECT_EQ(line.rfind("20k.bin (20.0 KiB)" + dot + "Error open port." + dot, 0), 0u) << line;
    const std::string end = dot + ClockText(alone) + " with only the file";
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), end.size())), end) << line;
}

// --log FILE: each run ends in the same JSON line as korvex-write --log writes.
TEST_F(Window, LogGetsARecordOfEachRun) {
    const QString log = dir.filePath("cards.jsonl");
    std::string why;
    ASSERT_TRUE(window->KeepLog(log.toStdString(), &why)) << why;
    EXPECT_FALSE(window->KeepLog(dir.filePath("no-such-dir/cards.jsonl").toStdString(), &why));
    EXPECT_NE(why, "");
    CardSimOptions options;
    options.anyImage = true;
    CardSim card(options);
    ASSERT_TRUE(card.Start());
    Pick(QString::fromStdString(card.SlavePath()));
    window->OnlyTheFile->setChecked(true);
    Start(File("small.bin", Bytes(10, 0x22)));
    ASSERT_TRUE(WaitUntil([&] { return !user.Boxes().empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return !Running(); }));
    card.Finish(100);
    std::ifstream in(log.toStdString());
    std::string line, more;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_FALSE(std::getline(in, more));  // one run, one line
    for (const std::string& part :
         {std::string("\"port\":\"") + card.SlavePath() + "\"", std::string("\"image_bytes\":10"),
          std::string("\"tail\":\"erased\""), std::string("\"status\":\"success\""),
          std::string("\"bytes_written\":166"),
          std::string("\"image_sha256\":\"") + Sha256Hex(Bytes(10, 0x22).data(), 10) + "\""}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    window->OnlyTheFile->setChecked(false);
}

// A window's record of a run carries the run's own facts under the keys of a card's record: how it
// ended (word, text, reason, figures of the line), which image and tail, and the port's device.
TEST(WindowRecord, CarriesTheRunsFacts) {
    const struct {
        WindowRun::Record run;
        const char *status, *result, *tail, *device, *image;
    } cases[] = {
        {{"COM3",
          "/images/card.bin",
          "ab12",
          20480,
          true,
          {RunResult::Success, "", {0, 0, 0, 0}},
          20584,
          2.3456},
         "success",
         "Successfully.",
         "erased",
         "/dev/ttyS2",
         "/images/card.bin"},
        {{"/no/such/port",
          "card \xff.bin",
          "cd34",
          10,
          false,
          {RunResult::NoCommunication, "block 3 stayed busy", {4, 1, 2, 9}},
          0,
          61.0004},
         "no_communication",
         "No communication.",
         "ramp",
         "/no/such/port",
         "card \xEF\xBF\xBD.bin"},  // not UTF-8: replaced
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run.port);
        const std::string text = RecordLine(WindowRunRecord(c.run));
        ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
        const auto record = nlohmann::json::parse(text);
        EXPECT_EQ(record["port"], c.run.port);
        EXPECT_EQ(record["device"], c.device);
        EXPECT_EQ(record["image"], c.image);
        EXPECT_EQ(record["image_bytes"], c.run.fileBytes);
        EXPECT_EQ(record["image_sha256"], c.run.sha256);
        EXPECT_EQ(record["tail"], c.tail);
        EXPECT_EQ(record["status"], c.status);
        EXPECT_EQ(record["result"], c.result);
        EXPECT_EQ(record["reason"], c.run.outcome.reason);
        EXPECT_EQ(record["bytes_written"], c.run.bytesWritten);
        EXPECT_EQ(record["resends"], c.run.outcome.line.resends);
        EXPECT_EQ(record["stray_bytes"], c.run.outcome.line.strayBytes);
        EXPECT_DOUBLE_EQ(record["seconds"].get<double>(), std::round(c.run.seconds * 1000) / 1000);
        EXPECT_EQ(record["read_back"], false);
        EXPECT_FALSE(record.contains("port_card"));  // a window writes one card at a time
        EXPECT_NE(record["time"], "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's settings go to a folder of this run alone, not the user's.
    const QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());
    // Nothing here is meant to escape an event handler.
    TApplication application(argc, argv, [](const QString& text) {
        ADD_FAILURE() << "escaped an event handler: " << text.toStdString();
    });
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
