// The settings window on real widgets, in whichever locale the run was started with:
// the defaults of creation, the apply button's conversions, messages and focus moves,
// and that nothing but the button writes the fields.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSettings>

#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/Startup.h"
#include "shell/StoredSettings.h"
#include "shell/USettings.h"
#include "audio/SlotWindow.h"
#include "tests/support/Fixtures.h"

extern std::string ExpectedDecimal;  // SettingsTestMain.cpp

// Readable failure output for texts.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

const QString kBad = QStringLiteral("Некорректное значение.");
const QString kRange = QStringLiteral("Некорректное значение.\r(0..100)");

// The decimal separator of this run, and the one it is not.
QString Dp() { return QLocale::system().decimalPoint(); }
QString OtherDp() { return Dp() == "," ? QStringLiteral(".") : QStringLiteral(","); }
// A number as typed in this run's locale: "%" stands for the decimal separator, "~"
// for the other one.
QString Typed(const char* pattern)
{
    QString text = QString::fromUtf8(pattern);
    text.replace('%', Dp());
    text.replace('~', OtherDp());
    return text;
}

// The kept settings, as the program keeps them.
std::unique_ptr<QSettings> KeptSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganization,
                                       kSettingsApplication);
}

class SettingsWindow : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageHook([this](TMessageKind kind, const QString& text) {
            EXPECT_EQ(kind, TMessageKind::Message) << text.toStdString();
            messages.push_back(text);
        });
        // Every test starts as a first run, even when one process runs them all.
        KeptSettings()->clear();
        CreateAllWindows();
        ASSERT_NE(FSettings, nullptr);
        startupMessages = messages;
        messages.clear();
    }
    void TearDown() override
    {
        DestroyAllWindows();
        SetMessageHook(nullptr);
    }

    // Types the two texts and clicks the apply button; the focus starts elsewhere so
    // that a move can be seen.
    void Apply(const QString& tolerance, const QString& step)
    {
        FSettings->DispIn->setText(tolerance);
        FSettings->StepIn->setText(step);
        FSettings->Set1->setFocus();
        messages.clear();
        FSettings->AcceptBtn->click();
    }

    // The program ends and starts again in the same process: every window anew.
    void Restart()
    {
        DestroyAllWindows();
        messages.clear();
        CreateAllWindows();
        ASSERT_NE(FSettings, nullptr);
    }

    // The window's controls and the state they fed, as one text per line.
    static std::vector<QString> Shown()
    {
        std::vector<QString> shown;
        for (QCheckBox* box : {FSettings->Set1, FSettings->Set2, FSettings->Set3, FSettings->Set4, FSettings->Set5,
                               FSettings->Set6})
            shown.push_back(box->text() + (box->isChecked() ? " on" : " off"));
        shown.push_back(FSettings->DispIn->text());
        shown.push_back(FSettings->StepIn->text());
        shown.push_back(QString::number(MainForm->ByteCompare) + QString::number(MainForm->ShowSpectrum1) +
                        QString::number(MainForm->ShowSpectrum2) + QString::number(MainForm->ShowWaveform1) +
                        QString::number(MainForm->ShowWaveform2) + QString::number(MainForm->RobustSearch));
        shown.push_back(QString::number(MainForm->Tolerance) + " " + QString::number(MainForm->Step));
        return shown;
    }

    std::vector<QString> messages;
    std::vector<QString> startupMessages;
};

TEST_F(SettingsWindow, LocaleOfThisRun)
{
    // Each CTest entry of this program names the separator its locale must have, so the
    // comma and the point run cannot silently be the same run.
    ASSERT_FALSE(ExpectedDecimal.empty()) << "run through CTest, which names the locale";
    EXPECT_EQ(Dp(), QString::fromStdString(ExpectedDecimal));
}

