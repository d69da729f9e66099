// MainFrame: the handlers of the menu and toolbar commands. Every command exists with its id and its
// enabling rule; the handlers below that only return are the ones whose command is not built yet.
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/main_frame.h"

void MainFrame::OnAdd(wxCommandEvent&) {}
void MainFrame::OnProperties(wxCommandEvent&) {}
void MainFrame::OnResize(wxCommandEvent&) {}
void MainFrame::OnItemActivated(wxDataViewEvent&) {}
