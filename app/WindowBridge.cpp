#include "app/WindowBridge.h"

#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QThread>

#include "app/AppSeams.h"
#include "app/Main.h"

WindowBridge::WindowBridge(TForm1* window)
    : window_(window),
      ticker_(new QTimer(this)),
      run_(
          WindowSide{[this] {
                         // By name: Qt builds the queued call itself. A closure of ours would
                         // cross threads through Qt's event queue, whose locking
                         // ThreadSanitizer cannot see (Qt is not built for it).
                         QMetaObject::invokeMethod(this, "FlushRequests", Qt::QueuedConnection);
                     },
                     [this] { return QThread::currentThread() == thread(); },
                     [this](const DisplayChange& change) {
                         if (change.range)
                             window_->ProgressBar1->setRange(change.range->first,
                                                             change.range->second);
                         if (change.position) window_->ProgressBar1->setValue(*change.position);
                         if (change.caption)
                             window_->setWindowTitle(QString::fromStdString(*change.caption));
                         if (change.status)
                             window_->StatusLine->setText(QString::fromStdString(*change.status));
                     },
                     [this](const std::string& text, const std::string& detail) {
                         Seams().showMessage(window_, QString::fromStdString(text),
                                             QString::fromStdString(detail));
                     }},
          [this](bool on) {
              if (on) {
                  ticker_->start();
              } else {
                  ticker_->stop();
              }
          },
          Seams().allocate,
          // Looked up at each Start: tests change the seam after the window is made.
          [](std::thread& thread, std::function<void()> body) {
              return Seams().startThread(thread, std::move(body));
          }) {
    ticker_->setInterval(DisplayIntervalMs);
    connect(ticker_, &QTimer::timeout, this, [this] { FlushRequests(); });
}
