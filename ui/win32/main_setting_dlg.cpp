/*
 * Runs the settings page: fills its controls from the loaded fields, follows the user's edits,
 * starts the external tools and writes the result back when the sheet is applied. PageProc
 * receives the window messages and finds its object through the page's DWLP_USER slot. m_fields is
 * the working copy between store and controls; DataFromControls refreshes the address, port and
 * check boxes, while path boxes are read when an action or SaveToConfig needs them. LoadFromConfig
 * has to run before the sheet opens, since OnInitDialog shows what it loaded.
 */
#include "ui/win32/main_setting_dlg.h"

#include <shellapi.h>
#include <commdlg.h>

#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/window.h"
#include "tools/gdb_server.h"
#include "tools/jflash.h"
#include "ui/editor_request.h"
#include "ui/resource.h"
#include "ui/text_rules.h"
#include "ui/win32/wide_text.h"

namespace {

const wchar_t kGdbServerFailed[] = L"GDB Server运行失败，请确认路径是否正确！";
const wchar_t kJFlashFailed[] = L"JFlashARM运行失败，请确认路径是否正确！";
// The host's editor takes paths of up to 271 bytes; a longer one would be
// cut to a wrong file, so it is not sent.
const wchar_t kScriptPathTooLong[] = L"初始化命令脚本路径太长，无法用编辑器打开！";

struct ToolTipText {
    int id;
    const wchar_t* text;
};

// In the order the tools are added.
const ToolTipText kToolTips[] = {
    {IDC_GS_BROWSE, L"设置GDB Server路径"},
    {IDC_GS_RUN, L"运行GDB Server"},
    {IDC_GS_PATH, L"GDB Server路径"},
    {IDC_IF_TYPE, L"设置接口类型"},
    {IDC_TARGET_ADDR, L"设置GDB Server监听地址，本机为localhost"},
    {IDC_PORT, L"设置GDB Server监听端口，JLinkGDBServer默认是2331"},
    {IDC_INIT_BROWSE, L"设置GDB初始化命令脚本路径"},
    {IDC_INIT_EDIT, L"编辑GDB初始化命令脚本，使用Brevanto编辑脚本"},
    {IDC_INIT_PATH, L"GDB初始化命令脚本路径"},
    {IDC_USE_JFLASH, L"选中，自动调用JFlashARM烧写Flash"},
    {IDC_JFLASH_PATH, L"JFlashARM路径"},
    {IDC_JFLASH_BROWSE, L"设置JFlashARM路径"},
    {IDC_JFLASH_RUN, L"运行JFlashARM"},
    {IDC_JFLASH_FILE, L"JFlashARM工程文件路径"},
    {IDC_JFLASH_FILE_BROWSE, L"设置JFlashARM工程文件路径"},
    {IDC_LIVE_WATCH, L"选中，目标运行时也能刷新内存；每次读取都会短暂暂停目标"},
};

const COLORREF kToolTipBackground = RGB(0xFF, 0xFF, 0xFF);
const COLORREF kToolTipText = RGB(0, 0, 0);
const int kToolTipDelayMs = 50;
const int kToolTipShowMs = 8000;

// Enabled exactly when 6008 is checked.
const int kFlashControls[] = {IDC_JFLASH_PATH,  IDC_JFLASH_BROWSE,      IDC_JFLASH_RUN, IDC_JFLASH_FILE,
                              IDC_JFLASH_FILE_BROWSE, IDC_JFLASH_LABEL, IDC_JFLASH_FILE_LABEL};

// Dropped paths are taken up to this many bytes.
const size_t kDropPathMax = 259;

// Holds the replaced window procedure on the window itself, as RelayEditProc serves several edit
// fields and each may have its own predecessor.
const wchar_t kOldProcProperty[] = L"QMX.SettingsPage.OldProc";
// On a path box: the tooltip control its edit field relays the mouse to.
const wchar_t kToolTipProperty[] = L"QMX.SettingsPage.ToolTip";

WNDPROC OldProc(HWND w) { return reinterpret_cast<WNDPROC>(GetPropW(w, kOldProcProperty)); }

void Subclass(HWND w, WNDPROC proc) {
    // A second pass would store our own procedure as the old one, and CallOld would then call
    // itself without end.
    if (!w || OldProc(w)) return;
    auto old = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
    SetPropW(w, kOldProcProperty, reinterpret_cast<HANDLE>(old));
}

LRESULT CallOld(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    // Fetched before the property goes away, so that the old procedure still receives
    // WM_NCDESTROY.
    WNDPROC old = OldProc(w);
    if (message == WM_NCDESTROY && old) {
        SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
        RemovePropW(w, kOldProcProperty);
    }
    return old ? CallWindowProcW(old, w, message, wParam, lParam) : DefWindowProcW(w, message, wParam, lParam);
}

// 6018 takes dropped files itself; the page decides by the cursor where a
// dropped path goes, so the box hands the drop on.
LRESULT CALLBACK ForwardDropProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DROPFILES) return SendMessageW(GetParent(w), WM_DROPFILES, wParam, lParam);
    return CallOld(w, message, wParam, lParam);
}

