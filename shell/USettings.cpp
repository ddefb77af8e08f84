#include "shell/USettings.h"

#include <algorithm>
#include <limits>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>

#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/StoredSettings.h"

namespace {

constexpr int kLeft = 23, kTop = 250;  // outer frame on the screen
constexpr int kOuterWidth = 201, kOuterHeight = 367;
constexpr int kFirstGroupHeight = 105;
constexpr int kSecondGroupHeight = 216;

const QString kBadValue = QStringLiteral("Некорректное значение.");
const QString kBadRange = QStringLiteral("Некорректное значение.\r(0..100)");

// Decimal text in the user locale's notation (sign and exponent allowed, no digit
// grouping).
double ToleranceTextValue(const QString& text, bool* ok)
{
    QLocale locale = QLocale::system();
    locale.setNumberOptions(locale.numberOptions() | QLocale::RejectGroupSeparator);
    return locale.toDouble(text, ok);
}

// A tolerance value as the state keeps it, a 32-bit float.
float ToleranceOf(double value)
{
    // Beyond the float range the conversion itself would be undefined: such a value is
    // an infinity, which the range check then reports.
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

float ToleranceFromText(const QString& text, bool* ok) { return ToleranceOf(ToleranceTextValue(text, ok)); }

// A kept tolerance in the user locale's notation, as the user would type it.
QString ToleranceText(double value)
{
    QLocale locale = QLocale::system();
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale.toString(value, 'g', QLocale::FloatingPointShortest);
}

// A step is a whole number of bytes, at least 1: 0 would divide by zero in the search,
// and a negative step would search nothing yet report that nothing matched.
std::int32_t StepFromText(const QString& text, bool* ok)
{
    const int value = text.toInt(ok, 10);
    if (*ok && value < 1) *ok = false;
    return *ok ? value : 0;
}

// The default tolerance, 0.25, written with the user locale's decimal separator so that
// creation converts it wherever the program runs.
QString DefaultToleranceText() { return QStringLiteral("0") + QLocale::system().decimalPoint() + QStringLiteral("25"); }

QCheckBox* MakeCheck(QWidget* group, const QString& caption, int left, int top, int width, int height)
{
    auto* box = new QCheckBox(caption, group);
    box->setGeometry(left, top - group->y(), width, height);
    box->setChecked(true);
    return box;
}

QLabel* MakeLabel(QWidget* group, const QString& text, int left, int top)
{
    auto* label = new QLabel(text, group);
    label->move(left, top - group->y());
    label->adjustSize();
    return label;
}

QLineEdit* MakeEdit(QWidget* group, const QString& text, int left, int top)
{
    auto* edit = new QLineEdit(text, group);
    edit->setGeometry(left, top - group->y(), 59, 21);
    return edit;
}

}  // namespace

TFSettings::TFSettings(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setWindowTitle(QStringLiteral("Настройки"));
    setFont(ProgramFont(10));
    SetBackground(this, palette().color(QPalette::Light));

    // Positions below are in the client area; each control is a child of its group.
    GroupBox1 = new QGroupBox(QStringLiteral("Визуализация"), this);
    GroupBox1->setGeometry(0, 0, kOuterWidth - kFrameWidth, kFirstGroupHeight);
    Set2 = MakeCheck(GroupBox1, QStringLiteral("Визуализация 1"), 16, 24, 157, 14);
    // A button fills its background from the Button role; this one draws on white.
    Set2->setBackgroundRole(QPalette::Window);
    SetWhiteBackground(Set2);
    Set3 = MakeCheck(GroupBox1, QStringLiteral("Визуализация 2"), 16, 40, 163, 13);
    Set4 = MakeCheck(GroupBox1, QStringLiteral("Форма волны 1"), 16, 53, 120, 17);
    Set5 = MakeCheck(GroupBox1, QStringLiteral("Форма волны 2 "), 16, 68, 120, 17);

    GroupBox2 = new QGroupBox(QStringLiteral("Сравнение"), this);
    GroupBox2->setGeometry(0, kFirstGroupHeight, kOuterWidth - kFrameWidth, kSecondGroupHeight);
    Set1 = MakeCheck(GroupBox2, QStringLiteral("Побитовое сравнение"), 16, 127, 157, 13);
    Label1 = MakeLabel(GroupBox2, QStringLiteral("(сначала будет произведено"), 21, 143);
    Label2 = MakeLabel(GroupBox2, QStringLiteral("побитовое сравнение)"), 21, 156);
    Label3 = MakeLabel(GroupBox2, QStringLiteral("Допустимое различие (0..1) :"), 21, 182);
    DispIn = MakeEdit(GroupBox2, DefaultToleranceText(), 37, 198);
    Label4 = MakeLabel(GroupBox2, QStringLiteral("Шаг (байт):"), 21, 226);
    StepIn = MakeEdit(GroupBox2, QStringLiteral("64"), 37, 245);
    Set6 = MakeCheck(GroupBox2, QStringLiteral("Устойчивый поиск"), 16, 280, 157, 17);

    AcceptBtn = new QPushButton(QStringLiteral("Применить"), this);
    connect(AcceptBtn, &QPushButton::clicked, this, [this] { RunHandler([this] { AcceptBtnClick(); }); });

    PlaceWindow(this, kLeft, kTop, kOuterWidth, kOuterHeight);
    AlignControls();
    RestoreKeptSettings();
    FormCreate();
}

void TFSettings::RestoreKeptSettings()
{
    const TStoredSettings kept = LoadStoredSettings();
    for (const auto& [box, value] : CheckBoxes())
        if (kept.*value) box->setChecked(*(kept.*value));
    if (kept.Tolerance) DispIn->setText(ToleranceText(*kept.Tolerance));
    if (kept.Step) StepIn->setText(QString::number(*kept.Step));
}

std::vector<std::pair<QCheckBox*, std::optional<bool> TStoredSettings::*>> TFSettings::CheckBoxes() const
{
    return {{Set2, &TStoredSettings::ShowSpectrum1}, {Set3, &TStoredSettings::ShowSpectrum2},
            {Set4, &TStoredSettings::ShowWaveform1}, {Set5, &TStoredSettings::ShowWaveform2},
            {Set1, &TStoredSettings::ByteCompare},   {Set6, &TStoredSettings::RobustSearch}};
}

void TFSettings::FormCreate()
{
    MainForm->ShowSpectrum1 = Set2->isChecked();
    MainForm->ShowSpectrum2 = Set3->isChecked();
    MainForm->ByteCompare = Set1->isChecked();
    // Both default texts are valid in every locale, so neither conversion fails here.
    bool ok = false;
    MainForm->Tolerance = ToleranceFromText(DispIn->text(), &ok);
    Q_ASSERT(ok);
    MainForm->Step = StepFromText(StepIn->text(), &ok);
    Q_ASSERT(ok);
    MainForm->ShowWaveform1 = Set4->isChecked();
    MainForm->ShowWaveform2 = Set5->isChecked();
    MainForm->RobustSearch = Set6->isChecked();
    // The button's stored left edge; its fill alignment then places it across the
    // client width all the same.
    AcceptBtn->move(frameGeometry().width() - 100, AcceptBtn->y());
    AlignControls();
}

void TFSettings::AcceptBtnClick()
{
    MainForm->ShowSpectrum1 = Set2->isChecked();
    MainForm->ShowSpectrum2 = Set3->isChecked();
    MainForm->ByteCompare = Set1->isChecked();
    MainForm->ShowWaveform1 = Set4->isChecked();
    MainForm->ShowWaveform2 = Set5->isChecked();
    MainForm->RobustSearch = Set6->isChecked();

    // What passes its checks is kept for the next run.
    TStoredSettings kept;
    for (const auto& [box, value] : CheckBoxes()) kept.*value = box->isChecked();

    bool ok = false;
    const double typed = ToleranceTextValue(DispIn->text(), &ok);
    if (ok) {
        MainForm->Tolerance = ToleranceOf(typed);
        kept.Tolerance = typed;  // kept only when in range, below
    } else {
        ShowMessage(kBadValue);
        DispIn->setFocus();
    }
    // The value now in effect, new or kept, out of range or not: it stays either way.
    const float inEffect = MainForm->Tolerance;
    if (!(inEffect >= 0 && inEffect <= 100)) {
        ShowMessage(kBadRange);
        DispIn->setFocus();
        kept.Tolerance.reset();
    }

    const std::int32_t step = StepFromText(StepIn->text(), &ok);
    if (ok) {
        MainForm->Step = step;
        kept.Step = step;
    } else {
        ShowMessage(kBadValue);
        StepIn->setFocus();
    }
    SaveStoredSettings(kept);
}

void TFSettings::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    AlignControls();
}

void TFSettings::AlignControls()
{
    // Both groups along the top at full width; the button fills what is left below.
    const int width = this->width();
    GroupBox1->setGeometry(0, 0, width, kFirstGroupHeight);
    GroupBox2->setGeometry(0, kFirstGroupHeight, width, kSecondGroupHeight);
    const int below = kFirstGroupHeight + kSecondGroupHeight;
    AcceptBtn->setGeometry(0, below, width, std::max(0, height() - below));
}
