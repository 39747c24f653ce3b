// The window at start, the destination derived from the URL, and the join of part files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "CURLProgress.h"
#include "Files.h"
#include "TempDir.h"
#include "WindowTesting.h"
#include "platform/UpDown.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

TEST(WindowStart, ShowsTheInitialValues) {
  ShownWindow window;
  TkvForm &form = window.form;

  EXPECT_EQ(kvForm, &form);
  EXPECT_EQ(form.objectName(), "kvForm");
  EXPECT_EQ(form.windowTitle(), "kvr_pl");
  EXPECT_EQ(form.edt1->text(), "5");
  EXPECT_EQ(form.cbb1->count(), 8);
  EXPECT_EQ(form.cbb1->currentIndex(), 5);
  EXPECT_EQ(form.cbb1->currentText(), "http://127.0.0.1:8642/tessel-demo-64M.bin");
  EXPECT_EQ(form.cbb1->itemText(6), "http://127.0.0.1:8642/tessel-demo-16M.bin");
  EXPECT_EQ(form.cbb1->itemText(7), "http://127.0.0.1:8642/tessel-demo-256M.bin");
  EXPECT_EQ(form.cbb2->currentText(), "tessel-demo-64M.bin");
  EXPECT_EQ(form.cbb2->count(), 1);
  EXPECT_EQ(form.lv1->topLevelItemCount(), 0);
  EXPECT_EQ(form.lbl7->text(), "");
  EXPECT_EQ(form.lbl9->text(), "");
  EXPECT_EQ(form.lbl11->text(), "lbl11");
  EXPECT_EQ(form.lbl12->text(), "lbl12");
  EXPECT_EQ(form.pb1->minimum(), 0);
  EXPECT_EQ(form.pb1->maximum(), 100);
  EXPECT_EQ(form.pb1->value(), 0);
  EXPECT_FALSE(form.CP->IsBuilt());
  EXPECT_EQ(form.pgc1->currentWidget(), form.ts1);
  EXPECT_EQ(form.pgc2->currentWidget(), form.ts3);

  const QStringList columns = {"ID", "Download (KB)", "Percent  ( % )", "Speed ( KB/S )",
                               "Source", ""};
  const int widths[] = {25, 125, 125, 125, 200, 350};
  ASSERT_EQ(form.lv1->columnCount(), columns.size());
  for (int c = 0; c < columns.size(); ++c) {
    EXPECT_EQ(form.lv1->headerItem()->text(c), columns[c]);
    EXPECT_EQ(form.lv1->columnWidth(c), widths[c]) << "column " << c;
  }

  // Only "Download" can be pressed, and it is the default button.
  EXPECT_TRUE(form.btnDw->isVisible());
  EXPECT_TRUE(form.btnDw->isDefault());
  for (QPushButton *hidden : {form.btnSP, form.btnLV, form.btn4, form.btn5, form.btn6})
    EXPECT_FALSE(hidden->isVisible()) << hidden->objectName().toStdString();
}

TEST(WindowStart, UpDownStepsFrom1To30AndTypingIsNotLimited) {
  ShownWindow window;
  TkvForm &form = window.form;
  EXPECT_EQ(form.ud1->Associate(), form.edt1);
  EXPECT_EQ(form.ud1->Position(), 5);

  for (int i = 0; i < 40; ++i)
    form.ud1->StepUp();
  EXPECT_EQ(form.edt1->text(), "30");
  for (int i = 0; i < 40; ++i)
    form.ud1->StepDown();
  EXPECT_EQ(form.edt1->text(), "1");

  form.edt1->selectAll();
  QTest::keyClicks(form.edt1, "250");
  EXPECT_EQ(form.edt1->text(), "250");
}

