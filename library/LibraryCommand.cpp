// The TMainForm operations of the library window.
#include "library/ULibrary.h"
#include "shell/Main.h"

void TMainForm::LibraryBtnClick()
{
    if (!FLibrary) {
        FLibrary = new TFLibrary;
        QObject::connect(FLibrary, &TFLibrary::PairChosen, this, [this](const QString& first, const QString& second) {
            OpenFileAt(0, first);
            OpenFileAt(1, second);
        });
    }
    ToggleWindow(FLibrary);
}

void TMainForm::LibraryClose()
{
    // Its worker decodes through the audio layer, which goes next.
    delete FLibrary;
    FLibrary = nullptr;
}
