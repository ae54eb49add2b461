// Resource and control ids of the settings page (shared by the resource
// script and the code, so only #define lines here).
#pragma once

#define IDD_MAIN_SETTING 6000

#define IDC_GS_BROWSE 6001
#define IDC_TARGET_ADDR 6002
#define IDC_PORT 6003
#define IDC_GS_RUN 6004
#define IDC_INIT_BROWSE 6006
#define IDC_INIT_EDIT 6007
#define IDC_USE_JFLASH 6008
#define IDC_JFLASH_BROWSE 6009
#define IDC_JFLASH_RUN 6010
#define IDC_JFLASH_FILE_BROWSE 6012
#define IDC_JFLASH_LABEL 6014
#define IDC_JFLASH_FILE_LABEL 6015
#define IDC_GS_PATH 6018
#define IDC_INIT_PATH 6019
#define IDC_JFLASH_PATH 6020
#define IDC_JFLASH_FILE 6021
#define IDC_IF_TYPE 6022
#define IDC_LIVE_WATCH 6023

// The resource type of a template's initial list entries.
#define RT_QMX_DLGINIT 240
