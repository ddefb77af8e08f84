#include "shell/OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include "audio/path/LocalPath.h"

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
    // Qt's dialog decodes names that are not UTF-8 lossily: find the file it means.
    FileName = localpath::RecoverDecodedPath(QFileInfo(path).absoluteFilePath());
    directory_ = QFileInfo(path).absolutePath();
    return true;
}
