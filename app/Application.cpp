#include "app/Application.h"

#include <unistd.h>

#include <QCommandLineParser>
#include <QFileDialog>
#include <QMessageBox>
#include <new>

#include "app/AppSeams.h"
#include "app/Main.h"
#include "windows/TransferWorker.h"
#include "windows/WindowRequests.h"

AppSeams SystemSeams() {
    return {
        [](QWidget* parent) -> std::optional<QString> {
            if (Form1) return Form1->ChooseFile();
            QFileDialog dialog(parent);
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
                return std::nullopt;
            }
            return dialog.selectedFiles().first();
        },
        [](QWidget* parent, const QString& text, const QString& detail) {
            QMessageBox box(QMessageBox::NoIcon, AppTitle, text, QMessageBox::Ok, parent);
            if (!detail.isEmpty()) box.setInformativeText(detail);
            box.exec();
        },
        [](const QString& text) {
            QMessageBox::critical(nullptr, QApplication::applicationName(), text);
        },
        [](std::size_t size) { return new std::uint8_t[size]; },
        SystemImageFileRead,
        TransferWorker::StartStdThread,
        ListSerialPorts,
    };
}

TApplication::TApplication(int& argc, char** argv, std::function<void(const QString&)> showError)
    : QApplication(argc, argv), showError_(std::move(showError)) {
    setOrganizationName("Korvex");  // where the window's settings are kept
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        showError_(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        showError_(QString());
    }
    return false;
}

int RunApplication(int argc, char** argv, const AppSeams& seams) {
    TApplication application(argc, argv, seams.showError);
    try {
        try {
            new TForm1(seams);  // its first act stores it in Form1
        } catch (...) {
            Form1 = nullptr;
            throw;
        }
        // --log FILE: a record of each run, as korvex-write --log writes it. Other arguments are
        // left alone.
        QCommandLineParser parser;
        const QCommandLineOption log("log", "Append a JSON record of each run to FILE.", "FILE");
        parser.addOption(log);
        parser.parse(application.arguments());
        std::string why;
        if (parser.isSet(log) &&
            !Form1->KeepLog(QFile::encodeName(parser.value(log)).toStdString(), &why)) {
            seams.showMessage(Form1, "The log cannot be opened; the runs are not recorded.",
                              QString::fromStdString(parser.value(log).toStdString() + ": " + why));
        }
        Form1->show();
        application.exec();
        delete Form1;
    } catch (const ToolkitError& error) {
        seams.showError(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        seams.showError(QString());
    }
    return 0;
}
