/*
 * Builds a small frameless splash window at a fixed place, filled by one raised, centred label.
 */
#include "shell/URun.h"

#include <QLabel>
#include <QVBoxLayout>

#include "shell/Look.h"

TFRun::TFRun(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
{
    SetWhiteBackground(this);
    setGeometry(589, 468, 158, 36);
    Panel1 = new QLabel(QStringLiteral("Запуск..."), this);
    Panel1->setAlignment(Qt::AlignCenter);
    Panel1->setFont(ProgramFont(11, true));
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    auto* layout = new QVBoxLayout(this);
    // With the style's default margins, the white background would show around the panel.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Panel1);
}