// The mouse over the edit field of a path box counts as over the box, whose
// tooltip should show.
LRESULT CALLBACK RelayEditProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) {
        HWND combo = GetParent(w);
        HWND toolTip = reinterpret_cast<HWND>(GetPropW(combo, kToolTipProperty));
        if (toolTip) {
            // The casts keep the sign: while the mouse is captured, x can be -5, which LOWORD
            // alone would give as 65531.
            POINT pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
            MapWindowPoints(w, combo, &pt, 1);
            // The tooltip knows the combo box as its tool and not the inner edit field, so the
            // message is rewritten as if the box had received it, with the point in the box's
            // coordinates.
            MSG relayed = {combo, message, wParam, MAKELPARAM(pt.x, pt.y), static_cast<DWORD>(GetMessageTime()), {}};
            GetCursorPos(&relayed.pt);
            SendMessageW(toolTip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
        }
    }
    if (message == WM_NCDESTROY) RemovePropW(GetParent(w), kToolTipProperty);
    return CallOld(w, message, wParam, lParam);
}

}  // namespace

// ---------------------------------------------------------------- the store

void CMainSettingDlg::LoadFromConfig(SettingsMap* config) {
    // The pointer is kept, not owned: the store must outlive the page, as SaveToConfig writes
    // through it. With null the fields keep their construction values and saving does nothing.
    m_pConfig = config;
    if (!config) return;
    LoadMainFields(*config, &m_fields);
}

void CMainSettingDlg::SaveToConfig() {
    if (!m_pConfig) return;
    // Reads just the five box texts. Address, port and check boxes must already be in m_fields,
    // which is why OnApply calls DataFromControls first. The controls have to exist still.
    m_fields.gsPath = ControlText(IDC_GS_PATH);
    m_fields.initFilePath = ControlText(IDC_INIT_PATH);
    m_fields.ifType = ControlText(IDC_IF_TYPE);
    m_fields.jflashPath = ControlText(IDC_JFLASH_PATH);
    m_fields.jflashFilePath = ControlText(IDC_JFLASH_FILE);
    SaveMainFields(*m_pConfig, m_fields);
}

PROPSHEETPAGEW CMainSettingDlg::Description() {
    PROPSHEETPAGEW page{};
    page.dwSize = sizeof page;
    page.dwFlags = PSP_DEFAULT;
    page.hInstance = ResourceModule();
    page.pszTemplate = MAKEINTRESOURCEW(IDD_MAIN_SETTING);
    page.pfnDlgProc = PageProc;
    // PageProc gets this pointer back in WM_INITDIALOG, so the page object must not move or die
    // while the sheet is open.
    page.lParam = reinterpret_cast<LPARAM>(this);
    return page;
}

// ---------------------------------------------------------------- messages

