/*
 * Runs modal dialogs from templates and turns window messages into calls on a C++ object. DoModal
 * passes the object along with WM_INITDIALOG, where DialogProc stores its address in the window
 * and attaches it; later messages fetch it from there and go to Dispatch. Dispatch consults the
 * class's message map and falls back on OnOK and OnCancel for those two buttons. DDX_Control
 * records the controls it binds, and they are released when the window ends, so the same object
 * can be run again.
 */
#include "settings_program/framework/dialog.h"

#include <cstring>
#include <string>

namespace krt::ui {

namespace {

// Initialisation data that comes with a dialog template (the items of its
// combo boxes): resource type 240 under the template's identifier. Each record
// is a control id, an add-string code and the byte length of an 8-bit string.
constexpr WORD kDlgInitResourceType = 240;
constexpr WORD kDlgInitComboAddString = 0x0403;
constexpr WORD kDlgInitListAddString = 0x0401;

// Messages whose answer a dialog procedure returns directly instead of
// through DWLP_MSGRESULT.
bool AnswersDirectly(UINT message) {
    switch (message) {
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_COMPAREITEM:
        case WM_VKEYTOITEM:
        case WM_CHARTOITEM:
        case WM_QUERYDRAGICON:
        case WM_INITDIALOG:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace detail {

// False when the handler asked for default processing. The map entry passes this on, and Dispatch
// then carries on as if no handler had matched.
bool Finish(CWnd& wnd) { return !wnd.TakeDefaultRequest(); }

}  // namespace detail

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    // UpdateData runs the exchange in both directions, so this is reached again for controls that
    // are already bound; the handle test makes those calls do nothing.
    if (pDX == nullptr || pDX->m_pDlgWnd == nullptr || control.m_hWnd != nullptr) return;
    CDialog* dialog = pDX->m_pDlgWnd;
    HWND item = ::GetDlgItem(dialog->m_hWnd, id);
    // Only a control attached here is recorded, so ReleaseControls detaches nothing that was bound
    // elsewhere.
    if (item != nullptr && control.Attach(item)) dialog->boundControls_.push_back(&control);
}

CDialog::CDialog(UINT templateId, CWnd* parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog() {
    // A dialog object outliving its window is the normal case; one destroyed
    // while its window still runs must not leave the window pointing at it.
    if (m_hWnd != nullptr) SetWindowLongPtrW(m_hWnd, DWLP_USER, 0);
    ReleaseControls();
}

INT_PTR CDialog::DoModal() {
    HWND owner = parent_ != nullptr ? parent_->m_hWnd : nullptr;
    // Blocks until EndDialog. The last argument comes back as the lParam of WM_INITDIALOG, which
    // is how DialogProc learns which object it serves.
    return DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(templateId_), owner, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::UpdateData(BOOL save) {
    CDataExchange dx{this, save};
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnInitDialog() {
    // Binds the controls, so an override must call this base version before it uses its control
    // members.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

const MessageMap& CDialog::GetMessageMap() const {
    static const MessageMap empty;
    return empty;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CDialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CDialog*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->Attach(hwnd);
    } else {
        self = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Messages that arrive before WM_INITDIALOG (WM_SETFONT, the owner-drawn
    // list's WM_MEASUREITEM) get the system's defaults.
    if (self == nullptr) return FALSE;

    INT_PTR answer = FALSE;
    try {
        answer = self->Dispatch(message, wParam, lParam);
    } catch (...) {
        // Nothing may unwind into the system's dialog manager; a handler that
        // ran out of memory leaves the message unhandled.
        answer = FALSE;
    }
    // The window's last message, so the object is released only after Dispatch has seen it.
    // DDX_Control skips a control that still has a handle, so without this a second DoModal would
    // leave the controls on dead windows.
    if (message == WM_NCDESTROY) {
        self->ReleaseControls();
        self->Detach();
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    }
    return answer;
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    switch (message) {
        case WM_INITDIALOG:
            // Fills the lists before OnInitDialog, so that an override can already select among
            // their items.
            ExecuteDlgInit();
            return OnInitDialog();
        case WM_COMMAND:
            // The map comes first, so a class can take over IDOK or IDCANCEL; if its handler asks
            // for default processing, the code below still runs.
            if (RouteThroughMap(message, wParam, lParam, &result)) return Answer(message, result);
            // BN_CLICKED is 0, so the IDCANCEL that the dialog manager sends for the Esc key
            // passes this test too.
            if (HIWORD(wParam) == BN_CLICKED) {
                if (LOWORD(wParam) == IDOK) {
                    OnOK();
                    return TRUE;
                }
                if (LOWORD(wParam) == IDCANCEL) {
                    OnCancel();
                    return TRUE;
                }
            }
            return FALSE;
        case WM_DRAWITEM: {
            auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            CWnd* child = item != nullptr ? CWnd::FromHandlePermanent(item->hwndItem) : nullptr;
            // The control object gets the first chance to draw; if it declines, the message goes
            // on to the map.
            if (child != nullptr && child->OnChildNotify(message, wParam, lParam, &result)) {
                return Answer(message, TRUE);
            }
            break;
        }
        default:
            break;
    }
    if (RouteThroughMap(message, wParam, lParam, &result)) return Answer(message, result);
    return FALSE;
}

bool CDialog::RouteThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    for (const MessageMapEntry& entry : GetMessageMap()) {
        bool matches = false;
        switch (entry.kind) {
            case MessageMapEntry::Kind::Message:
                matches = entry.message == message;
                break;
            case MessageMapEntry::Kind::Registered:
                // An identifier of 0 means the message was not registered; without this test it
                // would match WM_NULL.
                matches = *entry.registered != 0 && *entry.registered == message;
                break;
            case MessageMapEntry::Kind::Command:
                matches = message == WM_COMMAND && LOWORD(wParam) == entry.id && HIWORD(wParam) == entry.code;
                break;
        }
        // The first match decides, even when its handler asks for default processing; later
        // entries for the same message are not tried.
        if (matches) return entry.invoke(*this, wParam, lParam, result);
    }
    return false;
}

INT_PTR CDialog::Answer(UINT message, LRESULT result) {
    if (AnswersDirectly(message)) return static_cast<INT_PTR>(result);
    // For other messages the dialog procedure's return value only says whether the message was
    // handled, so the result itself travels in DWLP_MSGRESULT.
    SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

void CDialog::ExecuteDlgInit() {
    HINSTANCE instance = AfxGetResourceHandle();
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(templateId_), MAKEINTRESOURCEW(kDlgInitResourceType));
    if (found == nullptr) return;
    HGLOBAL loaded = LoadResource(instance, found);
    const auto* data = static_cast<const BYTE*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    if (data == nullptr) return;
    const size_t size = SizeofResource(instance, found);

    size_t at = 0;
    // Each record is an 8-byte header and its string: a length of 5 puts the next record 13 bytes
    // on. Such odd offsets are why the fields are copied with memcpy. A control id of 0 ends the
    // list.
    while (at + sizeof(WORD) <= size) {
        WORD id = 0;
        std::memcpy(&id, data + at, sizeof id);
        if (id == 0) break;
        WORD code = 0;
        DWORD length = 0;
        if (at + 2 * sizeof(WORD) + sizeof(DWORD) > size) break;
        std::memcpy(&code, data + at + sizeof(WORD), sizeof code);
        std::memcpy(&length, data + at + 2 * sizeof(WORD), sizeof length);
        at += 2 * sizeof(WORD) + sizeof(DWORD);
        // The header check above keeps at within size, so the subtraction cannot wrap, whereas at
        // + length might.
        if (length > size - at) break;

        // The string need not carry its terminator inside the record.
        const char* text = reinterpret_cast<const char*>(data + at);
        // One wide character per byte is enough room. Multibyte text may need fewer, and the zeros
        // left over end the string early.
        size_t chars = strnlen(text, length);
        std::wstring wide(chars, L'\0');
        if (chars > 0) {
            MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(chars), wide.data(), static_cast<int>(chars));
        }
        // The codes in the data differ from the Win32 message numbers and are translated. A record
        // with an unknown code is stepped over by its length.
        UINT add = code == kDlgInitComboAddString ? CB_ADDSTRING : code == kDlgInitListAddString ? LB_ADDSTRING : 0;
        if (add != 0) SendDlgItemMessageW(m_hWnd, id, add, 0, reinterpret_cast<LPARAM>(wide.c_str()));
        at += length;
    }
}

void CDialog::ReleaseControls() {
    for (CWnd* control : boundControls_) control->Detach();
    boundControls_.clear();
}

}  // namespace krt::ui
