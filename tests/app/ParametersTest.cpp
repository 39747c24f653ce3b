// The "Parameters ..." tab: each setting does what it says and comes back at the next start.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>

#include "Files.h"
#include "ParametersPage.h"
#include "TempDir.h"
#include "WindowTesting.h"

using namespace tessel::test;

namespace {

TEST(Parameters, TheTabHoldsAGroupForEachConcern) {
  ShownWindow window;
  QStringList titles;
  for (const QGroupBox *group : window.form.ts2->findChildren<QGroupBox *>())
    titles.append(group->title());
  EXPECT_EQ(titles, (QStringList{"Downloads", "Connection", "Requests", "Sites", "Notifications",
                                 "Window", "Remote control"}));
}

TEST(Parameters, TheDefaultFolderIsWhereTheDestinationBoxGoesAndComesBack) {
  IsolatedSettings settings;
  TempDir folder;
  const QString path = QString::fromStdString(folder.path().string());
  {
    ShownWindow window(&settings);
    QLineEdit *box = window.form.parameters()->folderBox();
    box->clear();
    QTest::keyClicks(box, path + "/");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->text(), path);
    EXPECT_EQ(window.form.cbb2->currentText(), path + "/tessel-demo-64M.bin");

    // A folder that is not there is refused, and the one before stays.
    box->clear();
    QTest::keyClicks(box, path + "/missing");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->text(), path);
    EXPECT_EQ(window.form.statusBar()->currentMessage(), "Not a folder: " + path + "/missing");
  }
  ShownWindow next(&settings);
  EXPECT_EQ(next.form.parameters()->folderBox()->text(), path);
  EXPECT_EQ(next.form.cbb2->currentText(), path + "/tessel-demo-64M.bin");
}

TEST(Parameters, TheWindowComesBackAsItWasLeftUnlessTurnedOff) {
  IsolatedSettings settings;
  {
    ShownWindow first(&settings);
    first.form.setGeometry(40, 30, 700, 450);
    first.form.close();
  }
  {
    ShownWindow second(&settings);
    EXPECT_EQ(second.form.geometry(), QRect(40, 30, 700, 450));
    second.form.showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.form.isMaximized(); }, 5000));
    second.form.close();
  }
  {
    ShownWindow third(&settings);
    EXPECT_TRUE(third.form.isMaximized());
    third.form.parameters()->rememberWindowBox()->click();
    third.form.close();
  }
  ShownWindow fourth(&settings);
  EXPECT_FALSE(fourth.form.isMaximized());
  const QRect formPlace = fourth.form.geometry();
  fourth.form.close();
  ShownWindow fresh;
  EXPECT_EQ(formPlace, fresh.form.geometry()) << "the form's own place";
  EXPECT_FALSE(fourth.form.parameters()->rememberWindowBox()->isChecked());
}

}  // namespace