TEST_F(SettingsWindow, DefaultsAfterCreation)
{
    EXPECT_TRUE(startupMessages.empty()) << startupMessages.front().toStdString();
    EXPECT_TRUE(MainForm->ShowSpectrum1);
    EXPECT_TRUE(MainForm->ShowSpectrum2);
    EXPECT_TRUE(MainForm->ByteCompare);
    EXPECT_TRUE(MainForm->ShowWaveform1);
    EXPECT_TRUE(MainForm->ShowWaveform2);
    EXPECT_TRUE(MainForm->RobustSearch);
    EXPECT_EQ(MainForm->Tolerance, 0.25f);
    EXPECT_EQ(MainForm->Step, 64);
    EXPECT_EQ(FSettings->DispIn->text(), Typed("0%25"));
    EXPECT_EQ(FSettings->StepIn->text(), "64");
    for (QCheckBox* box : {FSettings->Set1, FSettings->Set2, FSettings->Set3, FSettings->Set4, FSettings->Set5,
                           FSettings->Set6})
        EXPECT_TRUE(box->isChecked()) << box->text().toStdString();
    // Applying the untouched defaults changes nothing and says nothing.
    FSettings->AcceptBtn->click();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(MainForm->Tolerance, 0.25f);
    EXPECT_EQ(MainForm->Step, 64);
}

// What was applied comes back after a restart, in this locale's notation, in the
// controls and in the state; the files that were open do not.
TEST_F(SettingsWindow, AppliedSettingsComeBackAfterARestart)
{
    for (QCheckBox* box : {FSettings->Set2, FSettings->Set5, FSettings->Set6, FSettings->Set1}) box->setChecked(false);
    Apply(Typed("0%5"), "128");
    ASSERT_TRUE(messages.empty());
    const std::vector<QString> applied = Shown();
    fixtures::TempDir dir;
    const std::string wav = dir.File("a.wav");
    fixtures::WriteWav16(wav, fixtures::Sine(4410, 440, 8000), 2);
    MainForm->OpenFileAt(0, QString::fromStdString(wav));

    Restart();
    EXPECT_EQ(Shown(), applied);
    EXPECT_EQ(FSettings->DispIn->text(), Typed("0%5"));
    EXPECT_FALSE(MainForm->Loaded1);
    EXPECT_EQ(SlotWindow(0)->windowTitle(), QStringLiteral("Ничего не загружено"));
    EXPECT_TRUE(messages.empty());
    // Edited but not applied: not kept.
    FSettings->Set3->setChecked(false);
    FSettings->StepIn->setText("7");
    Restart();
    EXPECT_EQ(Shown(), applied);
}

// Only what passes its checks is kept: a text that does not convert, a tolerance out of
// range and a step below 1 leave what was kept before; the boxes are kept all the same.
TEST_F(SettingsWindow, OnlyValidValuesAreKept)
{
    const std::vector<QString> defaults = Shown();
    Apply(Typed("0%75"), "32");
    const struct {
        const char* Tolerance;
        const char* Step;
    } bad[] = {{"x", "0"}, {"100%5", "-64"}, {"", "1e3"}, {"nan", ""}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.Tolerance);
        FSettings->Set4->setChecked(!FSettings->Set4->isChecked());
        const bool waveform1 = FSettings->Set4->isChecked();
        Apply(Typed(b.Tolerance), b.Step);
        Restart();
        EXPECT_EQ(FSettings->DispIn->text(), Typed("0%75"));
        EXPECT_EQ(FSettings->StepIn->text(), "32");
        EXPECT_EQ(MainForm->Tolerance, 0.75f);
        EXPECT_EQ(MainForm->Step, 32);
        EXPECT_EQ(FSettings->Set4->isChecked(), waveform1);
    }
    EXPECT_NE(Shown(), defaults);
}

// A first run, and a settings file of nonsense (edited by hand, or from another
// program), keep the window's defaults without a word.
TEST_F(SettingsWindow, NonsenseInTheSettingsFileKeepsTheDefaults)
{
    const std::vector<QString> defaults = Shown();
    Restart();
    EXPECT_EQ(Shown(), defaults) << "a first run";
    {
        const std::unique_ptr<QSettings> file = KeptSettings();
        for (const char* key : {"view/spectrum1", "view/spectrum2", "view/waveform1", "view/waveform2",
                                "compare/byteCompare", "compare/robustSearch"})
            file->setValue(key, "maybe");
        file->setValue("compare/tolerance", "0,5e");
        file->setValue("compare/step", "-5");
    }
    Restart();
    EXPECT_EQ(Shown(), defaults);
    EXPECT_TRUE(messages.empty());
    KeptSettings()->setValue("compare/tolerance", "1e400");
    KeptSettings()->setValue("compare/step", "99999999999");
    Restart();
    EXPECT_EQ(Shown(), defaults);
}

