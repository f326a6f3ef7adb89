// A long path in a message box or a list row's tooltip: the whole text, and so the file's name
// and the reason after it, lies within the label that shows it, and the label within the
// screen, whether the path's length is one long folder name, many short ones or the name.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>

#include "WindowTestSupport.h"
#include "app/TextUtil.h"

using namespace app_test;

namespace {

const char kReason[] = "holds no audio that Cadenzo can read.";

// Where `label`'s text reaches beyond it or the label beyond the screen: empty when every
// line as the label lays it out fits its width and the label fits the screen's width.
std::string Overflow(QLabel* label) {
  const QRect screen = label->screen()->availableGeometry();
  const QRect shown(label->mapToGlobal(QPoint(0, 0)), label->size());
  if (shown.left() < screen.left() || shown.right() > screen.right())
    return "label " + std::to_string(shown.left()) + ".." + std::to_string(shown.right()) + " beyond the screen's " +
           std::to_string(screen.left()) + ".." + std::to_string(screen.right());
  const int width = label->contentsRect().width() - 2 * label->margin();
  QString text = label->text();
  text.replace(u'\n', QChar::LineSeparator);
  QTextLayout layout(text, label->font());
  QTextOption option;
  option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  std::string why;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (line.naturalTextWidth() > width + 1)
      why += "line of " + std::to_string(int(line.naturalTextWidth())) + " px in a label of " + std::to_string(width) + " px: " +
             text.mid(line.textStart(), line.textLength()).toStdString() + "\n";
  }
  layout.endLayout();
  return why;
}

// The text a reader sees, without the invisible break opportunities and line ends.
std::string Seen(const QString& text) {
  QString s = text;
  s.remove(QChar(0x200B)).remove(u'\n');
  return s.toStdString();
}

struct TLongPath {
  const char* what;
  std::string folder;  // below the test's home
  std::string name;
};

std::vector<TLongPath> LongPaths() {
  std::string shortParts;
  for (int i = 0; i < 20; ++i) shortParts += "/part-" + std::to_string(1000 + i);  // 200 characters
  return {
      {"one folder name of 200 characters", "/" + std::string(200, 'f'), "song.wav"},
      {"200 characters of short folder names", shortParts, "song.wav"},
      {"a file name of 184 characters", "/music", std::string(180, 'n') + ".wav"},
  };
}

using LongPathText = TWindowFixture;

TEST_F(LongPathText, MessageBoxShowsTheWholeTextWithinTheScreen) {
  EnsureQtApp();
  SetErrorReport(nullptr);  // the real message box
  for (const TLongPath& c : LongPaths()) {
    SCOPED_TRACE(c.what);
    const std::string path = home.Root() + c.folder + "/" + c.name;
    const std::string text = NoAudioText(path);
    std::string overflow, seen;
    bool found = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        if (label) {
          found = true;
          overflow = Overflow(label);
          seen = Seen(label->text());
        }
        box->done(0);
      }
    });
    poll.start(0);
    ShowErrorReport(win.get(), text);
    poll.stop();
    ASSERT_TRUE(found);
    EXPECT_EQ(seen, text);
    EXPECT_EQ(overflow, "");
  }
}

TEST_F(LongPathText, RowTooltipShowsTheWholeTextWithinTheScreen) {
  const std::vector<TLongPath> cases = LongPaths();
  std::vector<std::string> files;
  for (const TLongPath& c : cases) {
    std::filesystem::create_directories(home.Root() + c.folder);
    files.push_back(home.Root() + c.folder + "/" + c.name);
    WriteFile(files.back(), "");  // no audio: listed as an error naming the file
  }
  AddByDialog(files);
  ASSERT_GE(Grid()->rowCount(), int(cases.size()));
  for (size_t r = 0; r < cases.size(); ++r) {
    SCOPED_TRACE(cases[r].what);
    ASSERT_EQ(Cell(int(r), gcStatus), "Error");
    const QString tip = Grid()->item(int(r), gcStatus)->toolTip();
    // An empty file: the reader finds nothing it knows.
    const std::string text = NoAudioText(files[r], "Invalid data found when processing input.");
    EXPECT_EQ(Seen(tip), text);
    const QRect cell = Grid()->visualItemRect(Grid()->item(int(r), gcStatus));
    QToolTip::showText(Grid()->viewport()->mapToGlobal(cell.center()), tip, Grid()->viewport());
    QLabel* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QTipLabel") && w->isVisible()) shown = qobject_cast<QLabel*>(w);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(Seen(shown->text()), text);
    EXPECT_EQ(Overflow(shown), "");
    QToolTip::hideText();
  }
}

}  // namespace
