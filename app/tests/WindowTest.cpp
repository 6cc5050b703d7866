#include "app/Boxes.h"
#include "app/LogModel.h"
#include "app/LogView.h"
#include "app/PacedBar.h"
#include "app/Unit1.h"
#include "testing/BoxProbe.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QScrollBar>
#include <QtTest/QTest>
#include <QStyle>
#include <QStyleOption>

#include <limits>
#include <stdexcept>

namespace {

class WindowTest : public testing::Test {
protected:
    explicit WindowTest(WindowCommands commands = {}) : form(U'.', std::move(commands)) {}
    void SetUp() override {
        form.show();
        QCoreApplication::processEvents();
    }

    QList<QAbstractButton*> CommandControls() { return {form.Button1, form.Button4, form.Button2, form.SpeedButton1}; }

    TForm1 form;
};

TEST_F(WindowTest, ControlsStartAsDesigned) {
    EXPECT_EQ(form.windowTitle(), "Версия 20.04.10");
    EXPECT_EQ(form.frameGeometry(), QRect(279, 114, 498, 345));
    EXPECT_EQ(form.centralWidget()->y(), form.menuBar()->height());

    const struct {
        QWidget* control;
        QString text;
        QRect geometry;
    } controls[] = {
        {form.Button1, "Перенос выделенного", {4, 4, 125, 25}},
        {form.Button4, "Перенос всех", {132, 4, 93, 25}},
        {form.Button2, "Вписанные в окно", {228, 4, 103, 25}},
        {form.SpeedButton1, "Перенос видимых", {4, 28, 109, 22}},
        {form.CheckBox1, "Видимые карты", {120, 32, 109, 17}},
        {form.CheckBox2, "Только полностью вписанные", {280, 32, 181, 17}},
        {form.ListBox1, "", {4, 52, 473, 161}},
        {form.Label2, "Номер зоны", {4, 224, 63, 13}},
        {form.ComboBox1, "1", {76, 220, 41, 21}},
        {form.Label1, "Осевой меридиан", {152, 224, 91, 13}},
        {form.Edit1, "60", {252, 220, 29, 21}},
        {form.ProgressBar1, "", {4, 244, 473, 17}},
        {form.ProgressBar2, "", {4, 264, 473, 17}},
    };
    for (const auto& c : controls) {
        const QString name = c.control->objectName();
        EXPECT_EQ(c.control->geometry(), c.geometry) << name.toStdString();
        EXPECT_EQ(c.control->font().pixelSize(), 11) << name.toStdString();
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(c.control))
            text = button->text();
        else if (auto* label = qobject_cast<QLabel*>(c.control))
            text = label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(c.control))
            text = edit->text();
        else if (auto* combo = qobject_cast<QComboBox*>(c.control))
            text = combo->currentText();
        EXPECT_EQ(text, c.text) << name.toStdString();
    }

    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_TRUE(form.CheckBox2->isChecked());
    for (QProgressBar* bar : {form.ProgressBar1, form.ProgressBar2}) {
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 100);
        EXPECT_EQ(bar->value(), 0);
        EXPECT_FALSE(bar->isTextVisible());
        EXPECT_EQ(bar->orientation(), Qt::Horizontal);
    }
    EXPECT_EQ(form.ListBox1->model()->rowCount(), 0);
    EXPECT_EQ(form.menuBar()->actions(), QList<QAction*>{form.N1});
    EXPECT_EQ(form.N1->text(), "Справка");
    EXPECT_EQ(form.N1->menu(), nullptr);
    EXPECT_EQ(form.Edit1->maxLength(), std::numeric_limits<int>::max());
}

// The width the style leaves for a control's caption.
int CaptionRoom(QWidget* control) {
    QStyle* style = control->style();
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    }
    if (auto* box = qobject_cast<QCheckBox*>(control)) {
        QStyleOptionButton option;
        option.initFrom(box);
        return style->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width();
    }
    if (auto* tool = qobject_cast<QToolButton*>(control)) {
        const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, tool);
        return tool->contentsRect().width() - 2 * margin;
    }
    return control->contentsRect().width();
}

QString Caption(QWidget* control) {
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
    return qobject_cast<QLabel*>(control)->text();
}

TEST_F(WindowTest, EveryCaptionFitsItsControl) {
    const QList<QWidget*> captioned = {form.Button1,   form.Button4,   form.Button2, form.SpeedButton1,
                                       form.CheckBox1, form.CheckBox2, form.Label1,  form.Label2};
    auto expectFits = [](QWidget* control) {
        const int width = control->fontMetrics().horizontalAdvance(Caption(control));
        EXPECT_LE(width, CaptionRoom(control))
            << Caption(control).toStdString() << " in " << control->objectName().toStdString();
        EXPECT_LE(control->fontMetrics().height(), control->height());
    };
    for (QWidget* control : captioned) expectFits(control);
    form.CheckBox1->setChecked(false);  // the other pair of captions
    expectFits(form.CheckBox1);
    expectFits(form.SpeedButton1);
}

