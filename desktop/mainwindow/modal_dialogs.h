// The program's open modal dialogs. The toolkit (3.2) keeps no count of them, and GTK's native
// message boxes run their own loop rather than the toolkit's modal one, so a hook installed for the
// whole process records every dialog between the start and the end of its ShowModal.
#pragma once

#include <vector>

class wxDialog;

// Installs the process-wide hook; harmless when called again.
void InstallModalDialogTracker();

// How many modal dialogs are open now (0 before the hook is installed).
int OpenModalDialogCount();

// The open modal dialogs, oldest first.
std::vector<wxDialog*> OpenModalDialogs();

// Ends every open modal dialog with wxID_CANCEL: a toolkit dialog through EndModal, a native GTK
// dialog (a message box) through its cancel response.
void CancelOpenModalDialogs();
