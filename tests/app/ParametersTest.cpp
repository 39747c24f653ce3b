// The "Parameters ..." tab: each setting does what it says and comes back at the next start.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "Files.h"
#include "ParametersPage.h"
#include "TempDir.h"
#include "WindowTesting.h"

using namespace tessel::test;

namespace {

// The titles are compared as one ordered list, so a group added, renamed or moved makes this fail.
// findChildren searches nested widgets too: a group box placed inside another would be listed as
// well.
TEST(Parameters, TheTabHoldsAGroupForEachConcern) {
  ShownWindow window;
  QStringList titles;
  for (const QGroupBox *group : window.form.ts2->findChildren<QGroupBox *>())
    titles.append(group->title());
  EXPECT_EQ(titles, (QStringList{"Downloads", "Connection", "Requests", "Sites", "Notifications",
                                 "Window", "Remote control"}));
}

// Two windows over one IsolatedSettings stand for two starts of the program. The inner block ends
// the first window before the second is built, so the second can only know the folder from the
// settings.
TEST(Parameters, TheDefaultFolderIsWhereTheDestinationBoxGoesAndComesBack) {
  IsolatedSettings settings;
  TempDir folder;
  const QString path = QString::fromStdString(folder.path().string());
  {
    ShownWindow window(&settings);
    QLineEdit *box = window.form.parameters()->folderBox();
    box->clear();
    // Typed with a slash at its end, which the box has dropped once Return is pressed.
    QTest::keyClicks(box, path + "/");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->text(), path);
    // The destination is the folder joined to a file name: /tmp/d would give
    // /tmp/d/tessel-demo-64M.bin.
    EXPECT_EQ(window.form.cbb2->currentText(), path + "/tessel-demo-64M.bin");

    // A folder that is not there is refused, and the one before stays.
    box->clear();
    QTest::keyClicks(box, path + "/missing");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->text(), path);
    EXPECT_EQ(window.form.statusBar()->currentMessage(), "Not a folder: " + path + "/missing");
  }
  ShownWindow next(&settings);
  // The missing folder was the last one typed, so this also shows that a refused entry does not
  // replace the saved one.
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
    // The window system may maximize later than the call returns; closing before that could leave
    // the window in its normal state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.form.isMaximized(); }, 5000));
    second.form.close();
  }
  {
    ShownWindow third(&settings);
    EXPECT_TRUE(third.form.isMaximized());
    // Turned off while the window is maximized, so the next start has a maximized state behind it
    // that it must not take up.
    third.form.parameters()->rememberWindowBox()->click();
    third.form.close();
  }
  ShownWindow fourth(&settings);
  EXPECT_FALSE(fourth.form.isMaximized());
  const QRect formPlace = fourth.form.geometry();
  fourth.form.close();
  ShownWindow fresh;
  EXPECT_EQ(formPlace, fresh.form.geometry()) << "the form's own place";
  // close() hides the window without destroying it, so its box can still be read.
  EXPECT_FALSE(fourth.form.parameters()->rememberWindowBox()->isChecked());
}

// A box reached by its mnemonic scrolls into view, as one reached by Tab does: the keys that
// follow go into, or the switch toggles, something the user sees.
TEST(Parameters, ABoxReachedByItsMnemonicScrollsIntoView) {
  IsolatedSettings settings;
  ShownWindow window(&settings);
  window.form.resize(700, 450);  // shorter than the groups: the tab scrolls
  window.form.activateWindow();
  // A widget has the focus only in an active window, so hasFocus() below depends on this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window.form));
  window.form.pgc1->setCurrentWidget(window.form.ts2);
  auto *area = window.form.ts2->findChild<QScrollArea *>("scrParameters");
  ASSERT_NE(area, nullptr);
  const struct {
    Qt::Key key;
    const char *box;
  } cases[] = {
      {Qt::Key_L, "edtSite"}, {Qt::Key_T, "chkCloseToTray"}, {Qt::Key_F, "edtDefaultFolder"}};
  // One window serves all the cases: each starts from the scroll position the one before left.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.box);
    auto *box = window.form.parameters()->findChild<QWidget *>(c.box);
    ASSERT_NE(box, nullptr);
    QTest::keyClick(&window.form, c.key, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->hasFocus(); }, 5000));
    // The box in the viewport's coordinates, where a box scrolled off the top has a negative y.
    // All of it must be inside: in a viewport 300 high, a box 24 high at y 290 fails.
    const QRect shown(box->mapTo(area->viewport(), QPoint(0, 0)), box->size());
    EXPECT_TRUE(area->viewport()->rect().contains(shown))
        << shown.y() << "+" << shown.height() << " in " << area->viewport()->height();
  }
}

// Enter in the password box sets the site's login, as a login form does.
TEST(Parameters, EnterInALoginsBoxSetsIt) {
  IsolatedSettings settings;
  ShownWindow window(&settings);
  ParametersPage *page = window.form.parameters();
  auto *site = page->findChild<QLineEdit *>("edtSite");
  auto *user = page->findChild<QLineEdit *>("edtSiteUser");
  auto *password = page->findChild<QLineEdit *>("edtSitePassword");
  auto *sites = page->findChild<QTreeWidget *>("lvSites");
  ASSERT_TRUE(site && user && password && sites);
  QTest::keyClicks(site, "files.example:8080");
  QTest::keyClicks(user, "ann");
  QTest::keyClicks(password, "s3cret");
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_EQ(sites->topLevelItemCount(), 1);
  EXPECT_EQ(sites->topLevelItem(0)->text(0), "files.example:8080");
  EXPECT_EQ(sites->topLevelItem(0)->text(1), "ann");
  // The list shows this word where the password would be, not the password itself.
  EXPECT_EQ(sites->topLevelItem(0)->text(2), "kept");
  EXPECT_TRUE(password->text().isEmpty());
  EXPECT_FALSE(window.form.Downloading()) << "Enter reached the Download button";
}

}  // namespace
