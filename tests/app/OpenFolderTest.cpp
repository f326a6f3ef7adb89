// "Open" hands only an existing folder to the desktop; any other text goes nowhere.
#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <filesystem>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/MainWindow.h"

using namespace app_test;

namespace {

// Collects the file URLs that QDesktopServices would pass to the desktop. The slot must stay named
// open, because setUrlHandler below finds it by that name.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

TEST(OpenDir, OpensOnlyAnExistingFolder) {
  TTempHome home;
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  const std::string folder = home.Root() + "/out dir";
  std::filesystem::create_directories(folder);
  WriteFile(home.Root() + "/file.txt", "x");
  EXPECT_TRUE(opendir(folder));
  EXPECT_FALSE(opendir(home.Root() + "/file.txt"));
  EXPECT_FALSE(opendir(home.Root() + "/missing"));
  // Text that looks like a shell command is not an existing folder, so opendir refuses it and the
  // handler never sees it.
  EXPECT_FALSE(opendir("\"/tmp\" & touch pwned"));
  QDesktopServices::unsetUrlHandler("file");
  // The handler is unset before counting. Exactly one URL means that only the real folder reached
  // the desktop.
  ASSERT_EQ(catcher.urls.size(), 1u);
  EXPECT_EQ(catcher.urls[0].toLocalFile().toStdString(), folder);
}

}  // namespace

#include "OpenFolderTest.moc"