INT_PTR CALLBACK CMainSettingDlg::PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CMainSettingDlg*>(reinterpret_cast<PROPSHEETPAGEW*>(lParam)->lParam);
        SetWindowLongPtrW(page, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        // Set before OnInitDialog, whose helpers look up their controls through m_hWnd.
        self->m_hWnd = page;
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<CMainSettingDlg*>(GetWindowLongPtrW(page, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG or after WM_NCDESTROY find no object and get the
    // default handling.
    if (!self) return FALSE;
    switch (message) {
    case WM_COMMAND:
        self->OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_NOTIFY:
        return self->OnNotify(reinterpret_cast<const NMHDR*>(lParam));
    case WM_DROPFILES:
        self->OnDropFiles(reinterpret_cast<HDROP>(wParam));
        return FALSE;  // and the default handling
    case WM_NCDESTROY:
        SetWindowLongPtrW(page, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        // Only the handle is forgotten; Windows destroys the tooltip window along with its owner.
        self->m_ToolTip = nullptr;
        return FALSE;
    }
    return FALSE;
}

BOOL CMainSettingDlg::OnInitDialog() {
    // Filling the controls sends change notifications. Without this flag, setting the address
    // would run DataFromControls while the port box is still empty and so wipe the loaded port
    // before it is shown.
    m_bInitialising = true;
    FillInitialLists();
    DataToControls();
    // Must precede CreateToolTips and LoadHistories, which both work through the attached boxes.
    for (PathBox& b : m_boxes) b.box.Attach(GetDlgItem(m_hWnd, b.id), m_hWnd);
    m_cbIfType = GetDlgItem(m_hWnd, IDC_IF_TYPE);

    CreateToolTips();
    EnableFlashControls(m_fields.useJFlash);

    LoadHistories();
    // The loaded paths go in after the histories, so that filling the lists cannot replace them.
    for (PathBox& b : m_boxes) b.box.SetText(m_fields.*b.field);
    // Needs the entries from FillInitialLists. The search starts after entry 0 and wraps round,
    // testing entry 0 last; without a match the current selection stays.
    SendMessageW(m_cbIfType, CB_SELECTSTRING, 0, reinterpret_cast<LPARAM>(WidenCp936(m_fields.ifType).c_str()));

    HWND gsPath = GetDlgItem(m_hWnd, IDC_GS_PATH);
    DragAcceptFiles(gsPath, TRUE);
    Subclass(gsPath, ForwardDropProc);
    m_bInitialising = false;
    return TRUE;
}

void CMainSettingDlg::OnCommand(int id, int code) {
    if (m_bInitialising) return;
    PathBox* box = BoxOfControl(id);
    if (box && code == CBN_SELCHANGE) {
        // The box's member pointer picks the field of m_fields that belongs to it, so one branch
        // serves the path boxes alike.
        SelectHistory(box->box, &(m_fields.*box->field));
        if (id == IDC_GS_PATH) AutoFillJFlashPath();
        MarkModified();
        return;
    }
    if (box && code == CBN_DROPDOWN) {
        // This notification comes before the list is visible, so the user sees the list as
        // PushHistory leaves it.
        PushHistory(box->box);
        return;
    }
    if (box && code == CBN_EDITCHANGE) {
        if (id == IDC_GS_PATH) AutoFillJFlashPath();
        MarkModified();
        return;
    }
    if ((id == IDC_TARGET_ADDR || id == IDC_PORT) && code == EN_CHANGE) {
        DataFromControls();
        MarkModified();
        return;
    }
    // Other codes, such as a combo box gaining the focus, end here; the switch below handles
    // clicks alone.
    if (code != BN_CLICKED) return;
    switch (id) {
    case IDC_GS_BROWSE:
        BrowseInto(PROGRAM_FILTER, kGSPath);
        break;
    case IDC_GS_RUN:
        RunGdbServer();
        break;
    case IDC_INIT_BROWSE:
        BrowseInto(SCRIPT_FILTER, kInitFilePath);
        break;
    case IDC_INIT_EDIT:
        EditScript();
        break;
    case IDC_USE_JFLASH:
        // The field must take the new check state first, as the enabling below relies on it.
        DataFromControls();
        EnableFlashControls(m_fields.useJFlash);
        MarkModified();
        break;
    case IDC_JFLASH_BROWSE:
        BrowseInto(PROGRAM_FILTER, kJFlashPath);
        break;
    case IDC_JFLASH_RUN:
        RunJFlashArm();
        break;
    case IDC_JFLASH_FILE_BROWSE:
        BrowseInto(PROJECT_FILTER, kJFlashFilePath);
        break;
    case IDC_LIVE_WATCH:
        DataFromControls();
        MarkModified();
        break;
    }
}

BOOL CMainSettingDlg::OnNotify(const NMHDR* header) {
    switch (header->code) {
    case PSN_KILLACTIVE:
        DataFromControls();
        // A dialog procedure's TRUE only says "handled"; the real answer goes into DWLP_MSGRESULT.
        // FALSE here lets the page lose activation, which the sheet needs before it can apply.
        SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, FALSE);
        return TRUE;
    case PSN_APPLY:
        OnApply();
        SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, PSNRET_NOERROR);
        return TRUE;
    }
    return FALSE;
}

void CMainSettingDlg::OnApply() {
    // Comes first because SaveToConfig takes the address, port and check boxes from m_fields.
    // m_bConfirmed is set once the saving steps have run.
    DataFromControls();
    SaveHistories();
    SaveToConfig();
    m_bConfirmed = true;
}

void CMainSettingDlg::OnDropFiles(HDROP drop) {
    UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    std::string path;
    if (count > 0) {
        // Of several dropped files the last is taken: with three, index 2. The length excludes the
        // NUL, hence the extra element.
        UINT length = DragQueryFileW(drop, count - 1, nullptr, 0);
        std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
        UINT copied = DragQueryFileW(drop, count - 1, buffer.data(), length + 1);
        // If a two-byte character starts at byte 258, the path is cut to 258 bytes, not 259.
        path = CutCp936(NarrowCp936(std::wstring(buffer.data(), copied)), kDropPathMax);
    }
    // Frees the drop's memory, so it has to follow the last query and also run when no file was
    // dropped.
    DragFinish(drop);
    if (count == 0) return;

    POINT cursor{};
    GetCursorPos(&cursor);
    auto under = [&](int id) {
        RECT rect{};
        return GetWindowRect(GetDlgItem(m_hWnd, id), &rect) && PtInRect(&rect, cursor);
    };
    int target = 0;
    // The first box under the cursor wins. The two J-Flash boxes count only while they are
    // enabled, and a drop elsewhere changes nothing.
    if (under(IDC_GS_PATH)) target = IDC_GS_PATH;
    else if (under(IDC_INIT_PATH)) target = IDC_INIT_PATH;
    else if (m_fields.useJFlash && under(IDC_JFLASH_PATH)) target = IDC_JFLASH_PATH;
    else if (m_fields.useJFlash && under(IDC_JFLASH_FILE)) target = IDC_JFLASH_FILE;
    if (target) SetControlText(target, path);
}

// ---------------------------------------------------------------- set-up

void CMainSettingDlg::FillInitialLists() {
    // The template's initialisation data holds the initial list entries.
    HINSTANCE module = ResourceModule();
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(IDD_MAIN_SETTING), MAKEINTRESOURCEW(RT_QMX_DLGINIT));
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return;
    // Sent by control id because the path boxes are not attached yet at this point. The resource
    // size bounds the parser, and LockResource needs no matching release.
    for (const auto& entry : ParseDialogInitData(data, SizeofResource(module, resource)))
        SendDlgItemMessageW(m_hWnd, entry.first, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(WidenCp936(entry.second).c_str()));
}

