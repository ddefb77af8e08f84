// The settings window FSettings: the spectrum and waveform switches of the slots, the
// byte check, and the tolerance and step of the spectral search. It keeps nothing of
// its own: its creation copies the controls' defaults into MainForm, and the apply
// button copies what the controls hold then.
//
// User-interface thread only.
#pragma once

#include <QWidget>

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
};
