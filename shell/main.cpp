// Pairsound: puts two audio recordings side by side and tells whether they are the
// same recording, or where the shorter one occurs inside the longer one.
//
// pairsound [FILE1 [FILE2]]: the files load into slot 0 and slot 1.
#include <QDirIterator>
#include <QIcon>

#include "audio/path/LocalPath.h"
#include "shell/Application.h"
#include "shell/Startup.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    // The installed theme's icon, as the desktop's menu shows it; the compiled-in one
    // when the program runs from its build folder.
    QIcon fallback;
    for (QDirIterator it(QStringLiteral(":/icons")); it.hasNext();) fallback.addFile(it.next());
    app.setWindowIcon(QIcon::fromTheme(QStringLiteral("pairsound"), fallback));
    QStringList files;
    for (int i = 1; i < argc; ++i) files << localpath::AbsoluteFromArgument(argv[i]);
    CreateAllWindows(files);
    const int status = app.exec();
    DestroyAllWindows();
    return status;
}
