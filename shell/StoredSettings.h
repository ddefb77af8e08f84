// The settings window's values kept between runs, in the user's configuration folder
// ($XDG_CONFIG_HOME/Pairsound/Pairsound.conf, through QSettings). Only applied values
// that passed their checks are kept; a first run, or a value that is missing or not
// valid, keeps the window's default. Files opened are not kept.
//
// User-interface thread only.
#pragma once

#include <memory>
#include <optional>

class QSettings;

inline constexpr char kSettingsOrganization[] = "Pairsound";
inline constexpr char kSettingsApplication[] = "Pairsound";

struct TStoredSettings {
    // The check boxes: Set2, Set3, Set4, Set5, Set1, Set6.
    std::optional<bool> ShowSpectrum1, ShowSpectrum2, ShowWaveform1, ShowWaveform2, ByteCompare, RobustSearch;
    std::optional<double> Tolerance;  // 0 to 100, as typed (not yet rounded to the state's float)
    std::optional<int> Step;          // bytes, at least 1
};

// The program's settings file, read afresh (another run of the program may have
// changed it); other windows keep their own keys in it too.
std::unique_ptr<QSettings> OpenProgramSettings();

// What is kept; each value only when present and valid.
TStoredSettings LoadStoredSettings();
// Keeps the values that are set, leaving the others as they were kept.
void SaveStoredSettings(const TStoredSettings& settings);