void CMainSettingDlg::CreateToolTips() {
    m_ToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr, ResourceModule(),
                                nullptr);
    if (!m_ToolTip) return;
    SendMessageW(m_ToolTip, TTM_ACTIVATE, TRUE, 0);
    SendMessageW(m_ToolTip, TTM_SETTIPBKCOLOR, kToolTipBackground, 0);
    SendMessageW(m_ToolTip, TTM_SETTIPTEXTCOLOR, kToolTipText, 0);
    // The automatic delay sets all three times; the display time follows.
    SendMessageW(m_ToolTip, TTM_SETDELAYTIME, TTDT_AUTOMATIC, MAKELPARAM(kToolTipDelayMs, 0));
    // Must follow the automatic setting: 50 ms there would leave a display time of ten times that,
    // 500 ms.
    SendMessageW(m_ToolTip, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(kToolTipShowMs, 0));
    for (const ToolTipText& tip : kToolTips) {
        TTTOOLINFOW tool{};
        // The shorter structure size is also accepted by version 5 of the common controls, which
        // refuses the full one.
        tool.cbSize = TTTOOLINFOW_V2_SIZE;
        // uId is a window handle, and the tooltip hooks that window itself to see its mouse
        // messages.
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = m_hWnd;
        tool.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(m_hWnd, tip.id));
        tool.lpszText = const_cast<wchar_t*>(tip.text);
        SendMessageW(m_ToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    RelayEditsToToolTips();
}

