// Return in a field of the ID3 editor, the Cutter or the Merger presses no button: none of
// them has a default action, and a press there would delete the cover, open a file dialog or
// start a job.
#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <functional>

#include "WindowTestSupport.h"
#include "app/CutterWindow.h"
#include "app/JoinWindow.h"
#include "app/TagsWindow.h"

namespace {

using namespace app_test;

struct ReturnKey : TWindowFixture {
  // Shows `dialog`, sends Return and Enter to every field and list in it, and lists each
  // button that answered.
  std::vector<std::string> ButtonsPressedByReturn(QDialog* dialog) {
    dialog->show();
    std::vector<std::string> pressed;
    std::vector<QMetaObject::Connection> spies;
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
      spies.push_back(QObject::connect(b, &QAbstractButton::pressed, [&pressed, b] {
        pressed.push_back(b->objectName().toStdString());
      }));
      spies.push_back(QObject::connect(b, &QAbstractButton::clicked, [&pressed, b] {
        pressed.push_back(b->objectName().toStdString());
      }));
    }
    std::vector<QWidget*> fields;
    for (QLineEdit* e : dialog->findChildren<QLineEdit*>()) fields.push_back(e);
    for (QComboBox* c : dialog->findChildren<QComboBox*>()) fields.push_back(c);
    EXPECT_FALSE(fields.empty());
    for (QWidget* field : fields) {
      field->setEnabled(true);
      field->setFocus();
      for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        const size_t before = pressed.size();
        QTest::keyClick(field, key);
        for (size_t i = before; i < pressed.size(); ++i)
          pressed[i] += " (from " + field->objectName().toStdString() + ")";
      }
    }
    for (const auto& c : spies) QObject::disconnect(c);
    EXPECT_TRUE(dialog->isVisible()) << "Return closed the window";
    return pressed;
  }
};

TEST_F(ReturnKey, PressesNothingInTheEditorTheCutterOrTheMerger) {
  // A press would open a dialog: each chooser records instead of blocking.
  TFrmTags tags(win.get());
  tags.ChooseOpenPicture = [] { return std::string(); };
  tags.ChooseSavePicture = [] { return std::string(); };
  TFrmCut cut(win.get());
  cut.ChooseFile = [] { return std::string(); };
  cut.ChooseFolder = [] { return std::string(); };
  TFrmJoin join(win.get());
  join.ChooseFiles = [] { return std::vector<std::string>(); };
  join.ChooseFolder = [] { return std::string(); };
  const std::pair<const char*, QDialog*> windows[] = {{"ID3 editor", &tags}, {"Cutter", &cut}, {"Merger", &join}};
  for (const auto& [name, dialog] : windows) {
    const std::vector<std::string> pressed = ButtonsPressedByReturn(dialog);
    std::string list;
    for (const std::string& p : pressed) list += p + "\n";
    EXPECT_TRUE(pressed.empty()) << name << ":\n" << list;
    dialog->hide();
  }
}

}  // namespace
