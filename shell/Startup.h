// The start-up sequence: every window of the program created once, in order, and the
// three start-up clicks. The caller owns the QApplication.
#pragma once

#include <QStringList>

// Creates MainForm, the splash, FSettings, FWave, FInfo, FWave1 and FStatistic, shows
// the windows of a finished start-up and destroys the splash. Does not run the event
// loop. files: paths to load into slot 0 and slot 1, as if chosen in the dialog.
void CreateAllWindows(const QStringList& files = {});
// Stops the level scans, frees the audio library and destroys every window.
void DestroyAllWindows();