enum class TFocus { Unmoved, Tolerance, Step };

struct TApplyCase {
    const char* Name;
    float OldTolerance;
    const char* ToleranceText;  // "%" is this locale's separator, "~" the other one
    const char* StepText;
    float Tolerance;  // expected afterwards
    std::int32_t Step;
    std::vector<QString> Messages;
    TFocus Focus;
};

TEST_F(SettingsWindow, ApplyConvertsChecksAndWarns)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<TApplyCase> cases = {
        {"tolerance 0 passes", 0.25f, "0", "64", 0.0f, 64, {}, TFocus::Unmoved},
        {"tolerance 100 passes", 0.25f, "100", "64", 100.0f, 64, {}, TFocus::Unmoved},
        {"decimal tolerance", 0.25f, "0%5", "64", 0.5f, 64, {}, TFocus::Unmoved},
        {"sign and exponent", 0.25f, "+2%5e-1", "64", 0.25f, 64, {}, TFocus::Unmoved},
        {"-0,5 is applied, then the range message", 0.25f, "-0%5", "64", -0.5f, 64, {kRange}, TFocus::Tolerance},
        {"100,5 is applied, then the range message", 0.25f, "100%5", "64", 100.5f, 64, {kRange}, TFocus::Tolerance},
        {"1e3 is applied, then the range message", 0.25f, "1e3", "64", 1000.0f, 64, {kRange}, TFocus::Tolerance},
        {"beyond the float range is infinite, then the range message", 0.25f, "1e39", "64",
         std::numeric_limits<float>::infinity(), 64, {kRange}, TFocus::Tolerance},
        {"below the float range likewise", 0.25f, "-1e39", "64", -std::numeric_limits<float>::infinity(), 64,
         {kRange}, TFocus::Tolerance},
        {"letters keep the old tolerance", 0.25f, "abc", "64", 0.25f, 64, {kBad}, TFocus::Tolerance},
        {"an empty box keeps the old tolerance", 0.25f, "", "64", 0.25f, 64, {kBad}, TFocus::Tolerance},
        {"the other separator is refused", 0.25f, "0~5", "64", 0.25f, 64, {kBad}, TFocus::Tolerance},
        {"digit grouping is refused", 0.25f, "1~000", "64", 0.25f, 64, {kBad}, TFocus::Tolerance},
        {"a number with trailing letters", 0.25f, "0%5x", "64", 0.25f, 64, {kBad}, TFocus::Tolerance},
        {"bad text, old value out of range: both messages", 150.0f, "abc", "64", 150.0f, 64, {kBad, kRange},
         TFocus::Tolerance},
        {"bad text, old value not a number: both messages", nan, "abc", "64", nan, 64, {kBad, kRange},
         TFocus::Tolerance},
        {"a failed tolerance does not stop a valid step", 0.25f, "abc", "128", 0.25f, 128, {kBad}, TFocus::Tolerance},
        {"both texts fail: two messages, focus in the step box", 0.25f, "abc", "xyz", 0.25f, 64, {kBad, kBad},
         TFocus::Step},
        {"out-of-range tolerance and a bad step", 0.25f, "-1", "", -1.0f, 64, {kRange, kBad}, TFocus::Step},
        {"step 1", 0.25f, "0%25", "1", 0.25f, 1, {}, TFocus::Unmoved},
        {"largest step", 0.25f, "0%25", "2147483647", 0.25f, 2147483647, {}, TFocus::Unmoved},
        {"step with a sign", 0.25f, "0%25", "+32", 0.25f, 32, {}, TFocus::Unmoved},
        {"step 0 is refused", 0.25f, "0%25", "0", 0.25f, 64, {kBad}, TFocus::Step},
        {"step -64 is refused", 0.25f, "0%25", "-64", 0.25f, 64, {kBad}, TFocus::Step},
        {"step in letters is refused", 0.25f, "0%25", "step", 0.25f, 64, {kBad}, TFocus::Step},
        {"empty step is refused", 0.25f, "0%25", "", 0.25f, 64, {kBad}, TFocus::Step},
        {"fractional step is refused", 0.25f, "0%25", "64%5", 0.25f, 64, {kBad}, TFocus::Step},
        {"step past 32 bits is refused", 0.25f, "0%25", "2147483648", 0.25f, 64, {kBad}, TFocus::Step},
    };
    for (const TApplyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        MainForm->Tolerance = c.OldTolerance;
        MainForm->Step = 64;
        Apply(Typed(c.ToleranceText), QString::fromUtf8(c.StepText));
        if (std::isnan(c.Tolerance))
            EXPECT_TRUE(std::isnan(MainForm->Tolerance));
        else
            EXPECT_EQ(MainForm->Tolerance, c.Tolerance);
        EXPECT_EQ(MainForm->Step, c.Step);
        EXPECT_EQ(messages, c.Messages);
        QWidget* const want = c.Focus == TFocus::Tolerance ? static_cast<QWidget*>(FSettings->DispIn)
                              : c.Focus == TFocus::Step    ? static_cast<QWidget*>(FSettings->StepIn)
                                                           : static_cast<QWidget*>(FSettings->Set1);
        EXPECT_EQ(FSettings->focusWidget(), want);
    }
}

