#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "platform/Dialogs.h"
#include "platform/Exceptions.h"
#include "platform/Ticks.h"

namespace {

struct ShownBox {
  QString text;
  QString caption;
  MessageIcon icon;
};

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures this, so TearDown() has to remove the hook before the fixture is destroyed.
    SetMessageBoxHook(
        [this](QWidget *, const QString &text, const QString &caption, MessageIcon icon) {
          shown.push_back({text, caption, icon});
          return IDOK;
        });
  }
  void TearDown() override { SetMessageBoxHook({}); }

  std::vector<ShownBox> shown;
};

// Just the last character counts, and it must sort strictly after '.', which is 0x2E. '/' is 0x2F
// and gets a full stop, ')' is 0x29 and gets none, and neither does '.' itself. An empty message
// has no last character and stays empty.
TEST_F(DialogsTest, ExceptionHandlerAddsAFullStopOnlyAfterCharactersSortingAfterIt) {
  const std::tuple<const char *, const char *> cases[] = {
      {"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
      {"Stream read error", "Stream read error."},
      {"Cannot open file \"/tmp/x0\". No such file or directory",
       "Cannot open file \"/tmp/x0\". No such file or directory."},
      {"Done.", "Done."},
      {"Really!", "Really!"},  // '!' sorts before '.'
      {"(ends in a paren)", "(ends in a paren)"},
      {"ends in a slash/", "ends in a slash/."},  // '/' sorts right after '.'
      {"count 7", "count 7."},
      {"", ""},
      {"Datei \"\xC3\xA4\"", "Datei \"\xC3\xA4\""},  // '"' sorts before '.'
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "Gr\xC3\xB6\xC3\x9F"
       "e."},
  };
  for (const auto &[message, expected] : cases) {
    shown.clear();
    HandleException(Exception(QString::fromUtf8(message)));
    // An ASSERT, because the lines below read shown[0], which must exist.
    ASSERT_EQ(shown.size(), 1u) << message;
    EXPECT_EQ(shown[0].text.toStdString(), expected);
    EXPECT_EQ(shown[0].caption, QApplication::applicationDisplayName());
    EXPECT_EQ(shown[0].icon, MessageIcon::Error);
  }
}

// A handler that let an exception out while reporting another would turn a shown error into a
// crash, so a failure of the box must end inside it.
TEST_F(DialogsTest, HandlerTakesAnyStandardExceptionAndSwallowsAFailingBox) {
  HandleException(std::runtime_error("plain failure"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "plain failure.");

  // Replaces the recording hook of the fixture; TearDown() clears this one as well.
  SetMessageBoxHook([](QWidget *, const QString &, const QString &, MessageIcon) -> int {
    throw std::runtime_error("the box itself failed");
  });
  EXPECT_NO_THROW(HandleException(std::runtime_error("x")));
}

TEST_F(DialogsTest, CurrentExceptionOfAnyTypeIsShown) {
  try {
    throw EConvertError(QStringLiteral("'x' is not a valid integer value"));
  } catch (...) {
    // Takes no argument and looks at the exception in flight, so it has to be called inside the
    // catch block.
    HandleCurrentException();
  }
  try {
    // An int carries no message, so a fixed text stands in, and it gets its full stop like the
    // others.
    throw 42;
  } catch (...) {
    HandleCurrentException();
  }
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "'x' is not a valid integer value.");
  EXPECT_EQ(shown[1].text, "Unknown exception.");
  EXPECT_EQ(shown[1].icon, MessageIcon::Error);
}

TEST_F(DialogsTest, MessageBoxGoesThroughTheHookWithItsArguments) {
  QWidget owner;
  QWidget *seenOwner = nullptr;
  SetMessageBoxHook([&](QWidget *o, const QString &text, const QString &caption, MessageIcon icon) {
    seenOwner = o;
    shown.push_back({text, caption, icon});
    // Differs from the IDOK of the fixture's hook, so the result must come from this hook
    // unchanged.
    return 7;
  });
  EXPECT_EQ(
      MessageBoxA(&owner, "Download done\r\nsecond line", "Caption", MessageIcon::Information), 7);
  EXPECT_EQ(seenOwner, &owner);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Download done\r\nsecond line");  // shown as given, no full stop
  EXPECT_EQ(shown[0].caption, "Caption");
  EXPECT_EQ(shown[0].icon, MessageIcon::Information);
}

