// The Qt 5 Widgets twin of pellum-test-client (GTK 3): the same controls under the same names,
// and the same lines on standard output (see pellum-test-client.cpp), so that a test can drive
// either. Built on Qt 6 too, as pellum-test-client-qt6. "popup WIDGET" is printed when the widget
// is asked for its context menu, which Qt shows at the press. "menu"/"item" lines are not printed.
// usage: pellum-test-client-qt5 [--class NAME] [--title TEXT] [--position X Y] [--geometry]
//                               [--clock] [--layout combos]
// Qt joins the accessibility bus that the root window's AT_SPI_BUS property names, when the
// session's accessibility is on. SIGUSR1 changes the window's title, as in the GTK clients.

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "ClientLines.h"

namespace {

using pellum::client::say;

// Qt speaks in its own pixels, which QT_SCALE_FACTOR makes larger than the X server's: every
// position printed is in the X server's (root window) pixels, for a screen at the origin.
QPoint toServer(QPoint p) {
  qreal scale = qApp->devicePixelRatio();
  return QPoint(qRound(p.x() * scale), qRound(p.y() * scale));
}

QRect toServer(QRect r) {
  qreal scale = qApp->devicePixelRatio();
  return QRect(toServer(r.topLeft()), QSize(qRound(r.width() * scale), qRound(r.height() * scale)));
}

int buttonNumber(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return 1;
    case Qt::MiddleButton:
      return 2;
    case Qt::RightButton:
      return 3;
    default:
      return 0;
  }
}

// Reports the presses, releases and context-menu requests of the widgets it watches, under
// their names, and lets every event go on as usual.
class Reporter : public QObject {
 public:
  void watch(QWidget* widget, const char* name, QWidget* receiver = nullptr) {
    widget->setObjectName(name);
    named.push_back(widget);
    // A scroll area's mouse events go to its viewport.
    QWidget* target = receiver != nullptr ? receiver : widget;
    names_[target] = name;
    target->installEventFilter(this);
  }

  bool eventFilter(QObject* object, QEvent* event) override {
    auto it = names_.find(object);
    if (it == names_.end()) return false;
    const std::string& name = it->second;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        const QPoint at = toServer(e->globalPosition().toPoint());
#else
        const QPoint at = toServer(e->globalPos());
#endif
        say(std::string(event->type() == QEvent::MouseButtonRelease ? "release " : "press ") +
            name + " " + std::to_string(buttonNumber(e->button())) + " " + std::to_string(at.x()) +
            " " + std::to_string(at.y()));
        break;
      }
      case QEvent::ContextMenu:
        say("popup " + name);
        break;
      default:
        break;
    }
    return false;
  }

  std::vector<QWidget*> named;

 private:
  std::map<QObject*, std::string> names_;
};

}  // namespace