void CMainSettingDlg::RelayEditsToToolTips() {
    for (PathBox& b : m_boxes) {
        COMBOBOXINFO info{};
        info.cbSize = sizeof info;
        // A box without a reachable edit field is skipped and merely lacks the relaying.
        if (!GetComboBoxInfo(b.box.hwnd(), &info) || !info.hwndItem) continue;
        // Set before the subclassing, so that RelayEditProc finds the tooltip from its first
        // message on.
        SetPropW(b.box.hwnd(), kToolTipProperty, m_ToolTip);
        Subclass(info.hwndItem, RelayEditProc);
    }
}

void CMainSettingDlg::EnableFlashControls(bool enable) {
    for (int id : kFlashControls) EnableWindow(GetDlgItem(m_hWnd, id), enable ? TRUE : FALSE);
}

void CMainSettingDlg::LoadHistories() {
    // A missing root is reported, but the page still opens and goes on with the lists.
    if (!EnsureHistoryRoot()) ShowMessage(m_hWnd, WidenCp936(HISTORY_ROOT_MISSING));
    // HISTORY_KEYS and m_boxes are paired by index, so their orders must stay the same; otherwise
    // one box would show another's history. SaveHistories relies on the same pairing.
    for (int i = 0; i < HISTORY_BOX_COUNT; ++i) ReadHistory(HISTORY_KEYS[i], &m_boxes[i].list);
    for (PathBox& b : m_boxes) FillHistoryBox(b.box, b.list);
}

void CMainSettingDlg::SaveHistories() {
    // The lists are brought up to date from the boxes before they are written.
    for (PathBox& b : m_boxes) CollectHistory(&b.list, b.box);
    if (!EnsureHistoryRoot()) ShowMessage(m_hWnd, WidenCp936(HISTORY_ROOT_MISSING));
    for (int i = 0; i < HISTORY_BOX_COUNT; ++i) WriteHistory(HISTORY_KEYS[i], m_boxes[i].list);
}

void CMainSettingDlg::DataFromControls() {
    m_fields.targetAddr = ControlText(IDC_TARGET_ADDR);
    m_fields.port = ControlText(IDC_PORT);
    m_fields.useJFlash = IsDlgButtonChecked(m_hWnd, IDC_USE_JFLASH) == BST_CHECKED;
    m_fields.liveWatch = IsDlgButtonChecked(m_hWnd, IDC_LIVE_WATCH) == BST_CHECKED;
}

void CMainSettingDlg::DataToControls() {
    SetControlText(IDC_TARGET_ADDR, m_fields.targetAddr);
    SetControlText(IDC_PORT, m_fields.port);
    CheckDlgButton(m_hWnd, IDC_USE_JFLASH, m_fields.useJFlash ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hWnd, IDC_LIVE_WATCH, m_fields.liveWatch ? BST_CHECKED : BST_UNCHECKED);
}

// Tells the sheet, the page's parent, that there are unapplied changes.
void CMainSettingDlg::MarkModified() { PropSheet_Changed(GetParent(m_hWnd), m_hWnd); }

// ---------------------------------------------------------------- actions

std::string CMainSettingDlg::Browse(const char* filter) {
    // The dialog wants NUL-separated pairs with a double NUL at the end: "A|*.exe||" becomes "A",
    // NUL, "*.exe", NUL, NUL. The string must live until the dialog returns, as only its pointer
    // is passed.
    std::wstring pairs = WidenCp936(filter);
    for (wchar_t& c : pairs)
        if (c == L'|') c = L'\0';
    // Sized for long paths. The leading NUL also means that no file name is preselected.
    std::vector<wchar_t> file(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_hWnd;
    dialog.lpstrFilter = pairs.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameW(&dialog)) return std::string();
    return NarrowCp936(file.data());
}

