/*
 * Moves values between a struct of optional fields and one per-user settings file. Loading and
 * saving each open the file anew and walk the same key table, whose member pointers tie a key to
 * its field. On loading, a value that is missing or fails its check leaves its field empty; on
 * saving, an empty field leaves its key in the file untouched.
 */
#include "shell/StoredSettings.h"

#include <cmath>
#include <memory>

#include <QLocale>
#include <QSettings>

namespace {

// Keys of the file, one per control.
struct TBoolKey {
    const char* Name;
    std::optional<bool> TStoredSettings::*Member;
};
constexpr TBoolKey kBoolKeys[] = {
    {"view/spectrum1", &TStoredSettings::ShowSpectrum1},  {"view/spectrum2", &TStoredSettings::ShowSpectrum2},
    {"view/waveform1", &TStoredSettings::ShowWaveform1},  {"view/waveform2", &TStoredSettings::ShowWaveform2},
    {"compare/byteCompare", &TStoredSettings::ByteCompare}, {"compare/robustSearch", &TStoredSettings::RobustSearch},
};
constexpr char kToleranceKey[] = "compare/tolerance";
constexpr char kStepKey[] = "compare/step";

// Loading and saving share this check: 100 passes, while 100.5 or a NaN is neither written nor
// taken from the file.
bool ValidTolerance(double value) { return std::isfinite(value) && value >= 0 && value <= 100; }

}  // namespace

std::unique_ptr<QSettings> OpenProgramSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QString::fromLatin1(kSettingsOrganization),
                                       QString::fromLatin1(kSettingsApplication));
}

TStoredSettings LoadStoredSettings()
{
    const std::unique_ptr<QSettings> file = OpenProgramSettings();
    TStoredSettings stored;
    for (const TBoolKey& key : kBoolKeys) {
        const QVariant value = file->value(QString::fromLatin1(key.Name));
        // Written by us as "true" or "false"; anything else is not ours to guess at.
        const QString text = value.toString();
        if (text == QLatin1String("true")) stored.*key.Member = true;
        else if (text == QLatin1String("false")) stored.*key.Member = false;
    }
    bool ok = false;
    // The file's numbers are locale-free (a point as separator), whatever the locale.
    const double tolerance = file->value(QString::fromLatin1(kToleranceKey)).toString().toDouble(&ok);
    if (ok && ValidTolerance(tolerance)) stored.Tolerance = tolerance;
    // A missing key gives an empty text, which fails to convert; "0" converts but fails the range
    // check. Either way Step stays unset.
    const int step = file->value(QString::fromLatin1(kStepKey)).toString().toInt(&ok);
    if (ok && step >= 1) stored.Step = step;
    return stored;
}

void SaveStoredSettings(const TStoredSettings& settings)
{
    const std::unique_ptr<QSettings> file = OpenProgramSettings();
    for (const TBoolKey& key : kBoolKeys)
        if (const std::optional<bool>& value = settings.*key.Member)
            file->setValue(QString::fromLatin1(key.Name), *value);
    // The shortest form that reads back as the same double, with a point in every locale: 0.25 is
    // written as "0.25".
    if (settings.Tolerance && ValidTolerance(*settings.Tolerance))
        file->setValue(QString::fromLatin1(kToleranceKey), QString::number(*settings.Tolerance, 'g', QLocale::FloatingPointShortest));
    if (settings.Step && *settings.Step >= 1) file->setValue(QString::fromLatin1(kStepKey), *settings.Step);
    file->sync();
}
