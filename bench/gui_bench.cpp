// A whole ramp transfer started from the main window (Qt offscreen platform) to the simulated
// card: wall time, the longest stall of the event loop, and the longest queue of window requests.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTimer>
#include <cstdio>

#include "app/AppSeams.h"
#include "app/Application.h"
#include "app/Main.h"
#include "tools/CardSim.h"
#include "windows/WindowRun.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    AppSeams seams = SystemSeams();
    TApplication application(argc, argv, seams.showError);
    CardSim card;
    if (!card.Start()) return 1;
    QTemporaryFile empty;  // an empty image file: the buffer keeps its power-on ramp
    if (!empty.open()) return 1;
    seams.chooseFile = [&](QWidget*) -> std::optional<QString> { return empty.fileName(); };
    QString result;
    seams.showMessage = [&](QWidget*, const QString& text, const QString&) {
        result = text;
        QTimer::singleShot(0, &application, &QApplication::quit);
    };

    TForm1 window(seams);
    window.show();
    window.ComboBox1->addItem(QString::fromStdString(card.SlavePath()));
    window.ComboBox1->setCurrentIndex(window.ComboBox1->count() - 1);

    QElapsedTimer clock, sinceTick;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestStall = std::max(longestStall, sinceTick.restart()); });
    QTimer::singleShot(0, [&] {
        clock.start();
        sinceTick.start();
        ticker.start();
        window.Button1Click(window.Button1);
    });
    application.exec();
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    const CardSimReport report = card.Finish(100);
    std::printf(
        "window run: %s %.2f s, %ld frames; event loop: longest gap between 10 ms ticks "
        "%lld ms; most window requests waiting at once: %zu\n",
        result.toStdString().c_str(), seconds, report.frames, longestStall,
        window.Run().Requests().MostPending());
    return result == "Successfully." && report.violationCount == 0 && report.flashMatches ? 0 : 1;
}
