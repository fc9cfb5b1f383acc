// The Qt 5 Widgets twin of pellum-grid-client (GTK 3): one window at 0,0, a text view above a
// grid of N widgets, labels all but one button, the label and the button side by side half-way
// through the grid's children; the same lines on standard output.
// usage: pellum-grid-client-qt5 [--widgets N] [--class NAME] [--title TEXT]
// Qt joins the accessibility bus that the root window's AT_SPI_BUS property names, when the
// session's accessibility is on.

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <string>

#include "ClientLines.h"

namespace {

using pellum::client::say;

constexpr int kColumns = 100;  // as in pellum-grid-client.cpp

void report(const char* name, QWidget* w) {
  QPoint p = w->mapToGlobal(QPoint(0, 0));
  say(std::string("geometry ") + name + " " + std::to_string(p.x()) + " " + std::to_string(p.y()) +
      " " + std::to_string(w->width()) + " " + std::to_string(w->height()));
}

}  // namespace

int main(int argc, char** argv) {
  const pellum::client::Options options = pellum::client::parseOptions(argc, argv);
  qputenv("QT_QPA_PLATFORM", "xcb");  // the agent works on X11 only
  QCoreApplication::setApplicationName(QString::fromStdString(options.className));
  QApplication app(argc, argv);

  QWidget window;
  window.setWindowTitle(QString::fromStdString(options.title));
  window.resize(640, 480);
  window.move(0, 0);
  auto* box = new QVBoxLayout(&window);
  auto* text = new QTextEdit;
  text->setPlainText("Some text to press on.\nA second line.\n");
  text->setMinimumHeight(80);
  box->addWidget(text, 1);
  QWidget *label = nullptr, *button = nullptr;
  const int widgets = options.widgets;
  if (widgets > 0) {
    auto* grid = new QGridLayout;
    grid->setSpacing(0);
    int columns = widgets < kColumns ? widgets : kColumns;
    // Half-way through the children, in the middle of its row.
    const int middle = widgets / 2 / columns * columns + columns / 2 - 1;
    for (int i = 0; i < widgets; ++i) {
      QWidget* w = i == middle + 1 ? static_cast<QWidget*>(new QPushButton("B"))
                                   : static_cast<QWidget*>(new QLabel(QString::number(i % 10)));
      if (i == middle) label = w;
      if (i == middle + 1) button = w;
      grid->addWidget(w, i / columns, i % columns);
    }
    box->addLayout(grid);
  }
  window.show();
  QTimer::singleShot(200, [&] {
    report("textview", text->viewport());
    if (label != nullptr) report("label", label);
    if (button != nullptr) report("button", button);
    say("ready");
  });
  return app.exec();
}
