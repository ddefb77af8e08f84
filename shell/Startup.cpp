#include "shell/Startup.h"

#include <QToolButton>

#include "audio/UWave.h"
#include "audio/UWave1.h"
#include "compare/UStatistic.h"
#include "info/UInfo.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/URun.h"
#include "shell/USettings.h"
#include "spectrum/Visualization.h"

void CreateAllWindows(const QStringList& files)
{
    MainForm = new TMainForm;
    FRun = new TFRun;
    FRun->show();
    // An error in a window's creation goes to the error report and start-up goes on.
    RunHandler([] { FSettings = new TFSettings; });
    RunHandler([] { FWave = new TFWave; });
    RunHandler([] { FInfo = new TFInfo; });
    RunHandler([] { FWave1 = new TFWave1; });
    RunHandler([] { FStatistic = new TFStatistic; });
    MainForm->ShowBtn->click();
    MainForm->TagViewBtn->click();
    MainForm->SettingsBtn->click();
    FRun->hide();
    delete FRun;
    FRun = nullptr;
    // Entering the event loop shows the main window.
    MainForm->show();

    for (int slot = 0; slot < 2 && slot < files.size(); ++slot) {
        RunHandler([&] {
            MainForm->CreateSpectrum(std::uint8_t(slot));
            MainForm->OpenFileAt(std::uint8_t(slot), files[slot]);
        });
    }
}

void DestroyAllWindows()
{
    if (!MainForm) return;
    // What closing the main window does, for a program that ends without that.
    MainForm->FormClose();
    delete FStatistic;
    delete FWave1;
    delete FInfo;
    delete FWave;
    delete FSettings;
    delete MainForm;
    FStatistic = nullptr;
    FWave1 = nullptr;
    FInfo = nullptr;
    FWave = nullptr;
    FSettings = nullptr;
    MainForm = nullptr;
    Spectrum1.reset();
    Spectrum2.reset();
    PlayStream1 = PlayStream2 = 0;
    LengthStream1 = LengthStream2 = ScanStream1 = ScanStream2 = 0;
}
