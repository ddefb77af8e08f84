// The settings window FSettings: the spectrum and waveform switches of the slots, the
// byte check, and the tolerance and step of the spectral search. Its creation puts the
// values kept from an earlier run into the controls (shell/StoredSettings.h; the
// controls' defaults on a first run) and copies them into MainForm; the apply button
// copies what the controls hold then, and keeps what passed its checks.
//
// User-interface thread only.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QWidget>

#include "shell/StoredSettings.h"
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TFSettings : public QWidget {
    Q_OBJECT
public:
    // Creates the window hidden and runs FormCreate, which writes into MainForm (it must
    // exist by then).
    explicit TFSettings(QWidget* parent = nullptr);

    QGroupBox* GroupBox1 = nullptr;  // "Визуализация"
    QCheckBox* Set2 = nullptr;       // ShowSpectrum1
    QCheckBox* Set3 = nullptr;       // ShowSpectrum2
    QCheckBox* Set4 = nullptr;       // ShowWaveform1
    QCheckBox* Set5 = nullptr;       // ShowWaveform2
    QGroupBox* GroupBox2 = nullptr;  // "Сравнение"
    QCheckBox* Set1 = nullptr;       // ByteCompare
    QCheckBox* Set6 = nullptr;       // RobustSearch
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* DispIn = nullptr;     // Tolerance, in the user locale's notation
    QLabel* Label4 = nullptr;
    QLineEdit* StepIn = nullptr;     // Step, a whole number of bytes, at least 1
    QPushButton* AcceptBtn = nullptr;

    void FormCreate();
    void AcceptBtnClick();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void AlignControls();
    // Puts the kept values into the controls (before FormCreate copies them).
    void RestoreKeptSettings();
    // Each check box beside its kept value.
    std::vector<std::pair<QCheckBox*, std::optional<bool> TStoredSettings::*>> CheckBoxes() const;
};
