// Finding the supported devices: the active Core Audio render endpoints whose
// device path names a supported model, each paired with the capture endpoint
// of the same device. The list is shared code of the driver and the settings
// program; the selection is persisted as the device path (settings "selected").
//
// Enumerate needs COM initialised on the calling thread. A DeviceList is not
// synchronised.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krt {

// UTF-16 code units of each DeviceEntry string: at most 127 characters plus
// the terminator.
inline constexpr size_t kDeviceStringCapacity = 128;

struct DeviceEntry {
    wchar_t name[kDeviceStringCapacity] = {};         // render endpoint's friendly name
    wchar_t device_path[kDeviceStringCapacity] = {};  // "USB\VID_....&PID_....\...", same for both endpoints
    wchar_t render_id[kDeviceStringCapacity] = {};    // IMMDevice::GetId of the render endpoint
    wchar_t capture_id[kDeviceStringCapacity] = {};   // IMMDevice::GetId of the paired capture endpoint
    int32_t is_selected = 0;
    int32_t paired = 0;  // capture_id holds the paired capture endpoint
};

static_assert(sizeof(DeviceEntry) == 4 * kDeviceStringCapacity * sizeof(wchar_t) + 8,
              "DeviceEntry layout differs between builds");

class DeviceList {
public:
    // Rebuilds the list from the active endpoints. True when both the render
    // and the capture enumeration ran to the end (also when no supported
    // device was found); every false result leaves the list empty. Forgets the
    // previous selection.
    bool Enumerate();

    unsigned int Count() const;
    bool HasDevices() const;
    bool HasSelection() const;

    // Index of the first selected entry; false and `index` untouched when no
    // entry is selected (callers preset it to -1).
    bool FindSelected(int& index) const;

    // The entry at `index`, or null when the index is not below Count() (an
    // index of -1 converts to a huge value and gives null). The pointer is
    // valid until the list next changes its length (Enumerate, Append, Clear).
    const DeviceEntry* GetEntry(unsigned int index) const;

    // Copies the first selected entry's device path into `buffer` (`capacity`
    // code units, terminator included; callers pass 256), truncating to fit.
    // Leaves the buffer untouched and returns false when nothing is selected.
    bool CopySelectedPath(wchar_t* buffer, size_t capacity) const;

    // Selects the entry at `index` and clears every other one; false and no
    // change when the index is not below Count().
    bool SelectIndex(unsigned int index);

    // Selects the first entry whose device path equals `path` exactly and
    // clears every other entry (later equal ones too). With no match all
    // entries end up cleared and the result is false; a null path is false
    // and changes nothing.
    bool SelectByPath(const wchar_t* path);

    // Finds the first entry whose device path equals `path`: found = true and
    // selected = its is_selected, result true. Both outputs are zeroed first;
    // false for a null path or no match.
    bool LookupSelectionState(const wchar_t* path, bool& found, int32_t& selected) const;

    // Direct list maintenance, for holders that build a list themselves
    // (tests, a program restoring a list it showed before).
    bool Append(const DeviceEntry& entry);  // false when the list could not grow
    void Clear();

private:
    std::vector<DeviceEntry> entries_;
};

// ---- Building blocks of Enumerate, free of platform calls ----

// Which MMDevices branch an endpoint's properties live in.
enum class EndpointFlow { Render, Capture };

// Writes the endpoint's Properties key below HKEY_LOCAL_MACHINE,
// SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\{Render|Capture}\<guid>\Properties,
// into `out` (`capacity` code units).
// False, with `out` empty, when it does not fit or `guid` is null.
bool FormatEndpointPropertiesKey(EndpointFlow flow, const wchar_t* guid, wchar_t* out, size_t capacity);

// The registry value of an endpoint's Properties key that holds
// "{n}.<device path>[.<more>]".
inline constexpr wchar_t kDevicePathPropertyValue[] = L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";

// Takes the device path out of that value: the second piece when split at
// '.' (runs of dots count as one, empty pieces are skipped). False, with
// `path` empty, when there is no second piece or it does not fit `capacity`.
bool DevicePathFromPropertyValue(const wchar_t* value, wchar_t* path, size_t capacity);

// Copies `source` into `dest` (`capacity` code units), cutting it to fit and
// never splitting a surrogate pair; an over-long friendly name is shown cut
// rather than hiding a working device. Returns false when it had to cut.
bool CopyTruncated(const wchar_t* source, wchar_t* dest, size_t capacity);

// Copies `source` into `dest` only when it fits whole with its terminator;
// otherwise `dest` is left empty and the result is false. For identifiers,
// which are useless when cut.
bool CopyIfFits(const wchar_t* source, wchar_t* dest, size_t capacity);

// Gives the capture endpoint `captureId` with device path `devicePath` to the
// first unpaired entry with that device path. False when no entry takes it.
bool PairCaptureEndpoint(std::vector<DeviceEntry>& entries, const wchar_t* devicePath, const wchar_t* captureId);

// Removes the unpaired entries, keeping the order of the rest.
void DropUnpairedEntries(std::vector<DeviceEntry>& entries);

}  // namespace krt