TEST_F(WindowTest, FocusStartsOnButton1AndTabsInDesignedOrder) {
    EXPECT_EQ(form.focusWidget(), form.Button1);
    const QList<QWidget*> expected = {form.Button1, form.ListBox1,  form.Edit1,   form.ComboBox1,
                                      form.Button4, form.CheckBox1, form.Button2, form.CheckBox2};
    QList<QWidget*> chain;
    QWidget* widget = form.Button1;
    do {
        if (expected.contains(widget) && (widget->focusPolicy() & Qt::TabFocus)) chain << widget;
        widget = widget->nextInFocusChain();
    } while (widget != form.Button1);
    EXPECT_EQ(chain, expected);

    for (QWidget* untabbed : std::initializer_list<QWidget*>{form.SpeedButton1, form.ProgressBar1, form.ProgressBar2,
                                                             form.Label1, form.Label2})
        EXPECT_EQ(untabbed->focusPolicy() & Qt::TabFocus, 0) << untabbed->objectName().toStdString();
    for (QPushButton* button : {form.Button1, form.Button4, form.Button2}) {
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
}

TEST_F(WindowTest, ZoneAcceptsAnyTypedTextUnchanged) {
    EXPECT_EQ(form.ComboBox1->count(), 3);
    EXPECT_EQ(form.ComboBox1->itemText(0), "1");
    EXPECT_EQ(form.ComboBox1->itemText(2), "3");
    for (const char* typed : {"4", "1 ", "2", "x1", ""}) {
        form.ComboBox1->lineEdit()->clear();
        QTest::keyClicks(form.ComboBox1->lineEdit(), QString::fromUtf8(typed));
        QTest::keyClick(form.ComboBox1->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(form.ZoneText(), typed);
        EXPECT_EQ(form.ComboBox1->count(), 3) << typed;
    }
    form.Edit1->setText(" 60,5 ");
    EXPECT_EQ(form.MeridianText(), " 60,5 ");
}

TEST_F(WindowTest, CheckBox1KeepsBothCaptionsInStep) {
    form.CheckBox1->click();
    EXPECT_EQ(form.CheckBox1->text(), "Скрытые карты");
    EXPECT_EQ(form.SpeedButton1->text(), "Перенос скрытых");
    EXPECT_FALSE(form.VisibleMapsChecked());
    EXPECT_TRUE(form.CheckBox2->isChecked());

    form.CheckBox1->click();
    EXPECT_EQ(form.CheckBox1->text(), "Видимые карты");
    EXPECT_EQ(form.SpeedButton1->text(), "Перенос видимых");
    EXPECT_TRUE(form.VisibleMapsChecked());

    form.CheckBox2->click();
    EXPECT_FALSE(form.WhollyInsideChecked());
    EXPECT_EQ(form.CheckBox1->text(), "Видимые карты");
}

TEST_F(WindowTest, HelpShowsItsTextInTheMessageBox) {
    const QString help = QString::fromUtf8(
        "Предназначена для переноса объектов из СК-42 с учетом Х-6000000 и заданного осевого "
        "меридиана в МСК-74 с учетом номера зоны. Можно перенести один выделенный, все и в "
        "видимых или невидимых картах");
    const SeenBox seen = WithBox([&] { form.N1->trigger(); }, PressKey(Qt::Key_Escape));
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.text, help);
    EXPECT_EQ(seen.text.size(), 194);
    EXPECT_EQ(seen.text[54], QChar(0x0425));  // the Cyrillic "Х"
    EXPECT_EQ(seen.title, ApplicationTitle());
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(form.Edit1->text(), "60");
}

TEST_F(WindowTest, LogAppendsWithoutSelectingOrScrolling) {
    for (int i = 0; i < 100; ++i) form.AppendLog("line " + std::to_string(i));
    form.AppendLog("Объект 5 Слой");
    QCoreApplication::processEvents();

    const QAbstractItemModel& model = *form.ListBox1->model();
    EXPECT_EQ(model.rowCount(), 101);
    EXPECT_EQ(model.index(100, 0).data().toString(), "Объект 5 Слой");
    EXPECT_EQ(form.ListBox1->visualRect(model.index(0, 0)).height(), LogModel::LineHeight);
    EXPECT_FALSE(form.ListBox1->selectionModel()->hasSelection());
    EXPECT_EQ(form.ListBox1->verticalScrollBar()->value(), 0);

    form.SetVertexProgress(37);
    form.SetShapeProgress(100);
    EXPECT_EQ(form.ProgressBar1->value(), 37);
    EXPECT_EQ(form.ProgressBar2->value(), 100);
}

// A run sets the vertex bar thousands of times a second: every value is
// taken at once, the bar is painted at most once a frame, and the last value
// is painted when the run stops calling.
TEST_F(WindowTest, ProgressBarsTakeEveryValueAndPaintAtMostOnceAFrame) {
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    QTest::qWaitForWindowExposed(&form);
    QCoreApplication::processEvents();
    form.ProgressBar1->installEventFilter(&counter);
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 2000; ++i) {
        form.SetVertexProgress(i % 101);
        EXPECT_EQ(form.ProgressBar1->value(), i % 101);
        form.ProcessMessages();
    }
    const qint64 frames = elapsed.elapsed() / PacedBar::kFrameMs;
    EXPECT_LE(counter.paints, frames + 2) << "over " << elapsed.elapsed() << " ms";
    const int before = counter.paints;
    form.SetVertexProgress(64);
    QTest::qWait(3 * PacedBar::kFrameMs);
    EXPECT_GT(counter.paints, before);  // the last value reaches the screen
    EXPECT_TRUE(form.ProgressBar1->updatesEnabled());
    EXPECT_EQ(form.ProgressBar1->value(), 64);
}

