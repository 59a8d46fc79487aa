#include "app/WindowBridge.h"

#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QThread>

#include "app/Main.h"

WindowBridge::WindowBridge(TForm1* window, const AppSeams& seams)
    : window_(window),
      ticker_(new QTimer(this)),
      run_(
          WindowSide{
              [this] {
                  // By name: Qt builds the queued call itself. A closure of ours would
                  // cross threads through Qt's event queue, whose locking
                  // ThreadSanitizer cannot see (Qt is not built for it).
                  QMetaObject::invokeMethod(this, "FlushRequests", Qt::QueuedConnection);
              },
              [this] { return QThread::currentThread() == thread(); },
              [this](const DisplayChange& change) {
                  if (change.range)
                      window_->ProgressBar1->setRange(change.range->first, change.range->second);
                  if (change.position) window_->ProgressBar1->setValue(*change.position);
                  if (change.caption)
                      window_->setWindowTitle(QString::fromStdString(*change.caption));
                  if (change.status)
                      window_->StatusLine->setText(QString::fromStdString(*change.status));
              },
              [this, show = seams.showMessage](const std::string& text, const std::string& detail) {
                  show(window_, QString::fromStdString(text), QString::fromStdString(detail));
              }},
          [this](bool on) {
              if (on) {
                  ticker_->start();
              } else {
                  ticker_->stop();
              }
          },
          seams.allocate, seams.startThread) {
    ticker_->setInterval(DisplayIntervalMs);
    connect(ticker_, &QTimer::timeout, this, [this] { FlushRequests(); });
}
