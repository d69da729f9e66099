// MainFrame: the handlers of the menu and toolbar commands. Every command exists with its id and its
// enabling rule; the handlers below that only return are the ones whose command is not built yet.
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/main_frame.h"

void MainFrame::OnDelete(wxCommandEvent&) {}
void MainFrame::OnRefresh(wxCommandEvent&) {}
void MainFrame::OnMount(wxCommandEvent&) {}
void MainFrame::OnUnmount(wxCommandEvent&) {}
void MainFrame::OnMountAll(wxCommandEvent&) {}
void MainFrame::OnUnmountAll(wxCommandEvent&) {}
void MainFrame::OnSave(wxCommandEvent&) {}
void MainFrame::OnReload(wxCommandEvent&) {}
void MainFrame::OnBrowse(wxCommandEvent&) {}
void MainFrame::OnSettings(wxCommandEvent&) {}
void MainFrame::OnExportList(wxCommandEvent&) {}
void MainFrame::OnImportList(wxCommandEvent&) {}
void MainFrame::OnHelp(wxCommandEvent&) {}
void MainFrame::OnAbout(wxCommandEvent&) {}
void MainFrame::OnLanguage(wxCommandEvent&) {}
