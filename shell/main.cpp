// Pairsound: puts two audio recordings side by side and tells whether they are the
// same recording, or where the shorter one occurs inside the longer one.
//
// pairsound [FILE1 [FILE2]]: the files load into slot 0 and slot 1.
#include "audio/path/LocalPath.h"
#include "shell/Application.h"
#include "shell/Startup.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    QStringList files;
    for (int i = 1; i < argc; ++i) files << localpath::AbsoluteFromArgument(argv[i]);
    CreateAllWindows(files);
    const int status = app.exec();
    DestroyAllWindows();
    return status;
}