int main(int argc, char** argv) {
  const pellum::client::Options options = pellum::client::parseOptions(argc, argv);
  pellum::client::stampLines = options.clock;
  // The client speaks X11 whatever the session offers: the agent works on X11 only.
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Qt takes the WM_CLASS class from the application's name.
  QCoreApplication::setApplicationName(QString::fromStdString(options.className));
  QApplication app(argc, argv);
  Reporter reporter;

  QMainWindow window;
  window.setWindowTitle(QString::fromStdString(options.title));
  // The signal is taken on the event loop through a pipe that its handler writes to.
  static int signalled[2] = {-1, -1};
  if (::pipe(signalled) == 0) {
    std::signal(SIGUSR1, [](int) { [[maybe_unused]] auto n = ::write(signalled[1], "u", 1); });
    auto* notifier = new QSocketNotifier(signalled[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, [&window] {
      char c = 0;
      [[maybe_unused]] auto n = ::read(signalled[0], &c, 1);
      window.setWindowTitle(window.windowTitle() + " (changed)");
      say("retitled " + window.windowTitle().toStdString());
    });
  }
  window.resize(640, 520);
  window.move(options.left, options.top);

  QMenu* file = window.menuBar()->addMenu("File");
  for (const char* label : {"New", "Open", "Quit"}) {
    QObject::connect(file->addAction(label), &QAction::triggered,
                     [label] { say(std::string("activate ") + label); });
  }
  reporter.watch(window.menuBar(), "menubar");

  auto* central = new QWidget;
  auto* box = new QVBoxLayout(central);
  auto* text = new QTextEdit;
  std::string lines;
  for (int i = 1; i <= 60; ++i)
    lines += "Line " + std::to_string(i) + " of some text to select and copy.\n";
  text->setPlainText(QString::fromStdString(lines));
  text->setLineWrapMode(QTextEdit::NoWrap);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text->setMinimumHeight(200);
  // The whole scroll area is "scrolled", its text "textview", as in the GTK clients.
  reporter.watch(text, "scrolled");
  reporter.watch(text->viewport(), "textview");
  reporter.watch(text->verticalScrollBar(), "vscrollbar");
  box->addWidget(text, 1);

  auto* entry = new QLineEdit("an entry");
  reporter.watch(entry, "entry");
  box->addWidget(entry);

  auto* row = new QHBoxLayout;
  auto* button = new QPushButton("Button");
  reporter.watch(button, "button");
  QObject::connect(button, &QPushButton::clicked, [] { say("clicked button"); });
  auto* check = new QCheckBox("Check");
  reporter.watch(check, "check");
  QObject::connect(check, &QCheckBox::toggled,
                   [](bool on) { say(std::string("toggled check ") + (on ? "on" : "off")); });
  auto* radio1 = new QRadioButton("One");
  auto* radio2 = new QRadioButton("Two");
  radio1->setChecked(true);
  reporter.watch(radio1, "radio1");
  reporter.watch(radio2, "radio2");
  QObject::connect(radio2, &QRadioButton::toggled,
                   [](bool on) { say(std::string("toggled radio2 ") + (on ? "on" : "off")); });
  for (QWidget* w : std::vector<QWidget*>{button, check, radio1, radio2}) row->addWidget(w);
  row->addStretch(1);
  box->addLayout(row);

  if (options.layout == "combos") {
    // A combo box with a line edit of its own, whose text part is "editcombo", and a plain one.
    auto* combos = new QHBoxLayout;
    auto* editable = new QComboBox;
    auto* plain = new QComboBox;
    for (QComboBox* c : {editable, plain}) {
      c->addItems({"First", "Second"});
      combos->addWidget(c);
    }
    editable->setEditable(true);
    reporter.watch(editable->lineEdit(), "editcombo");
    reporter.watch(plain, "combo");
    combos->addStretch(1);
    box->addLayout(combos);
  }

  auto* scale = new QSlider(Qt::Horizontal);
  scale->setRange(0, 100);
  reporter.watch(scale, "scale");
  box->addWidget(scale);
  window.setCentralWidget(central);

  // The menu bar's one item has no widget of its own: it is named after it is laid out.
  window.show();
  QTimer::singleShot(200, [&] {
    say("ready");
    if (!options.geometry) return;
    auto report = [](const std::string& name, QRect logical) {
      QRect r = toServer(logical);
      say("geometry " + name + " " + std::to_string(r.x()) + " " + std::to_string(r.y()) + " " +
          std::to_string(r.width()) + " " + std::to_string(r.height()));
    };
    auto frame = [](QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
    for (QWidget* w : reporter.named) {
      if (w != scale) report(w->objectName().toStdString(), frame(w));
    }
    QRect item = window.menuBar()->actionGeometry(file->menuAction());
    report("filemenu", QRect(window.menuBar()->mapToGlobal(item.topLeft()), item.size()));
    report("scale", frame(scale));  // the last line, as in the other clients
  });
  return app.exec();
}
