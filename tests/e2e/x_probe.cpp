// A small helper for the whole-run tests on a real display, for what the X tools
// cannot read:
//   x_probe menu <window> <item>...   exits 0 when the window shows exactly a popup
//                                     menu with these items, in this order, none of
//                                     them highlighted; 1 when it shows something
//                                     else (the sizes or the first differing pixel
//                                     go to standard error)
// The menu is compared with one this helper draws itself, with the same toolkit,
// style and fonts on the same display.
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() >= 3 && args[1] == "menu") {
    bool ok = false;
    const WId window = args[2].toULongLong(&ok, 0);
    if (!ok) return 2;
    QMenu menu;
    for (qsizetype i = 3; i < args.size(); ++i) menu.addAction(args[i]);
    menu.ensurePolished();
    menu.resize(menu.sizeHint());
    const QImage want = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage seen =
        QGuiApplication::primaryScreen()->grabWindow(window).toImage().convertToFormat(
            QImage::Format_RGB32);
    if (want.size() != seen.size()) {
      std::fprintf(stderr, "menu size %dx%d, expected %dx%d\n", seen.width(), seen.height(),
                   want.width(), want.height());
      return 1;
    }
    for (int y = 0; y < want.height(); ++y) {
      for (int x = 0; x < want.width(); ++x) {
        if (want.pixel(x, y) != seen.pixel(x, y)) {
          std::fprintf(stderr, "pixel %d,%d differs: %08x, expected %08x\n", x, y, seen.pixel(x, y),
                       want.pixel(x, y));
          return 1;
        }
      }
    }
    return 0;
  }
  std::fprintf(stderr, "usage: x_probe menu <window> <item>...\n");
  return 2;
}