// Once the window is active the key reaches the URL box's edit field; before (no window
// manager, or one that does not hand a new window the focus) it reaches the box itself.
TEST(WindowStart, EnterInTheUrlBoxPressesDownload) {
  for (bool toTheBox : {false, true}) {
    SCOPED_TRACE(toTheBox ? "the box" : "its edit field");
    ShownWindow window;
    TkvForm &form = window.form;
    BoxRecorder boxes;
    // A count the command refuses at once, so the press shows as its error box.
    form.edt1->setText("abc");
    ASSERT_EQ(form.cbb1->lineEdit()->selectedText(), form.cbb1->currentText());

    QTest::keyClick(toTheBox ? static_cast<QWidget *>(form.cbb1) : form.cbb1->lineEdit(),
                    Qt::Key_Return);

    ASSERT_EQ(boxes.boxes.size(), 1u) << "one Enter, one press";
    EXPECT_EQ(boxes.boxes[0].text, "'abc' is not a valid integer value.");
    EXPECT_EQ(form.cbb1->count(), 8) << "Enter must not add the text to the list";
  }
}

struct UrlCase {
  const char *url;
  const char *destination;
};

TEST(DestinationFromUrl, IsTheTextAfterTheLastSlash) {
  const UrlCase cases[] = {
      {"http://example.org/dir/file.zip", "file.zip"},
      {"http://example.org/dir/", ""},
      {"no-slash-here.bin", "no-slash-here.bin"},
      {"http://example.org/get.php?id=7", "get.php?id=7"},
      {"http://example.org/a%20b.tar.gz#frag", "a%20b.tar.gz#frag"},
  };
  ShownWindow window;
  TkvForm &form = window.form;
  for (const UrlCase &c : cases) {
    // The user has typed a name of their own first; a new URL replaces it.
    form.cbb2->setEditText("my-own-name.bin");
    form.cbb1->lineEdit()->clear();
    QTest::keyClicks(form.cbb1->lineEdit(), c.url);
    EXPECT_EQ(form.cbb1->currentText(), c.url);
    EXPECT_EQ(form.cbb2->currentText(), c.destination) << c.url;
  }
}

TEST(DestinationFromUrl, FollowsAPickFromTheList) {
  ShownWindow window;
  TkvForm &form = window.form;
  form.cbb2->setEditText("typed.bin");
  form.cbb1->setCurrentIndex(7);
  EXPECT_EQ(form.cbb2->currentText(), "tessel-demo-256M.bin");
}

// Part files of a download into dest, as the library leaves them.
std::string MakeParts(const fs::path &dest, int count, int emptyPart = -1) {
  std::string joined;
  for (int i = 0; i < count; ++i) {
    const std::string bytes =
        i == emptyPart ? std::string() : random_bytes(1000 + 37 * i, static_cast<unsigned>(i));
    write_file(dest.string() + std::to_string(i), bytes);
    joined += bytes;
  }
  return joined;
}

bool AnyPartLeft(const fs::path &dest, int count) {
  for (int i = 0; i < count; ++i)
    if (fs::exists(dest.string() + std::to_string(i)))
      return true;
  return false;
}

class Join : public testing::Test {
 protected:
  void SetUp() override {
    dest = dir.path() / "setup.exe";
    destText = dest.string();
  }

  void PrepareJoin(int count) {
    form().DownloadRequest.destPath = destText.c_str();
    form().DownloadRequest.segmentCount = count;
  }

  TkvForm &form() { return window.form; }

  TempDir dir;
  fs::path dest;
  std::string destText;
  ShownWindow window;
  BoxRecorder boxes;
};

TEST_F(Join, AppendsTwelvePartsInNumericOrderAndCountsThemOnTheBar) {
  const std::string joined = MakeParts(dest, 12, /*emptyPart=*/4);
  write_file(dest, "an older file of the same name");
  PrepareJoin(12);
  // The user edits the destination box while the join services events: the join goes on
  // with the names of its own download.
  QTimer::singleShot(0, &form(), [this] { form().cbb2->setEditText("elsewhere.bin"); });

  form().btnSPClick();

  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(form().cbb2->currentText(), "elsewhere.bin");
  EXPECT_EQ(read_file(dest), joined);
  EXPECT_FALSE(AnyPartLeft(dest, 12));
  EXPECT_EQ(form().pb1->maximum(), 12);
  EXPECT_EQ(form().pb1->value(), 12);
}

