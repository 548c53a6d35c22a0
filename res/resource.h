// Resource identifiers, shared by the Windows resource script and the C++
// code. Plain defines, so the resource compiler reads this file as well.
#pragma once

#define IDD_TIDEWELL_DIALOG 102
#define IDR_MAINFRAME 128
#define IDR_TRAY_MENU 129
#define IDS_APP_TITLE 128

#define IDC_MIC_LIST 1000
#define IDC_SPEAKER_LIST 1001
#define IDC_OUTPUT_LIST 1002
#define IDC_ENABLE_BUTTON 1003
#define IDC_STATUS_TEXT 1004
#define IDC_MIC_TEXT 1005
#define IDC_SPEAKER_TEXT 1006
#define IDC_RESTART_BUTTON 1011

#define ID_TRAY_EXIT 32771
#define ID_TRAY_SETTINGS 32772

// Controls that are never addressed by id.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
