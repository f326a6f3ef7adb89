/*
 * Builds the save area into the given column. A progress bar, hidden with range 0..100, goes above
 * a row of the label, the read-only folder field and the buttons. Each button's callback is
 * connected with the button itself as context.
 */
#include "app/SaveRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

TSaveRow AddSaveRow(QVBoxLayout* root, const char* folderName,
                    std::initializer_list<TSaveRowButton> buttons) {
  auto* progress = new QProgressBar;
  progress->setObjectName("ProgressBar1");
  progress->setRange(0, 100);
  progress->setVisible(false);
  root->addWidget(progress);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Save to:"));
  auto* folder = new QLineEdit;
  folder->setObjectName(folderName);
  folder->setReadOnly(true);
  row->addWidget(folder, 1);
  for (const auto& b : buttons) {
    auto* button = new QPushButton(b.text);
    button->setObjectName(b.name);
    // Only a button labelled "..." is fixed at 32 pixels wide.
    if (QString(b.text) == "...") button->setFixedWidth(32);
    QObject::connect(button, &QPushButton::clicked, button, b.clicked);
    row->addWidget(button);
  }
  root->addLayout(row);
  return {progress, folder};
}
