// The info window FInfo: one tab per slot with the file's path and size and the four
// tag texts. It holds no data of its own; TMainForm::ShowFileInfo fills it.
//
// User-interface thread only.
#pragma once

#include <cstdint>

#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QWidget>

class TFInfo : public QWidget {
    Q_OBJECT
public:
    explicit TFInfo(QWidget* parent = nullptr);

    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;  // "Файл1", slot 0
    QWidget* TabSheet2 = nullptr;  // "Файл2", slot 1

    // The file group of each tab: no caption, 59 pixels tall, along the top.
    QGroupBox* GrBox = nullptr;
    QGroupBox* GrBox1 = nullptr;
    QLabel* FNameLbl = nullptr;
    QLabel* FSizeLbl = nullptr;
    QLabel* FNameLbl1 = nullptr;
    QLabel* FSizeLbl1 = nullptr;

    // The tag group of each tab ("Mp3 таг"), filling the rest of it.
    QGroupBox* GroupB1 = nullptr;
    QGroupBox* GroupB2 = nullptr;
    QLabel* TNameLbl = nullptr;
    QLabel* AulbomLbl = nullptr;
    QLabel* AuthorLbl = nullptr;
    QLabel* CommentLbl = nullptr;
    QLabel* TNameLbl1 = nullptr;
    QLabel* AulbomLbl1 = nullptr;
    QLabel* AuthorLbl1 = nullptr;
    QLabel* CommentLbl1 = nullptr;

    // Shows or hides the slot's tag group (hidden for a WAV file), then fits the window
    // to the tab on show.
    void ShowTagGroup(std::uint8_t slot, bool shown);

    // Sets a label's text, as it shows it: up to the first NUL, on one line, the label
    // sized to it.
    static void SetLabelText(QLabel* label, const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The outer height for the tab on show: the file group plus 60 when its tag group
    // is hidden, else the height the window had with a tag group (282 until the user
    // resizes it).
    void FitHeightToTab();
    int fullOuterHeight_ = 0;
};
