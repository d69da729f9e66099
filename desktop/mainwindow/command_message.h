// One message box as a value: what a command's rules decide to show (headline, detail, style and the
// Yes and No labels), shown by the command through ShowMessage.
#pragma once

#include "desktop/mainwindow/message_box.h"

#include <wx/string.h>

struct CommandMessage {
    wxString headline;
    wxString detail;
    long style = 0;     // toolkit message-box style bits (0x204 error, 0x10A Yes/No warning, ...)
    wxString yesLabel;  // empty: the stock label
    wxString noLabel;
};

inline int ShowCommandMessage(wxWindow* parent, const CommandMessage& message) {
    return ShowMessage(parent, message.headline, message.detail, message.style, message.yesLabel, message.noLabel);
}

// The message-box styles the commands use.
inline constexpr long kStyleError = 0x204;        // OK, error icon
inline constexpr long kStyleWarningOk = 0x104;    // OK, warning icon
inline constexpr long kStyleInfo = 0x804;         // OK, information icon
inline constexpr long kStyleConfirm = 0x10A;      // Yes and No, warning icon
inline constexpr long kStyleThreeWay = 0x11A;     // Yes, No and Cancel, warning icon
inline constexpr long kStyleConfirmInfo = 0x80A;  // Yes and No, information icon
inline constexpr long kStyleConfirmNoDefault = 0x18A;  // Yes and No, No the default, warning icon
inline constexpr long kStyleThreeWayNoDefault = 0x19A;  // Yes, No and Cancel, No the default, warning icon

// A confirmation whose Yes discards data that exists nowhere else has No as its default button, so
// that Enter alone never destroys anything.
inline constexpr long ConfirmStyle(bool discardsData) { return discardsData ? kStyleConfirmNoDefault : kStyleConfirm; }
