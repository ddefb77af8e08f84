#include "info/UInfo.h"

#include <QGroupBox>
#include <QLabel>
#include <QResizeEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "info/InfoText.h"
#include "shell/Look.h"

namespace {

constexpr int kLeft = 305, kTop = 711;           // outer frame on the screen
constexpr int kOuterWidth = 614, kOuterHeight = 282;
constexpr int kFileGroupHeight = 59;
constexpr int kCompactExtra = 60;                // a WAV's tab: the file group's height plus this
constexpr int kTagLabelLeft = 16;
constexpr int kTagLabelTops[] = {24, 48, 72, 96};  // title, album, artist, comment

// Labels show tag bytes from the file: plain text always, never markup a tag could
// smuggle in.
QLabel* MakeLabel(QWidget* parent, int left, int top, const QString& text)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->move(left, top);
    TFInfo::SetLabelText(label, text);
    return label;
}

struct TTab {
    QWidget* Sheet;
    QGroupBox* FileGroup;
    QLabel* Name;
    QLabel* Size;
    QGroupBox* TagGroup;
    QLabel* Tags[4];
};

TTab MakeTab(QTabWidget* pages, const QString& caption)
{
    TTab tab{};
    tab.Sheet = new QWidget;
    SetWhiteBackground(tab.Sheet);
    auto* column = new QVBoxLayout(tab.Sheet);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    tab.FileGroup = new QGroupBox(tab.Sheet);
    tab.FileGroup->setFixedHeight(kFileGroupHeight);
    tab.FileGroup->setFont(ProgramFont(12, true));
    tab.Name = MakeLabel(tab.FileGroup, 13, 13, QStringLiteral("Файл:"));
    tab.Size = MakeLabel(tab.FileGroup, 13, 33, QStringLiteral("Размер:"));
    column->addWidget(tab.FileGroup);

    tab.TagGroup = new QGroupBox(QStringLiteral("Mp3 таг"), tab.Sheet);
    tab.TagGroup->setFont(ProgramFont(9, true));
    // The group may shrink to nothing: the WAV rule makes the window too low for it.
    tab.TagGroup->setMinimumSize(0, 0);
    tab.TagGroup->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    for (int i = 0; i < 4; ++i) tab.Tags[i] = MakeLabel(tab.TagGroup, kTagLabelLeft, kTagLabelTops[i], QString());
    column->addWidget(tab.TagGroup, 1);

    pages->addTab(tab.Sheet, caption);
    return tab;
}

}  // namespace

TFInfo::TFInfo(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setWindowTitle(QStringLiteral("Инфо"));
    setFont(ProgramFont(10));
    SetWhiteBackground(this);

    PageControl1 = new QTabWidget(this);
    const TTab first = MakeTab(PageControl1, QStringLiteral("Файл1"));
    const TTab second = MakeTab(PageControl1, QStringLiteral("Файл2"));
    TabSheet1 = first.Sheet;
    GrBox = first.FileGroup;
    FNameLbl = first.Name;
    FSizeLbl = first.Size;
    GroupB1 = first.TagGroup;
    TNameLbl = first.Tags[0];
    AulbomLbl = first.Tags[1];
    AuthorLbl = first.Tags[2];
    CommentLbl = first.Tags[3];
    TabSheet2 = second.Sheet;
    GrBox1 = second.FileGroup;
    FNameLbl1 = second.Name;
    FSizeLbl1 = second.Size;
    GroupB2 = second.TagGroup;
    TNameLbl1 = second.Tags[0];
    AulbomLbl1 = second.Tags[1];
    AuthorLbl1 = second.Tags[2];
    CommentLbl1 = second.Tags[3];
    PageControl1->setCurrentWidget(TabSheet1);

    PlaceWindow(this, kLeft, kTop, kOuterWidth, kOuterHeight);
    PageControl1->setGeometry(rect());
    fullOuterHeight_ = kOuterHeight;
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] { FitHeightToTab(); });
}

void TFInfo::ShowTagGroup(std::uint8_t slot, bool shown)
{
    if (slot > 1) return;
    (slot == 0 ? GroupB1 : GroupB2)->setVisible(shown);
    FitHeightToTab();
}

void TFInfo::FitHeightToTab()
{
    const bool first = PageControl1->currentWidget() == TabSheet1;
    const bool tags = !(first ? GroupB1 : GroupB2)->isHidden();
    const int outer = tags ? fullOuterHeight_ : (first ? GrBox : GrBox1)->height() + kCompactExtra;
    resize(width(), outer - kFrameHeight);
}

void TFInfo::SetLabelText(QLabel* label, const QString& text)
{
    label->setText(UpToNul(text));
    label->adjustSize();
}

void TFInfo::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A height the user gives the window (through the window system) with a tag group
    // on show is the one such tabs keep.
    const bool first = PageControl1->currentWidget() == TabSheet1;
    if (event->spontaneous() && !(first ? GroupB1 : GroupB2)->isHidden()) fullOuterHeight_ = height() + kFrameHeight;
    // The page control fills the window at any size, without a layout that would hold
    // the window to its contents' minimum height.
    PageControl1->setGeometry(rect());
}
