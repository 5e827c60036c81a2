// Message maps: tables that route a window's messages to member handlers,
// declared once per class:
//
//   const MessageMap& CMyDlg::GetMessageMap() const {
//       static const MessageMap map = {
//           OnCommand<&CMyDlg::OnClickedApply>(IDC_APPLY, BN_CLICKED),
//           OnTimerMessage<&CMyDlg::OnTimer>(),
//           OnRegisteredMessage<&CMyDlg::OnRateChanged>(rate_message),
//       };
//       return map;
//   }
//
// A registered message is named by the variable that holds its identifier,
// since the identifier is only known at run time.
#pragma once

#include "settings_program/framework/wnd.h"

#include <windows.h>

#include <vector>

namespace krt::ui {

class CWnd;

struct MessageMapEntry {
    enum class Kind { Message, Registered, Command };
    Kind kind;
    UINT message;            // Kind::Message
    const UINT* registered;  // Kind::Registered
    UINT id;                 // Kind::Command: control identifier
    UINT code;               // Kind::Command: notification code
    // Runs the handler; false when the handler asked for default processing.
    bool (*invoke)(CWnd& wnd, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

using MessageMap = std::vector<MessageMapEntry>;

namespace detail {

template <class Member>
struct MemberClass;
template <class C, class R, class... Args>
struct MemberClass<R (C::*)(Args...)> {
    using type = C;
};

template <auto Handler>
using HandlerClass = typename MemberClass<decltype(Handler)>::type;

}  // namespace detail

// void Handler(): a WM_COMMAND notification `code` from control `id`.
template <auto Handler>
MessageMapEntry OnCommand(UINT id, UINT code) {
    return {
        MessageMapEntry::Kind::Command, WM_COMMAND, nullptr, id, code, [](CWnd& wnd, WPARAM, LPARAM, LRESULT* result) {
            (static_cast<detail::HandlerClass<Handler>&>(wnd).*Handler)();
            *result = 0;
            return detail::Finish(wnd);
        }};
}

// LRESULT Handler(WPARAM, LPARAM): a registered window message.
template <auto Handler>
MessageMapEntry OnRegisteredMessage(const UINT& message) {
    return {MessageMapEntry::Kind::Registered,
            0,
            &message,
            0,
            0,
            [](CWnd& wnd, WPARAM wParam, LPARAM lParam, LRESULT* result) {
                *result = (static_cast<detail::HandlerClass<Handler>&>(wnd).*Handler)(wParam, lParam);
                return detail::Finish(wnd);
            }};
}

// void Handler(): WM_PAINT.
template <auto Handler>
MessageMapEntry OnPaintMessage() {
    return {MessageMapEntry::Kind::Message, WM_PAINT, nullptr, 0, 0, [](CWnd& wnd, WPARAM, LPARAM, LRESULT* result) {
                (static_cast<detail::HandlerClass<Handler>&>(wnd).*Handler)();
                *result = 0;
                return detail::Finish(wnd);
            }};
}

// HCURSOR Handler(): WM_QUERYDRAGICON.
template <auto Handler>
MessageMapEntry OnQueryDragIconMessage() {
    return {MessageMapEntry::Kind::Message,
            WM_QUERYDRAGICON,
            nullptr,
            0,
            0,
            [](CWnd& wnd, WPARAM, LPARAM, LRESULT* result) {
                *result = reinterpret_cast<LRESULT>((static_cast<detail::HandlerClass<Handler>&>(wnd).*Handler)());
                return detail::Finish(wnd);
            }};
}

// void Handler(UINT code, UINT position, HWND scroller): WM_HSCROLL.
template <auto Handler>
MessageMapEntry OnHScrollMessage() {
    return {MessageMapEntry::Kind::Message,
            WM_HSCROLL,
            nullptr,
            0,
            0,
            [](CWnd& wnd, WPARAM wParam, LPARAM lParam, LRESULT* result) {
                (static_cast<detail::HandlerClass<Handler>&>(wnd).*Handler)(LOWORD(wParam), HIWORD(wParam),
                                                                            reinterpret_cast<HWND>(lParam));
                *result = 0;
                return detail::Finish(wnd);
            }};
}

// void Handler(UINT_PTR id): WM_TIMER.
template <auto Handler>
MessageMapEntry OnTimerMessage() {
    return {
        MessageMapEntry::Kind::Message, WM_TIMER, nullptr, 0, 0, [](CWnd& wnd, WPARAM wParam, LPARAM, LRESULT* result) {
            (static_cast<detail::HandlerClass<Handler>&>(wnd).*Handler)(static_cast<UINT_PTR>(wParam));
            *result = 0;
            return detail::Finish(wnd);
        }};
}

// BOOL Handler(UINT event, DWORD_PTR data): WM_DEVICECHANGE.
template <auto Handler>
MessageMapEntry OnDeviceChangeMessage() {
    return {MessageMapEntry::Kind::Message,
            WM_DEVICECHANGE,
            nullptr,
            0,
            0,
            [](CWnd& wnd, WPARAM wParam, LPARAM lParam, LRESULT* result) {
                *result = (static_cast<detail::HandlerClass<Handler>&>(wnd).*Handler)(static_cast<UINT>(wParam),
                                                                                      static_cast<DWORD_PTR>(lParam));
                return detail::Finish(wnd);
            }};
}

}  // namespace krt::ui