// The check boxes are copied first, whatever becomes of the texts.
TEST_F(SettingsWindow, CheckBoxesAppliedEvenWhenBothTextsFail)
{
    struct TBox {
        QCheckBox* Box;
        bool* Field;
    };
    const std::vector<TBox> boxes = {
        {FSettings->Set2, &MainForm->ShowSpectrum1}, {FSettings->Set3, &MainForm->ShowSpectrum2},
        {FSettings->Set1, &MainForm->ByteCompare},   {FSettings->Set4, &MainForm->ShowWaveform1},
        {FSettings->Set5, &MainForm->ShowWaveform2}, {FSettings->Set6, &MainForm->RobustSearch},
    };
    // Each box alone off, so a box wired to the wrong field shows.
    for (const TBox& off : boxes) {
        SCOPED_TRACE(off.Box->text().toStdString());
        for (const TBox& b : boxes) b.Box->setChecked(b.Box != off.Box);
        Apply("abc", "xyz");
        for (const TBox& b : boxes) EXPECT_EQ(*b.Field, b.Box != off.Box) << b.Box->text().toStdString();
        EXPECT_EQ(messages, (std::vector<QString>{kBad, kBad}));
        EXPECT_EQ(FSettings->focusWidget(), FSettings->StepIn);
    }
}

TEST_F(SettingsWindow, EditingAndHidingWithoutApplyChangesNothing)
{
    FSettings->show();
    for (QCheckBox* box : {FSettings->Set1, FSettings->Set2, FSettings->Set3, FSettings->Set4, FSettings->Set5,
                           FSettings->Set6})
        box->setChecked(false);
    FSettings->DispIn->setText(Typed("5%5"));
    FSettings->StepIn->setText("7");
    FSettings->close();
    EXPECT_FALSE(FSettings->isVisible());
    EXPECT_TRUE(MainForm->ShowSpectrum1);
    EXPECT_TRUE(MainForm->ShowSpectrum2);
    EXPECT_TRUE(MainForm->ByteCompare);
    EXPECT_TRUE(MainForm->ShowWaveform1);
    EXPECT_TRUE(MainForm->ShowWaveform2);
    EXPECT_TRUE(MainForm->RobustSearch);
    EXPECT_EQ(MainForm->Tolerance, 0.25f);
    EXPECT_EQ(MainForm->Step, 64);
    EXPECT_TRUE(messages.empty());
    // Closed, not destroyed: the controls keep what was typed, and a later apply uses it.
    FSettings->show();
    EXPECT_EQ(FSettings->StepIn->text(), "7");
    FSettings->AcceptBtn->click();
    EXPECT_EQ(MainForm->Tolerance, 5.5f);
    EXPECT_EQ(MainForm->Step, 7);
    EXPECT_FALSE(MainForm->ShowSpectrum1);
    EXPECT_FALSE(MainForm->RobustSearch);
}

