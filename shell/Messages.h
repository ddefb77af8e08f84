// Every message box of the program goes through here: the modal messages with an OK
// button and the application's general error report. Tests install a hook to capture
// them instead of showing a box.
#pragma once

#include <functional>
#include <QString>

enum class TMessageKind { Message, ErrorReport };

// Modal message box with the text and an OK button; returns when the user closes it.
void ShowMessage(const QString& text);
// The general error report: a message box with the error's text.
void ReportError(const QString& text);

// Runs one command (an event handler's work): an exception that escapes it goes to
// the general error report and ends that command; the program carries on.
void RunHandler(const std::function<void()>& handler);

// Replaces the message boxes; an empty function restores them. User-interface thread.
using TMessageHook = std::function<void(TMessageKind kind, const QString& text)>;
void SetMessageHook(TMessageHook hook);