TEST_F(WindowTest, LogScrollsAndSelectsByRow) {
    for (int i = 0; i < 1000; ++i) form.AppendLog("line " + std::to_string(i));
    LogView& view = *form.ListBox1;
    QScrollBar& bar = *view.verticalScrollBar();
    const int shown = view.viewport()->height() / LogModel::LineHeight;
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar.maximum() == 1000 - shown; }, 1000));
    EXPECT_EQ(bar.value(), 0);

    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(20, 2 * 13 + 5));
    EXPECT_EQ(view.selectionModel()->selectedRows(), QModelIndexList{view.model()->index(2, 0)});

    QTest::keyClick(&view, Qt::Key_End);
    EXPECT_EQ(view.currentIndex().row(), 999);
    EXPECT_EQ(bar.value(), bar.maximum());
    EXPECT_TRUE(view.viewport()->rect().contains(view.visualRect(view.currentIndex())));
    EXPECT_EQ(view.indexAt(view.visualRect(view.currentIndex()).center()).row(), 999);
}

TEST_F(WindowTest, DecimalSeparatorIsTheOneGivenAtStart) {
    TForm1 comma(U',');
    EXPECT_EQ(comma.DecimalSeparator(), U',');
    EXPECT_EQ(form.DecimalSeparator(), U'.');
}

// A window whose four command bodies are scripted by the test.
class CommandTest : public WindowTest {
protected:
    CommandTest()
        : WindowTest(WindowCommands{[this](CommandWindow& w) { Run(w); }, [this](CommandWindow&) { ++secondRuns; },
                                    [this](CommandWindow&) { ++secondRuns; },
                                    [this](CommandWindow&) { ++secondRuns; }}) {}

    void Run(CommandWindow& window) {
        ++runs;
        if (body) body(window);
    }

    void ExpectCommandsEnabled(bool enabled) {
        for (QAbstractButton* control : CommandControls())
            EXPECT_EQ(control->isEnabled(), enabled) << control->objectName().toStdString();
    }

    std::function<void(CommandWindow&)> body;
    int runs = 0;
    int secondRuns = 0;
};

TEST_F(CommandTest, NoSecondCommandStartsWhileOneRuns) {
    body = [this](CommandWindow& window) {
        ExpectCommandsEnabled(false);
        EXPECT_TRUE(form.Edit1->isEnabled());
        EXPECT_TRUE(form.CheckBox1->isEnabled());
        QTimer::singleShot(0, &form, [this] {
            form.Button1Click();
            form.Button4Click();
            form.SpeedButton1->click();
            form.Button2Click();
        });
        QTest::qWait(20);  // the queued clicks are dispatched in here
        window.ProcessMessages();
    };
    form.Button1->click();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(secondRuns, 0);
    ExpectCommandsEnabled(true);

    form.Button4->click();
    EXPECT_EQ(secondRuns, 1);
}

TEST_F(CommandTest, AnEscapingErrorIsShownAndTheControlsComeBack) {
    body = [](CommandWindow& window) {
        window.AppendLog("first");
        throw std::runtime_error("'x' is not a valid floating point value");
    };
    const SeenBox seen = WithBox([this] { form.Button1->click(); }, PressKey(Qt::Key_Return));
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.text, "'x' is not a valid floating point value.");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    ExpectCommandsEnabled(true);
    EXPECT_EQ(form.ListBox1->model()->rowCount(), 1);

    body = nullptr;
    form.Button1->click();
    EXPECT_EQ(runs, 2);
}

TEST_F(CommandTest, ClosingDuringARunLetsItFinishThenCloses) {
    bool finished = false;
    bool confirmed = true;
    body = [&](CommandWindow& window) {
        form.close();
        EXPECT_TRUE(form.isVisible());
        window.AppendLog("after close");
        window.ShowMessage("END");  // must not wait for anyone
        confirmed = window.Confirm("Будете переносить объект?  1");
        finished = true;
        throw std::runtime_error("late failure");  // no box after the close either
    };
    const SeenBox seen = WithBox([this] { form.Button1->click(); }, PressKey(Qt::Key_Escape));
    EXPECT_FALSE(seen.opened);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(confirmed);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.ListBox1->model()->rowCount(), 1);
}

TEST_F(WindowTest, ClosingWhenIdleCloses) {
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
}

}  // namespace
