// TMainForm::ShowFileInfo: one tab of the info window, the slot's file size in the
// state, and the slot window's caption, from a file's tag record.
#include <QLabel>

#include "audio/SlotWindow.h"
#include "info/InfoText.h"
#include "info/UInfo.h"
#include "shell/Main.h"

void TMainForm::ShowFileInfo(const TMp3Tag& tag, std::uint8_t slot)
{
    if (slot > 1) return;
    const bool first = slot == 0;
    const TInfoTexts texts = InfoTexts(tag);
    // In the order of the window's steps: the two file texts, the size in the state,
    // the four tag texts, the caption.
    TFInfo::SetLabelText(first ? FInfo->FNameLbl : FInfo->FNameLbl1, texts.FileName);
    TFInfo::SetLabelText(first ? FInfo->FSizeLbl : FInfo->FSizeLbl1, texts.Size);
    (first ? FileSize1 : FileSize2) = tag.Size;
    TFInfo::SetLabelText(first ? FInfo->TNameLbl : FInfo->TNameLbl1, texts.Title);
    TFInfo::SetLabelText(first ? FInfo->AulbomLbl : FInfo->AulbomLbl1, texts.Album);
    TFInfo::SetLabelText(first ? FInfo->AuthorLbl : FInfo->AuthorLbl1, texts.Artist);
    TFInfo::SetLabelText(first ? FInfo->CommentLbl : FInfo->CommentLbl1, texts.Comment);
    SlotWindow(slot)->setWindowTitle(tag.FileName);
}