TEST_F(SettingsWindow, LayoutInTheClientArea)
{
    EXPECT_EQ(FSettings->windowTitle(), QStringLiteral("Настройки"));
    EXPECT_TRUE(FSettings->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(FSettings->size(), QSize(193, 340));
    EXPECT_EQ(FSettings->font().pixelSize(), 10);
    struct TPlace {
        QWidget* Widget;
        QString Text;
        QRect Rect;  // in the client area; empty size: fits its text
    };
    const std::vector<TPlace> places = {
        {FSettings->GroupBox1, QStringLiteral("Визуализация"), {0, 0, 193, 105}},
        {FSettings->Set2, QStringLiteral("Визуализация 1"), {16, 24, 157, 14}},
        {FSettings->Set3, QStringLiteral("Визуализация 2"), {16, 40, 163, 13}},
        {FSettings->Set4, QStringLiteral("Форма волны 1"), {16, 53, 120, 17}},
        {FSettings->Set5, QStringLiteral("Форма волны 2 "), {16, 68, 120, 17}},
        {FSettings->GroupBox2, QStringLiteral("Сравнение"), {0, 105, 193, 216}},
        {FSettings->Set1, QStringLiteral("Побитовое сравнение"), {16, 127, 157, 13}},
        {FSettings->Label1, QStringLiteral("(сначала будет произведено"), {21, 143, 0, 0}},
        {FSettings->Label2, QStringLiteral("побитовое сравнение)"), {21, 156, 0, 0}},
        {FSettings->Label3, QStringLiteral("Допустимое различие (0..1) :"), {21, 182, 0, 0}},
        {FSettings->DispIn, Typed("0%25"), {37, 198, 59, 21}},
        {FSettings->Label4, QStringLiteral("Шаг (байт):"), {21, 226, 0, 0}},
        {FSettings->StepIn, QStringLiteral("64"), {37, 245, 59, 21}},
        {FSettings->Set6, QStringLiteral("Устойчивый поиск"), {16, 280, 157, 17}},
        {FSettings->AcceptBtn, QStringLiteral("Применить"), {0, 321, 193, 19}},
    };
    for (const TPlace& p : places) {
        SCOPED_TRACE(p.Text.toStdString());
        const QRect rect(p.Widget->mapTo(FSettings, QPoint(0, 0)), p.Widget->size());
        EXPECT_EQ(rect.topLeft(), p.Rect.topLeft());
        if (!p.Rect.size().isEmpty()) {
            EXPECT_EQ(rect.size(), p.Rect.size());
        }
        QString text;
        if (auto* box = qobject_cast<QGroupBox*>(p.Widget)) text = box->title();
        if (auto* check = qobject_cast<QAbstractButton*>(p.Widget)) text = check->text();
        if (auto* label = qobject_cast<QLabel*>(p.Widget)) {
            text = label->text();
            EXPECT_GE(label->width(), label->sizeHint().width());
        }
        if (auto* edit = qobject_cast<QLineEdit*>(p.Widget)) text = edit->text();
        EXPECT_EQ(text, p.Text);
    }
    // The added box sits inside the comparison group, below the step box.
    EXPECT_EQ(FSettings->Set6->parentWidget(), FSettings->GroupBox2);
    EXPECT_TRUE(FSettings->GroupBox2->rect().contains(FSettings->Set6->geometry()));
    // Set2 alone draws on its own white, beyond its text as well.
    const QImage window = FSettings->grab().toImage();
    const QPoint set2End = FSettings->Set2->mapTo(FSettings, QPoint(FSettings->Set2->width() - 3, 7));
    EXPECT_EQ(window.pixelColor(set2End), QColor(Qt::white));
    // The button fills what the groups leave, at any size.
    FSettings->resize(260, 400);
    EXPECT_EQ(FSettings->AcceptBtn->geometry(), QRect(0, 321, 260, 79));
    EXPECT_EQ(FSettings->GroupBox2->width(), 260);
}

}  // namespace
