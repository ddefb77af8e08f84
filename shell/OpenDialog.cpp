#include "shell/OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>

std::function<std::optional<QString>()> TOpenDialog::TestAnswer;

bool TOpenDialog::Execute()
{
    if (TestAnswer) {
        const std::optional<QString> answer = TestAnswer();
        if (!answer) return false;
        FileName = *answer;
        return true;
    }
    const QString wav = QStringLiteral("wav (*.wav)");
    const QString mp3 = QStringLiteral("mp3 (*.mp3)");
    if (selectedFilter_.isEmpty()) selectedFilter_ = wav;
    const QString path = QFileDialog::getOpenFileName(owner_, QString(), directory_, wav + QStringLiteral(";;") + mp3,
                                                      &selectedFilter_);
    if (path.isEmpty()) return false;
    FileName = QFileInfo(path).absoluteFilePath();
    directory_ = QFileInfo(path).absolutePath();
    return true;
}
