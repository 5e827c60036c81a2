// The settings program's one window: the device list on the left, the
// latency page or a device's page on the right, the logo and the about text
// below. Edits the panel settings lent by the application and keeps itself
// in step with running drivers and connected devices.
#pragma once

#include "settings_program/asio_list_box.h"
#include "settings_program/framework/controls.h"
#include "settings_program/framework/dialog.h"
#include "settings_program/notify_dlg.h"
#include "shared/device_discovery.h"
#include "shared/settings_store.h"

#include <windows.h>

#include <cstdint>

namespace krt {
class PanelLink;
}

namespace krt::panel {

// Timers of the main dialog.
constexpr UINT_PTR kPollTimer = 1;  // driver state and devices, every second
constexpr UINT kPollPeriodMs = 1000;
constexpr UINT_PTR kResignalTimer = 2;  // the second settings-changed signal after a latency change
constexpr UINT kResignalDelayMs = 500;
// The buffer a driver streams, every second for the dialog's whole life: the
// poll stops while the user works on the latency page, where it is shown.
constexpr UINT_PTR kInUseTimer = 3;
constexpr UINT kInUsePeriodMs = 1000;

// Releases the device-notification registration with the dialog.
class DeviceNotification {
public:
    DeviceNotification() = default;
    ~DeviceNotification() { reset(); }
    DeviceNotification(const DeviceNotification&) = delete;
    DeviceNotification& operator=(const DeviceNotification&) = delete;
    void reset(HDEVNOTIFY handle = nullptr) {
        if (handle_ != nullptr) UnregisterDeviceNotification(handle_);
        handle_ = handle;
    }

private:
    HDEVNOTIFY handle_ = nullptr;
};

// Owns the logo bitmap that the dialog hands to its picture control; the
// control draws it but does not delete what it was given.
class OwnedBitmap {
public:
    OwnedBitmap() = default;
    ~OwnedBitmap() { reset(); }
    OwnedBitmap(const OwnedBitmap&) = delete;
    OwnedBitmap& operator=(const OwnedBitmap&) = delete;
    void reset(HBITMAP bitmap = nullptr) {
        if (bitmap_ != nullptr) DeleteObject(bitmap_);
        bitmap_ = bitmap;
    }
    HBITMAP get() const { return bitmap_; }

private:
    HBITMAP bitmap_ = nullptr;
};

class CKrAsioControlPanelDlg : public ui::CDialog {
public:
    CKrAsioControlPanelDlg(DriverSettings* settings, DeviceList* devices, const PanelLink* link,
                           ui::CWnd* parent = nullptr);

    bool IsBusy() const;

protected:
    void DoDataExchange(ui::CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    const ui::MessageMap& GetMessageMap() const override;

private:
    // The main dialog and the user's actions.
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnHScroll(UINT code, UINT position, HWND scroller);
    void RefreshSelection();
    void OnSelChangeSampleRate();
    void OnClickedAdvanced();
    void OnClickedReset();
    void OnClickedApply();
    void CollectSettings();
    void CommitLatency();
    void ShowLatencyPage(bool show);
    void ShowDevicePage(bool show);
    std::wstring DisplayName(const DeviceEntry& entry) const;
    void ShowLogo();

    // The settings refer to a device by its path; its position in the list
    // changes whenever the list is rebuilt.
    void MakeCurrent(unsigned index);
    void ForgetCurrent();
    void FindCurrentDevice();

    // Keeping in step with drivers and devices.
    LRESULT OnRateChangedMessage(WPARAM wParam, LPARAM lParam);
    LRESULT OnDriverStateMessage(WPARAM wParam, LPARAM lParam);
    LRESULT OnResetRequestMessage(WPARAM wParam, LPARAM lParam);
    void OnTimer(UINT_PTR id);
    BOOL OnDeviceChange(UINT event, DWORD_PTR data);
    void RebuildDeviceList();
    // Shows the buffer a streaming driver uses on the latency page, and lets
    // the device page's status line follow it; without one (nothing
    // streams, or its record says nothing usable) the text is empty and the
    // status line follows the stored setting.
    void ShowLengthInUse();

    void StartPollTimer();
    void StopPollTimer();
    bool IsDriverStreaming() const;
    void SignalSettingsChanged() const;

    DriverSettings* settings;
    DeviceList* devices;
    HICON icon;
    CKrAsioListBox device_list;
    ui::CSliderCtrl latency_slider;
    ui::CComboBox sample_rate_box;
    ui::CButton lock_check_box;
    CKrAsioNotifyDlg notify_dialog;
    int32_t current_device = -1;
    uint32_t sample_rate;
    int32_t sample_rate_index = 0;
    DeviceNotification device_notification;
    UINT_PTR poll_timer = 0;
    DeviceList own_devices;
    DriverSettings work_settings;
    bool was_streaming = false;
    bool latency_change_pending = false;
    bool reset_requested = false;
    bool start_announced = false;
    UINT_PTR resignal_timer = 0;
    // The stored buffer length the device page last read: what its status
    // line judges while no driver reports the length it streams.
    DWORD status_buffer_size = kDefaultBufferSize;

    // The device path that the settings refer to and CollectSettings stores;
    // current_device is its index in `devices`, -1 while it is absent.
    wchar_t current_path[kSelectedCapacity] = {};
    OwnedBitmap logo;
    const PanelLink* link_;
};

}  // namespace krt::panel