TEST_F(DialogsTest, QuestionBoxIsYesOnlyWhenTheHookSaysYes) {
  for (const int answer : {IDYES, IDNO, IDOK}) {
    SetMessageBoxHook(
        [&](QWidget *, const QString &text, const QString &caption, MessageIcon icon) {
          shown.push_back({text, caption, icon});
          return answer;
        });
    EXPECT_EQ(QuestionBox(nullptr, "Replace it?", "Caption"), answer == IDYES ? IDYES : IDNO);
  }
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "Replace it?");
  EXPECT_EQ(shown[0].icon, MessageIcon::Question);
}

// The real box, answered by keys and a click; shown without its modal loop, so that a key it
// ignores fails the test instead of leaving it waiting.
TEST(QuestionBoxTest, EnterAndEscapeSayNoAndYesMustBeChosen) {
  const auto answerWith = [](std::function<void(QMessageBox *)> act) {
    const std::unique_ptr<QMessageBox> box = MakeQuestionBox(nullptr, "Stop it?", "Caption");
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    box->show();
    act(box.get());
    EXPECT_FALSE(box->isVisible()) << "the box is still up";
    return box->standardButton(box->clickedButton());
  };
  EXPECT_EQ(answerWith([](QMessageBox *box) { QTest::keyClick(box, Qt::Key_Return); }),
            QMessageBox::No);
  EXPECT_EQ(answerWith([](QMessageBox *box) { QTest::keyClick(box, Qt::Key_Escape); }),
            QMessageBox::No);
  EXPECT_EQ(answerWith([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); }),
            QMessageBox::Yes);
}

// A box is as wide as its caption needs in a title bar, whatever its text: the completion box's
// short text cut its caption off.
TEST(MessageBoxTest, IsWideEnoughForItsCaption) {
  for (const QString &text :
       {QStringLiteral("Done"),
        QStringLiteral("Download succesfully accomplished !!!\r\nZUVARUROVADUVARE")}) {
    SCOPED_TRACE(text.toStdString());
    const QString caption = QStringLiteral("Libcurl based downloader");
    const std::unique_ptr<QMessageBox> box =
        MakeMessageBox(nullptr, text, caption, MessageIcon::Information, QMessageBox::Ok);
    box->show();
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GE(box->width(),
              QFontMetrics(bold).horizontalAdvance(caption) + 6 * QFontMetrics(bold).height());
    EXPECT_GE(box->width(), CaptionWidth(*box, caption));
  }
}

// The counter is read between two readings of the same clock and must lie between them. If before
// is 0xFFFFFFFE, ticks 1 and after 2, the differences are 3 and 4, so the check still passes.
TEST(TicksTest, FollowsTheMonotonicClockInMillisecondsModulo2To32) {
  // Makes sure the real clock is in use, not a count set earlier.
  SetTickCountForTesting(std::nullopt);
  const auto steadyMs = [] {
    // The cast keeps the low 32 bits, which is the modulo of the test's name.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint32_t before = steadyMs();
  const std::uint32_t ticks = GetTickCount();
  const std::uint32_t after = steadyMs();
  // Unsigned differences, so the check holds across a wrap as well.
  EXPECT_LE(static_cast<std::uint32_t>(ticks - before), static_cast<std::uint32_t>(after - before));
}

// 0xFFFFFFFF - 5 is 0xFFFFFFFA, six steps before the wrap to 0. From there to 70 is 6 + 70 = 76,
// which the unsigned subtraction gives although the later value is smaller.
TEST(TicksTest, ASetCountHoldsUntilChangedAndWrapsAsUnsigned) {
  SetTickCountForTesting(0xFFFFFFFFu - 5);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFAu);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFAu);
  const std::uint32_t start = GetTickCount();
  SetTickCountForTesting(70);
  EXPECT_EQ(static_cast<std::uint32_t>(GetTickCount() - start), 76u);
  // Hands the counter back to the real clock, as a set count would otherwise hold for later tests.
  SetTickCountForTesting(std::nullopt);
}

}  // namespace