void CMainSettingDlg::BrowseInto(const char* filter, int index) {
    std::string path = Browse(filter);
    // An empty path means the dialog was cancelled or failed; field and box keep their content.
    if (path.empty()) return;
    PathBox& b = m_boxes[index];
    m_fields.*b.field = path;
    b.box.SetText(path);
    if (index == kGSPath) AutoFillJFlashPath();
    MarkModified();
}

void CMainSettingDlg::AutoFillJFlashPath() {
    // Both paths are read afresh, since the user may have typed since the fields were last set.
    // With "C:\Tools\" in the server box, the fill already looks for "C:\Tools\JFlashARM.exe". A
    // J-Flash path that is already there is never replaced.
    m_fields.gsPath = ControlText(IDC_GS_PATH);
    if (m_fields.gsPath.empty()) return;
    m_fields.jflashPath = ControlText(IDC_JFLASH_PATH);
    std::string candidate = JFlashAutoFill(m_fields.gsPath, m_fields.jflashPath, plat::PathExists);
    if (candidate.empty()) return;
    m_fields.jflashPath = candidate;
    SetControlText(IDC_JFLASH_PATH, candidate);
}

void CMainSettingDlg::RunGdbServer() {
    // Running means: the page's address accepts a connection, as the
    // session's start check asks; only that server's own window is raised.
    const uint16_t port = static_cast<uint16_t>(std::strtoul(ControlText(IDC_PORT).c_str(), nullptr, 10));
    plat::WindowHandle window = nullptr;
    if (GdbServerRunsAt(ControlText(IDC_TARGET_ADDR), port, &window)) {
        // A server that answers but has no known window is left alone, and no second one is
        // started.
        if (window) {
            g_hGdbServerWnd = window;
            plat::ActivateWindow(window);
        }
        return;
    }
    // Uses what the page shows now, even if it has not been saved.
    m_fields.gsPath = ControlText(IDC_GS_PATH);
    m_fields.ifType = ControlText(IDC_IF_TYPE);
    if (!StartGdbServer(GdbServerCommandLine(m_fields.gsPath, m_fields.ifType)))
        ShowMessage(m_hWnd, kGdbServerFailed);
}

void CMainSettingDlg::RunJFlashArm() {
    m_fields.jflashFilePath = ControlText(IDC_JFLASH_FILE);
    m_fields.jflashPath = ControlText(IDC_JFLASH_PATH);
    // Checked here so that RunJFlash is not called without a program path.
    if (m_fields.jflashPath.empty()) {
        ShowMessage(m_hWnd, kJFlashFailed);
        return;
    }
    const char* failure = RunJFlash(m_fields.jflashFilePath.c_str(), m_fields.jflashPath.c_str(), false);
    // A null result means success; otherwise it is the message text in code page 936.
    if (failure) ShowMessage(m_hWnd, WidenCp936(failure));
}

void CMainSettingDlg::EditScript() {
    // The trimmed path goes to the field, while the box keeps the text as typed.
    m_fields.initFilePath = TrimLeadingBlanks(ControlText(IDC_INIT_PATH));
    // Without a host editor window the script opens in Notepad.
    if (!m_hEditorWnd) {
        ShellExecuteW(nullptr, L"open", L"notepad.exe", WidenCp936(m_fields.initFilePath).c_str(), nullptr,
                      SW_SHOWNORMAL);
        return;
    }
    EditorRequest record;
    if (!BuildEditorRequest(m_fields.initFilePath, &record)) {
        ShowMessage(m_hWnd, kScriptPathTooLong);
        return;
    }
    plat::SendCopyData(m_hEditorWnd, EDITOR_REQUEST_ID, record.data(), static_cast<uint32_t>(record.size()));
    plat::BringToForeground(m_hEditorWnd);
}

CMainSettingDlg::PathBox* CMainSettingDlg::BoxOfControl(int id) {
    for (PathBox& b : m_boxes)
        if (b.id == id) return &b;
    // Null tells OnCommand that the control is not a path box, so its combo box branches are
    // passed over.
    return nullptr;
}

std::string CMainSettingDlg::ControlText(int id) const { return WindowTextCp936(GetDlgItem(m_hWnd, id)); }

void CMainSettingDlg::SetControlText(int id, const std::string& text) {
    SetWindowTextCp936(GetDlgItem(m_hWnd, id), text);
}