TEST_F(Join, AMissingPartStopsTheJoinAndLeavesTheDestinationAsItWas) {
  MakeParts(dest, 5);
  fs::remove(dest.string() + "2");
  write_file(dest, "keep me");
  PrepareJoin(5);

  form().btnSPClick();

  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text.toStdString(),
            "Cannot open file \"" + dest.string() + "2\". No such file or directory.");
  EXPECT_EQ(boxes.boxes[0].caption, "orvane- Tessel");
  EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
  EXPECT_EQ(read_file(dest), "keep me");
  EXPECT_EQ(form().pb1->value(), 2);
  // Nothing but the destination and every part file is left behind: the parts go only once
  // the joined file is on disk.
  std::set<std::string> left{dest.filename().string()};
  for (int i : {0, 1, 3, 4})
    left.insert(dest.filename().string() + std::to_string(i));
  EXPECT_EQ(file_names(dir.path()), left);
}

// A crash among the deletions after a join leaves the last parts beside the whole file: a
// second Join removes them and says so. Parts whose bytes the file does not end with, or with a
// gap among them, are no such leftovers: the join fails on the missing part as before and
// every file stays.
TEST_F(Join, PartsLeftByAnInterruptedJoinGoOnlyWhenTheFileHoldsTheirBytes) {
  const struct {
    const char *name;
    std::vector<int> gone;
    bool changeTail;
    bool leftovers;
  } cases[] = {
      {"the first two gone", {0, 1}, false, true},
      {"all but the last gone", {0, 1, 2, 3}, false, true},
      {"the file's last byte differs", {0, 1}, true, false},
      {"a gap among the rest", {0, 2}, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string joined = MakeParts(dest, 5);
    std::string file = joined;
    if (c.changeTail)
      file.back() = static_cast<char>(file.back() ^ 1);
    write_file(dest, file);
    std::set<std::string> parts;
    for (int i = 0; i < 5; ++i)
      if (std::find(c.gone.begin(), c.gone.end(), i) == c.gone.end())
        parts.insert(dest.filename().string() + std::to_string(i));
    for (int i : c.gone)
      fs::remove(dest.string() + std::to_string(i));
    PrepareJoin(5);
    boxes.boxes.clear();

    form().btnSPClick();

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(read_file(dest), file);
    std::set<std::string> left{dest.filename().string()};
    if (c.leftovers) {
      EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Information);
      EXPECT_EQ(boxes.boxes[0].text.toStdString(),
                "\"" + dest.string() + "\" is already joined. " + std::to_string(parts.size()) +
                    " part file(s) left over from an interrupted join held only bytes it has, "
                    "and were removed.");
    } else {
      EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
      EXPECT_TRUE(boxes.boxes[0].text.startsWith("Cannot open file"))
          << boxes.boxes[0].text.toStdString();
      left.insert(parts.begin(), parts.end());
    }
    EXPECT_EQ(file_names(dir.path()), left);
    for (const std::string &name : file_names(dir.path()))
      fs::remove(dir.path() / name);
  }
}

TEST_F(Join, AnEmptyDestinationCannotBeCreatedAndThePartsStay) {
  // The library names the parts of an empty destination by their bare indices.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  write_file("0", "first");
  write_file("1", "second");
  const std::string empty;
  form().DownloadRequest.destPath = empty.c_str();
  form().DownloadRequest.segmentCount = 2;

  form().btnSPClick();
  fs::current_path(before);

  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, "Cannot create file \"\". No such file or directory.");
  EXPECT_EQ(read_file(dir.path() / "0"), "first");
  EXPECT_EQ(read_file(dir.path() / "1"), "second");
  EXPECT_EQ(form().pb1->maximum(), 2);
}

}  // namespace
