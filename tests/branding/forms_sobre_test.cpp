// The About box: design, texts, the scrolling project line and the About-box slot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include "ufrmSobreCR.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace selvora {
namespace {

// Tests the About box TFrmSobreCR with gtest: its fixed layout and texts, the tab-list button of
// its page control, the title, version and project setters, the global slot FrmSobreCR that
// AbreSobre fills, and the scrolling project label. Each test builds a box on the stack or opens
// one through AbreSobre. The AboutBox fixture then deletes whatever the slot holds and checks that
// no About box is left among the top-level widgets. The scrolling tests call Tick() by hand and
// compare against TextoMovel(), the caption plus padding blanks. They count the box's active
// QTimer children to show that only one timer runs, and only while the box is shown.
const QString kTitle = QStringLiteral("Quorvane - Buscando o futuro");

// Counts the top-level widgets that cast to TFrmSobreCR, after flushing pending deferred deletes.
int BoxesInExistence() {
  // Without this flush, a box only scheduled with deleteLater would still be listed and counted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int count = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<TFrmSobreCR*>(w) != nullptr) ++count;
  }
  return count;
}

// Counts the active timers among all QTimer descendants of owner. findChildren searches
// recursively by default, so the project label's timer inside the box is counted and a stopped
// timer is not.
int RunningTimers(const QObject& owner) {
  int count = 0;
  for (const QTimer* timer : owner.findChildren<QTimer*>()) {
    if (timer->isActive()) ++count;
  }
  return count;
}

class AboutBox : public ::testing::Test {
 protected:
  void TearDown() override {
    // Deleting a null pointer does nothing, so tests that never called AbreSobre pass here too.
    // The next check expects the box's destruction to have reset the global slot to null.
    delete FrmSobreCR;
    EXPECT_EQ(FrmSobreCR, nullptr);
    EXPECT_EQ(BoxesInExistence(), 0);
  }
};

