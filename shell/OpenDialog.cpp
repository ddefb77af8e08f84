#include "shell/OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include "audio/path/LocalPath.h"

#include "audio/bass/Decoder.h"

std::function<std::optional<QString>()> TOpenDialog::TestAnswer;

QStringList TOpenDialog::Filters()
{
    // Derived from the decoder itself, so the list says what really loads here.
    static const QString all = [] {
        QStringList patterns;
        for (const std::string& extension : bass::DecodableExtensions())
            patterns << QStringLiteral("*.") + QString::fromStdString(extension);
        return QStringLiteral("Все звуковые файлы (") + patterns.join(u' ') + u')';
    }();
    return {QStringLiteral("wav (*.wav)"), QStringLiteral("mp3 (*.mp3)"), all};
}

bool TOpenDialog::Execute()
{
    if (TestAnswer) {
        const std::optional<QString> answer = TestAnswer();
        if (!answer) return false;
        FileName = *answer;
        return true;
    }
    const QStringList filters = Filters();
    if (selectedFilter_.isEmpty()) selectedFilter_ = filters.front();
    const QString path =
        QFileDialog::getOpenFileName(owner_, QString(), directory_, filters.join(QStringLiteral(";;")), &selectedFilter_);
    if (path.isEmpty()) return false;
    // Qt's dialog decodes names that are not UTF-8 lossily: find the file it means.
    FileName = localpath::RecoverDecodedPath(QFileInfo(path).absoluteFilePath());
    directory_ = QFileInfo(path).absolutePath();
    return true;
}