TEST_F(AboutBox, Design) {
  TFrmSobreCR box;
  // The constructor alone is expected to show the box.
  EXPECT_TRUE(box.isVisible());
  EXPECT_EQ(box.size(), QSize(776, 478));
  // Equal minimum and maximum sizes fix the size.
  EXPECT_EQ(box.minimumSize(), box.maximumSize());  // cannot be resized
  EXPECT_TRUE(box.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(box.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(box.windowTitle(), "FrmSobreCR");
  EXPECT_EQ(box.palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(box.geometry().center(), QGuiApplication::primaryScreen()->geometry().center());

  struct LabelCase {
    const QLabel* label;
    const char* text;
    QPoint pos;
    int pixelSize;
    QColor colour;
  };
  // The value labels use the palette's default text colour, while the three captions are dark red.
  const QColor text = box.palette().color(QPalette::WindowText);
  const LabelCase labels[] = {
      {box.Label1, "Projeto:", {456, 184}, 16, QColor(128, 0, 0)},
      {box.Label2, "Versão", {456, 232}, 16, QColor(128, 0, 0)},
      {box.Label3, "Atualização", {456, 288}, 16, QColor(128, 0, 0)},
      {box.jvbLabelProject, "outro", {456, 200}, 24, text},
      {box.jvLabelVersao, "1.0.0.0 Beta", {456, 248}, 24, text},
  };
  for (const LabelCase& c : labels) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.label->text(), c.text);
    EXPECT_EQ(c.label->pos(), c.pos);
    // Each label is expected to be resized to its own size hint.
    EXPECT_EQ(c.label->size(), c.label->sizeHint());
    EXPECT_EQ(c.label->font().pixelSize(), c.pixelSize);
    EXPECT_EQ(c.label->palette().color(QPalette::WindowText), c.colour);
  }
  // Before set_iProject, the project line shows its design text "outro" and stands still.
  EXPECT_FALSE(box.jvbLabelProject->Scrolling());
  EXPECT_FALSE(box.jvbLabelProject->Timer().isActive());

  EXPECT_EQ(box.FrameLogo1->geometry(), QRect(432, 0, 340, 163));
  EXPECT_EQ(box.FrameLogo1->Image1->geometry(), QRect(0, 0, 340, 163));
  EXPECT_EQ(box.FrameLogo1->Image1->pixmap().size(), QSize(341, 162));

  ASSERT_EQ(box.cxPageControl1->count(), 2);
  EXPECT_EQ(box.cxPageControl1->geometry(), QRect(0, 0, 433, 478));
  EXPECT_EQ(box.cxPageControl1->tabText(0), "Sobre");
  EXPECT_EQ(box.cxPageControl1->tabText(1), "Colaboradores");
  EXPECT_EQ(box.cxPageControl1->currentWidget(), box.cxTabSheet1);
  // The second tab is expected to have no child widgets at all.
  EXPECT_TRUE(box.cxTabSheet2->children().isEmpty());

  const QPlainTextEdit& memo = *box.mmo1;
  EXPECT_EQ(memo.parentWidget(), box.cxTabSheet1);
  EXPECT_EQ(memo.geometry(), box.cxTabSheet1->rect());
  EXPECT_EQ(memo.lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(memo.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(memo.isReadOnly());
  EXPECT_EQ(memo.font().pixelSize(), 11);
  const QTextDocument& note = *memo.document();
  // Each line of the memo text is its own block. For example, block 2 ends in a space and block 3
  // carries on with "máquina.".
  ASSERT_EQ(note.blockCount(), 11);
  EXPECT_EQ(note.findBlockByNumber(0).text(), "Olá!");
  EXPECT_EQ(note.findBlockByNumber(2).text(),
            "Este aplicativo foi desenvolvido para sanar um problema que estou tendo com minha ");
  EXPECT_EQ(note.findBlockByNumber(3).text(), "máquina.");
  EXPECT_EQ(note.findBlockByNumber(9).text(), "T+");
  EXPECT_FALSE(note.findBlockByNumber(10).text().isEmpty());
}

TEST_F(AboutBox, TabListButtonPicksATab) {
  TFrmSobre box;
  QToolButton& button = box.cxPageControl1->BotaoLista();
  EXPECT_EQ(box.cxPageControl1->cornerWidget(Qt::TopRightCorner), &button);
  QMenu& menu = *button.menu();
  // The test does not pop the menu up. It emits aboutToShow itself, and the menu is expected to
  // fill with one checkable entry per tab at that point.
  emit menu.aboutToShow();
  ASSERT_EQ(menu.actions().size(), 2);
  EXPECT_EQ(menu.actions().at(0)->text(), "Sobre");
  EXPECT_TRUE(menu.actions().at(0)->isChecked());
  menu.actions().at(1)->trigger();
  EXPECT_EQ(box.cxPageControl1->currentWidget(), box.cxTabSheet2);
}

// One arrow, the button's own: no menu indicator beside it. The reference is a plain
// arrow button without a menu, on the same page control (same palette, font, state).
TEST_F(AboutBox, TabListButtonDrawsOneArrowAndHasAName) {
  // Both buttons share the same page control as parent, so palette, font and state match. Any
  // pixel difference in the grabs then comes from extra drawing such as a menu indicator.
  TcxPageControl pages(nullptr);
  QToolButton& button = pages.BotaoLista();
  EXPECT_EQ(button.accessibleName(), "Lista de abas");
  ASSERT_NE(button.menu(), nullptr);

  QToolButton plain(&pages);
  plain.setArrowType(button.arrowType());
  plain.setAutoRaise(button.autoRaise());
  plain.resize(button.size());
  const QImage drawn = button.grab().toImage();
  const QImage reference = plain.grab().toImage();
  ASSERT_FALSE(drawn.isNull());
  EXPECT_TRUE(drawn == reference) << "the tab-list button draws more than its arrow";
}

TEST_F(AboutBox, TextsReadBackAndShow) {
  struct Case {
    QString title;
    const char* caption;
  };
  // The caption is "Sobre - " followed by the title, so an empty title leaves "Sobre - " with its
  // trailing space.
  const Case cases[] = {{kTitle, "Sobre - Quorvane - Buscando o futuro"}, {"", "Sobre - "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    TFrmSobreCR box;
    // All three getters start empty, before any setter is called.
    EXPECT_EQ(box._iProject(), "");
    EXPECT_EQ(box._iVersion(), "");
    EXPECT_EQ(box._iTitle(), "");
    box.set_iVersion("1.0.0.1");
    box.set_iTitle(c.title);
    EXPECT_EQ(box.windowTitle(), c.caption);
    EXPECT_EQ(box._iTitle(), c.title);
    EXPECT_EQ(box.jvLabelVersao->text(), "1.0.0.1");
    EXPECT_EQ(box.jvLabelVersao->size(), box.jvLabelVersao->sizeHint());
    EXPECT_EQ(box._iVersion(), "1.0.0.1");
  }
}

TEST_F(AboutBox, ClosingOnlyHides) {
  AbreSobre("Selvora", "1.0.0.1", kTitle);
  QPointer<TFrmSobreCR> box = FrmSobreCR;
  EXPECT_TRUE(box->isVisible());
  box->close();
  // Runs any deferred deletion, so the QPointer would read null here if closing had destroyed the
  // box.
  QCoreApplication::processEvents();
  ASSERT_FALSE(box.isNull());
  EXPECT_TRUE(box->isHidden());
  EXPECT_EQ(FrmSobreCR, box);
}

TEST_F(AboutBox, OpeningReplacesTheBoxInTheSlot) {
  struct Case {
    const char* name;
    bool closeFirst;
  };
  // The old box is replaced both when it is on screen and when it was closed (hidden) first.
  for (const Case& c : {Case{"box on screen", false}, Case{"hidden box", true}}) {
    SCOPED_TRACE(c.name);
    AbreSobre("Selvora", "1.0.0.1", kTitle);
    QPointer<TFrmSobreCR> old = FrmSobreCR;
    old->mmo1->selectAll();
    // selectAll followed by typing replaces the old memo text. The fresh box must not carry
    // "digitado" over.
    QTest::keyClicks(old->mmo1, "digitado");
    old->cxPageControl1->setCurrentIndex(1);
    if (c.closeFirst) old->close();

    AbreSobre("Selvora", "1.0.0.1", kTitle);
    // Checked before BoxesInExistence flushes deferred deletes, so the old box must already be
    // gone when AbreSobre returns.
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(BoxesInExistence(), 1);
    TFrmSobreCR& box = *FrmSobreCR;
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(box.geometry().center(), QGuiApplication::primaryScreen()->geometry().center());
    EXPECT_EQ(box.windowTitle(), "Sobre - Quorvane - Buscando o futuro");
    EXPECT_EQ(box.jvLabelVersao->text(), "1.0.0.1");
    EXPECT_EQ(box._iProject(), "Selvora");
    // The new box starts on the first tab with the original 11-block note, even though the old one
    // was left on tab 1.
    EXPECT_EQ(box.cxPageControl1->currentWidget(), box.cxTabSheet1);
    EXPECT_EQ(box.mmo1->document()->blockCount(), 11);
    EXPECT_FALSE(box.mmo1->toPlainText().contains("digitado"));
    EXPECT_TRUE(box.jvbLabelProject->Timer().isActive());
  }
}

TEST_F(AboutBox, ProjectLineScrollsOneCharacterPerTick) {
  TFrmSobreCR box;
  box.set_iProject("Selvora");
  TJvBehaviorLabel& line = *box.jvbLabelProject;
  EXPECT_TRUE(line.Scrolling());
  EXPECT_EQ(line.Timer().interval(), 50);
  // Only the label's timer runs in the whole box.
  EXPECT_EQ(RunningTimers(box), 1);

  // Sized to the caption; the moving text is the caption and enough blanks to fill it.
  QLabel caption("Selvora");
  caption.setFont(line.font());
  // The label is sized to the bare caption "Selvora", not to the longer moving text.
  EXPECT_EQ(line.size(), caption.sizeHint());
  const QString moving = line.TextoMovel();
  ASSERT_TRUE(moving.startsWith("Selvora"));
  // "Selvora" has 7 characters, so everything after index 7 is padding.
  const QString blanks = moving.mid(7);
  const QFontMetrics metrics(line.font());
  EXPECT_EQ(blanks.trimmed(), "");
  // The blanks are the fewest spaces whose width reaches the label width. One space fewer falls
  // short.
  EXPECT_GE(metrics.horizontalAdvance(blanks), line.width());
  EXPECT_LT(metrics.horizontalAdvance(blanks.mid(1)), line.width());
  EXPECT_EQ(line.text(), moving);

  // Each tick moves the first character to the end: "Selvora"+blanks becomes "elvora"+blanks+"S".
  line.Tick();
  EXPECT_EQ(line.text(), "elvora" + blanks + "S");
  line.Tick();
  EXPECT_EQ(line.text(), "lvora" + blanks + "Se");
  // Two ticks are already done, so this loop brings the total to moving.size() ticks, one full
  // rotation.
  for (qsizetype i = 2; i < moving.size(); ++i) line.Tick();
  EXPECT_EQ(line.text(), moving);  // a full turn

  // Stopping restores the plain caption and stops the timer. Restarting begins again from the
  // unrotated moving text.
  line.SetScrolling(false);
  EXPECT_EQ(line.text(), "Selvora");
  EXPECT_EQ(RunningTimers(box), 0);
  line.SetScrolling(true);
  EXPECT_EQ(line.text(), moving);
}

TEST_F(AboutBox, ScrollingKeepsSurrogatePairsWhole) {
  TFrmSobreCR box;
  // This character takes two UTF-16 units. A tick moves both together, so no lone surrogate is
  // left at either end.
  const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two units
  box.set_iProject(face + "ab");
  box.jvbLabelProject->Tick();
  EXPECT_TRUE(box.jvbLabelProject->text().startsWith("ab"));
  EXPECT_TRUE(box.jvbLabelProject->text().endsWith(face));
}

TEST_F(AboutBox, TimerMovesTheLine) {
  TFrmSobreCR box;
  box.set_iProject("Selvora");
  const QString start = box.jvbLabelProject->text();
  // This uses the real 50 ms timer, not Tick(). It waits up to 2 s for the first change, which is
  // a shift of one character.
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.jvbLabelProject->text() != start; }, 2000));
  EXPECT_TRUE(box.jvbLabelProject->text().startsWith("elvora"));
}

// A hidden box (closed, waiting for the next "Sobre") must not wake the program
// up every 50 ms; shown again, the line moves on.
TEST_F(AboutBox, ProjectLineStandsStillWhileTheBoxIsHidden) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*hide)(QWidget&);
  };
  const Case cases[] = {
      {"close button", [](QWidget& w) { w.close(); }},
      {"hide", [](QWidget& w) { w.hide(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFrmSobreCR box;
    box.set_iProject("Selvora");
    TJvBehaviorLabel& line = *box.jvbLabelProject;
    ASSERT_TRUE(line.Timer().isActive());
    line.Tick();
    const QString moved = line.text();

    // Closing and hiding are both expected to stop the timer. Scrolling() stays true and the text
    // freezes where it was.
    c.hide(box);
    QCoreApplication::processEvents();
    ASSERT_TRUE(box.isHidden());
    EXPECT_FALSE(line.Timer().isActive());
    EXPECT_EQ(RunningTimers(box), 0);
    EXPECT_TRUE(line.Scrolling());
    EXPECT_EQ(line.text(), moved);

    // Showing the box again restarts the timer without resetting the rotation.
    box.show();
    EXPECT_TRUE(line.Timer().isActive());
    EXPECT_EQ(RunningTimers(box), 1);
    EXPECT_EQ(line.text(), moved);  // goes on from where it stood

    // A new name written while hidden is taken, but moves only once shown.
    box.hide();
    // A write while hidden replaces the moving text at once, but the timer stays off until show().
    box.set_iProject("Outro nome");
    EXPECT_FALSE(line.Timer().isActive());
    EXPECT_TRUE(line.text().startsWith("Outro nome "));
    box.show();
    EXPECT_TRUE(line.Timer().isActive());
  }
}

TEST_F(AboutBox, EmptyProjectStandsStill) {
  TFrmSobreCR box;
  // An empty project gives an empty line and starts no timer. Tick on it is expected to leave the
  // text empty.
  box.set_iProject("");
  EXPECT_EQ(box.jvbLabelProject->text(), "");
  EXPECT_EQ(RunningTimers(box), 0);
  box.jvbLabelProject->Tick();
  EXPECT_EQ(box.jvbLabelProject->text(), "");
}

TEST_F(AboutBox, SecondProjectWriteLeavesOneTimerMovingTheNewText) {
  TFrmSobreCR box;
  box.set_iProject("Selvora");
  box.jvbLabelProject->Tick();
  box.jvbLabelProject->Tick();
  // After two ticks on "Selvora", the new name replaces the moving text from its start. One timer
  // keeps running rather than a second one being added.
  box.set_iProject("Outro nome");
  EXPECT_EQ(RunningTimers(box), 1);
  EXPECT_EQ(box._iProject(), "Outro nome");
  const QString moving = box.jvbLabelProject->TextoMovel();
  EXPECT_TRUE(moving.startsWith("Outro nome "));
  EXPECT_EQ(box.jvbLabelProject->text(), moving);
  box.jvbLabelProject->Tick();
  // The next tick rotates the new text: moving.mid(1) followed by "O".
  EXPECT_EQ(box.jvbLabelProject->text(), moving.mid(1) + "O");
}

}  // namespace
}  // namespace selvora
