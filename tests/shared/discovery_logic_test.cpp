// The parts of discovery that need no platform: reading the device path out
// of the endpoint property, matching it against the supported models, pairing
// capture endpoints, the list operations, and the copies that must stay
// inside their fixed buffers.
#include "shared/device_discovery.h"
#include "shared/model_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using krt::DeviceEntry;
using krt::DeviceList;

// The value is split at dots, empty pieces are skipped, and the second remaining piece is the
// path. With "{1}.USB\\X" the pieces are "{1}" and "USB\\X". A value with fewer than two pieces
// returns false and leaves an empty string.
TEST(DiscoveryLogic, DevicePathFromPropertyValue) {
    struct Case {
        const wchar_t* value;
        bool ok;
        const wchar_t* path;
    };
    const Case cases[] = {
        {L"{1}.USB\\VID_2B7E&PID_01A3&MI_00\\7&2A1B&0&0000", true, L"USB\\VID_2B7E&PID_01A3&MI_00\\7&2A1B&0&0000"},
        {L"{1}.USB\\VID_2B7E&PID_01A3\\5.extra.more", true, L"USB\\VID_2B7E&PID_01A3\\5"},  // cut at a second dot
        {L"{1}..USB\\X", true, L"USB\\X"},  // a run of dots is one separator
        {L".{1}.USB\\X", true, L"USB\\X"},  // empty leading piece skipped
        {L"{1}.", false, L""},
        {L"{1}", false, L""},
        {L"", false, L""},
        {L"...", false, L""},
    };
    for (const Case& c : cases) {
        // Each wide character is narrowed on its own for the trace text, which works because the
        // case strings are plain ASCII.
        SCOPED_TRACE(testing::Message() << std::string(c.value, c.value + wcslen(c.value)));
        wchar_t path[krt::kDeviceStringCapacity + 4];
        // Filling with '#' leaves no terminator in the buffer, so the empty string expected on
        // failure must have been written by the call.
        wmemset(path, L'#', krt::kDeviceStringCapacity + 4);
        EXPECT_EQ(c.ok, krt::DevicePathFromPropertyValue(c.value, path, krt::kDeviceStringCapacity));
        EXPECT_STREQ(c.path, path);
    }
    // A second piece that does not fit is refused, not cut.
    const std::wstring longValue = L"{1}." + std::wstring(128, L'U');
    std::vector<wchar_t> path(krt::kDeviceStringCapacity + 8, L'#');
    EXPECT_FALSE(krt::DevicePathFromPropertyValue(longValue.c_str(), path.data(), krt::kDeviceStringCapacity));
    EXPECT_EQ(L'\0', path[0]);
    // The units past the stated capacity must still hold the filler, even though the source was
    // too long.
    for (size_t i = krt::kDeviceStringCapacity; i < path.size(); ++i) EXPECT_EQ(L'#', path[i]);
    // This is the other side of the limit: 127 units and the terminator fill a buffer of 128
    // exactly.
    const std::wstring fits = L"{1}." + std::wstring(127, L'U');
    EXPECT_TRUE(krt::DevicePathFromPropertyValue(fits.c_str(), path.data(), krt::kDeviceStringCapacity));
    EXPECT_EQ(std::wstring(127, L'U'), std::wstring(path.data()));
}

// The path is cut into tokens at '\\' and '&'. The first must begin with "USB", the second and
// third must equal a model's vendor and product tokens, and later tokens are ignored. The result
// is the row of the model, or -1 for no match.
TEST(DiscoveryLogic, MatchSupportedModel) {
    struct Case {
        const wchar_t* path;
        int row;
    };
    // All comparisons are case-sensitive. Only the first token is matched by prefix, so "USBSTOR"
    // passes, while "PID_01A30" fails although it begins with a supported product. A path that
    // ends before the product token, such as "USB\\VID_2B7E", matches nothing.
    const Case cases[] = {
        {L"USB\\VID_2B7E&PID_01A3&MI_00\\7&2A1B&0&0000", 0},
        {L"USB\\VID_2B7E&PID_01A5&MI_00\\7&2A1B&0&0000", 1},
        {L"USB\\VID_2B7E&PID_01A5", 1},
        {L"USBSTOR\\VID_2B7E&PID_01A3", 0},  // a longer first piece starting with USB passes
        {L"USB\\VID_2B7E\\PID_01A3\\x", 0},  // '\' also separates the tokens
        {L"\\USB\\VID_2B7E&PID_01A3", 0},    // leading separators are skipped
        {L"USB\\\\VID_2B7E&&PID_01A3", 0},   // so are runs of them
        {L"usb\\VID_2B7E&PID_01A3&MI_00\\7", -1},
        {L"Usb\\VID_2B7E&PID_01A3", -1},
        {L"USB\\vid_2B7E&PID_01A3", -1},
        {L"USB\\VID_2b7e&PID_01A3&MI_00\\7", -1},
        {L"USB\\VID_2B7E&PID_01a3&MI_00\\7", -1},
        {L"USB\\VID_2B7E&PID_01A4&MI_00\\7", -1},  // vendor right, product foreign
        {L"USB\\VID_1234&PID_01A3&MI_00\\7", -1},
        {L"USB\\VID_2B7E0&PID_01A3", -1},  // tokens compare whole
        {L"USB\\VID_2B7E&PID_01A30", -1},
        {L"USB\\VID_2B7E", -1},
        {L"USB", -1},
        {L"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0269", -1},
        {L"US\\VID_2B7E&PID_01A3", -1},
        {L"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.path, c.path + wcslen(c.path)));
        EXPECT_EQ(c.row, krt::MatchSupportedModel(c.path));
    }
    EXPECT_EQ(-1, krt::MatchSupportedModel(static_cast<const wchar_t*>(nullptr)));
}

TEST(DiscoveryLogic, FormatEndpointPropertiesKey) {
    wchar_t out[256];
    ASSERT_TRUE(krt::FormatEndpointPropertiesKey(krt::EndpointFlow::Render, L"{abc}", out, 256));
    EXPECT_STREQ(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\{abc}\\Properties", out);
    ASSERT_TRUE(krt::FormatEndpointPropertiesKey(krt::EndpointFlow::Capture, L"{abc}", out, 256));
    EXPECT_STREQ(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\{abc}\\Properties", out);

    // The prefix and suffix take 81 units with "Capture"; a GUID text that
    // leaves no room for the terminator is refused and nothing is written
    // past the buffer.
    const size_t fixed = wcslen(out) - 5;
    // At this point out holds the "Capture" key, and taking off the five units of "{abc}" leaves
    // 77 fixed units. The fitting text is therefore 178 units, which makes 255 plus the
    // terminator, and the other is 179, one unit too many for 256.
    const std::wstring fitting(255 - fixed, L'g'), tooLong(256 - fixed, L'g');
    std::vector<wchar_t> buffer(256 + 8, L'#');
    EXPECT_TRUE(krt::FormatEndpointPropertiesKey(krt::EndpointFlow::Capture, fitting.c_str(), buffer.data(), 256));
    EXPECT_EQ(255u, wcslen(buffer.data()));
    EXPECT_FALSE(krt::FormatEndpointPropertiesKey(krt::EndpointFlow::Capture, tooLong.c_str(), buffer.data(), 256));
    // The buffer still held the successful result from above, so this shows that a refusal clears
    // it instead of leaving an old key in place.
    EXPECT_EQ(L'\0', buffer[0]);
    for (size_t i = 256; i < buffer.size(); ++i) EXPECT_EQ(L'#', buffer[i]);
    // A null endpoint ID is refused in the same way as one that is too long.
    EXPECT_FALSE(krt::FormatEndpointPropertiesKey(krt::EndpointFlow::Render, nullptr, out, 256));
}

TEST(DiscoveryLogic, CopiesStayInsideTheirBuffers) {
    const size_t cap = krt::kDeviceStringCapacity;
    struct Case {
        const char* what;
        std::wstring source;
        // This is the expected return value of CopyTruncated: true when the whole source was
        // copied, false when it was cut.
        bool truncatedWhole;
        std::wstring truncated;
        // CopyIfFits copies everything or nothing, so when this is false the destination must be
        // an empty string.
        bool fits;
    };
    // The lengths sit on both sides of the limit: 127 units fit with their terminator, and 128 are
    // one too many.
    const std::wstring s127(127, L'n'), s128(128, L'n'), s500(500, L'n');
    // A surrogate pair straddling the cut is dropped whole.
    const std::wstring pairAtCut = std::wstring(126, L'n') + L"\xD83C\xDFB5" + L"tail";
    // Here the pair takes units 125 and 126, the last two before the terminator, so it is kept. In
    // pairAtCut the high half is unit 126 and the low half would land on the terminator's place,
    // so only the 126 units before it remain.
    const std::wstring pairBeforeCut = std::wstring(125, L'n') + L"\xD83C\xDFB5" + L"tail";
    const std::vector<Case> cases = {
        {"short", L"T Series", true, L"T Series", true},
        {"127", s127, true, s127, true},
        {"128", s128, false, s127, false},
        {"500", s500, false, s127, false},
        {"pair across the cut", pairAtCut, false, std::wstring(126, L'n'), false},
        {"pair before the cut", pairBeforeCut, false, std::wstring(125, L'n') + L"\xD83C\xDFB5", false},
        {"empty", L"", true, L"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each function gets its own buffer with eight filler units past the capacity, so an
        // overrun can be traced to one of them.
        std::vector<wchar_t> a(cap + 8, L'#'), b(cap + 8, L'#');
        EXPECT_EQ(c.truncatedWhole, krt::CopyTruncated(c.source.c_str(), a.data(), cap));
        EXPECT_EQ(c.truncated, std::wstring(a.data()));
        EXPECT_EQ(c.fits, krt::CopyIfFits(c.source.c_str(), b.data(), cap));
        EXPECT_EQ(c.fits ? c.source : std::wstring(), std::wstring(b.data()));
        for (size_t i = cap; i < cap + 8; ++i) {
            ASSERT_EQ(L'#', a[i]);
            ASSERT_EQ(L'#', b[i]);
        }
    }
}

// wcscpy does not check lengths, so callers must pass strings short enough for the entry's fields,
// and the render ID adds a 17-unit prefix to the path. The capture ID, the paired flag and the
// selection flag keep their defaults, which the pairing test expects to be empty and zero.
DeviceEntry Entry(const wchar_t* path, const wchar_t* name = L"KORU T Series") {
    DeviceEntry e;
    wcscpy(e.device_path, path);
    wcscpy(e.name, name);
    wcscpy(e.render_id, (std::wstring(L"{0.0.0.00000000}.") + path).c_str());
    return e;
}

TEST(DiscoveryLogic, PairingByDevicePath) {
    const wchar_t* a = L"USB\\VID_2B7E&PID_01A3&MI_00\\7&AAA&0&0000";
    const wchar_t* b = L"USB\\VID_2B7E&PID_01A3&MI_00\\7&BBB&0&0000";
    // Two entries share path a, as when one device has two render endpoints. The calls below fill
    // entry 1 with capB, entry 0 with capA1 and entry 2 with capA2. By then capA3 finds every
    // entry with its path already paired.
    std::vector<DeviceEntry> list = {Entry(a), Entry(b), Entry(a)};

    // Capture endpoints arrive in any order; each goes to the first unpaired
    // entry with its own device path.
    EXPECT_TRUE(krt::PairCaptureEndpoint(list, b, L"capB"));
    EXPECT_TRUE(krt::PairCaptureEndpoint(list, a, L"capA1"));
    EXPECT_TRUE(krt::PairCaptureEndpoint(list, a, L"capA2"));
    EXPECT_FALSE(krt::PairCaptureEndpoint(list, a, L"capA3"));  // nobody left to take it
    EXPECT_FALSE(krt::PairCaptureEndpoint(list, L"USB\\VID_2B7E&PID_01A3&MI_00\\7&CCC&0&0000", L"capC"));
    EXPECT_STREQ(L"capA1", list[0].capture_id);
    EXPECT_STREQ(L"capB", list[1].capture_id);
    EXPECT_STREQ(L"capA2", list[2].capture_id);
    for (const DeviceEntry& e : list) EXPECT_EQ(1, e.paired);

    // A capture ID that does not fit pairs nothing.
    std::vector<DeviceEntry> one = {Entry(a)};
    // With its terminator this ID needs 129 units. The entry must stay unpaired and its capture ID
    // empty, so that a cut ID is never stored.
    const std::wstring longId(128, L'i');
    EXPECT_FALSE(krt::PairCaptureEndpoint(one, a, longId.c_str()));
    EXPECT_EQ(0, one[0].paired);
    EXPECT_STREQ(L"", one[0].capture_id);

    // Unpaired entries go, the rest keep their order.
    std::vector<DeviceEntry> mixed = {Entry(L"1"), Entry(L"2"), Entry(L"3"), Entry(L"4")};
    // The flag is set by hand because DropUnpairedEntries looks at nothing else here: these
    // entries have no capture ID, yet 2 and 4 survive.
    mixed[1].paired = 1;
    mixed[3].paired = 1;
    krt::DropUnpairedEntries(mixed);
    ASSERT_EQ(2u, mixed.size());
    EXPECT_STREQ(L"2", mixed[0].device_path);
    EXPECT_STREQ(L"4", mixed[1].device_path);
}

// The helper returns a value, so it has to use EXPECT_TRUE: the ASSERT macros return without one
// and compile only in void functions. Entries keep the order of the paths, which lets the tests
// address them by index.
DeviceList ListOf(std::initializer_list<const wchar_t*> paths) {
    DeviceList list;
    for (const wchar_t* p : paths) {
        DeviceEntry e = Entry(p);
        e.paired = 1;
        EXPECT_TRUE(list.Append(e));
    }
    return list;
}

TEST(DeviceListOps, EmptyList) {
    DeviceList list;
    EXPECT_EQ(0u, list.Count());
    EXPECT_FALSE(list.HasDevices());
    EXPECT_FALSE(list.HasSelection());
    // The start value of -1 shows that a failed FindSelected leaves its output argument alone.
    int index = -1;
    EXPECT_FALSE(list.FindSelected(index));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(nullptr, list.GetEntry(0));
    EXPECT_FALSE(list.SelectIndex(0));
    EXPECT_FALSE(list.SelectByPath(L"x"));
    // Without a selection CopySelectedPath must not even write a terminator, unlike the copy
    // functions above, which empty their destination on failure.
    wchar_t buffer[256] = L"untouched";
    EXPECT_FALSE(list.CopySelectedPath(buffer, 256));
    EXPECT_STREQ(L"untouched", buffer);
}

TEST(DeviceListOps, SelectIndex) {
    DeviceList list = ListOf({L"A", L"B", L"C"});
    EXPECT_TRUE(list.HasDevices());
    EXPECT_EQ(3u, list.Count());
    ASSERT_TRUE(list.SelectIndex(1));
    int index = -1;
    ASSERT_TRUE(list.FindSelected(index));
    EXPECT_EQ(1, index);
    // Selecting a second entry has to clear the first, since at most one entry may be selected at
    // a time.
    ASSERT_TRUE(list.SelectIndex(2));
    EXPECT_EQ(0, list.GetEntry(1)->is_selected);
    EXPECT_EQ(1, list.GetEntry(2)->is_selected);

    // An index equal to Count, or -1 read as unsigned, changes nothing.
    EXPECT_FALSE(list.SelectIndex(3));
    // The conversion turns -1 into the largest unsigned value, so a single upper bound check
    // covers it.
    EXPECT_FALSE(list.SelectIndex(static_cast<unsigned int>(-1)));
    ASSERT_TRUE(list.FindSelected(index));
    EXPECT_EQ(2, index);
    EXPECT_EQ(nullptr, list.GetEntry(3));
    EXPECT_EQ(nullptr, list.GetEntry(static_cast<unsigned int>(-1)));
    // The ASSERT stops the test before the next line would dereference a null pointer.
    ASSERT_NE(nullptr, list.GetEntry(0));
    EXPECT_STREQ(L"A", list.GetEntry(0)->device_path);
}

TEST(DeviceListOps, SelectByPath) {
    DeviceList list = ListOf({L"A", L"B", L"B", L"C"});
    // The later of the two equal entries is selected first, so the next call has to move the
    // selection from index 2 to index 1.
    ASSERT_TRUE(list.SelectIndex(2));
    // The first equal entry wins; the later equal one is cleared.
    EXPECT_TRUE(list.SelectByPath(L"B"));
    int index = -1;
    ASSERT_TRUE(list.FindSelected(index));
    EXPECT_EQ(1, index);
    EXPECT_EQ(0, list.GetEntry(2)->is_selected);

    // Comparison is exact: case and length count.
    EXPECT_FALSE(list.SelectByPath(L"b"));
    // A path that is not found clears the selection that was there, while SelectIndex with a bad
    // index keeps it.
    EXPECT_FALSE(list.HasSelection());
    // Selecting again gives the next failed lookup a selection to clear; otherwise its check would
    // pass without proving anything.
    ASSERT_TRUE(list.SelectByPath(L"C"));
    EXPECT_FALSE(list.SelectByPath(L"C "));
    EXPECT_FALSE(list.HasSelection());
    index = -1;
    EXPECT_FALSE(list.FindSelected(index));
    EXPECT_EQ(-1, index);

    // A null path changes nothing.
    ASSERT_TRUE(list.SelectByPath(L"A"));
    EXPECT_FALSE(list.SelectByPath(nullptr));
    // Null is rejected before any flag is touched, so A stays selected, in contrast to an unknown
    // path.
    EXPECT_TRUE(list.HasSelection());
}

TEST(DeviceListOps, LookupSelectionStateAndCopySelectedPath) {
    DeviceList list = ListOf({L"A", L"B"});
    ASSERT_TRUE(list.SelectIndex(1));
    struct Case {
        const wchar_t* path;
        bool result, found;
        int32_t selected;
    };
    // The return value and found agree in every case, and selected tells a known but unselected
    // path (A) from the selected one (B).
    const Case cases[] = {
        {L"A", true, true, 0}, {L"B", true, true, 1}, {L"Z", false, false, 0}, {nullptr, false, false, 0}};
    for (const Case& c : cases) {
        bool found = true;
        // Neither start value is an expected result for an unknown or null path, so the call must
        // write both outputs even when it returns false.
        int32_t selected = 7;
        EXPECT_EQ(c.result, list.LookupSelectionState(c.path, found, selected));
        EXPECT_EQ(c.found, found);
        EXPECT_EQ(c.selected, selected);
    }

    wchar_t buffer[256];
    wmemset(buffer, L'#', 256);
    EXPECT_TRUE(list.CopySelectedPath(buffer, 256));
    EXPECT_STREQ(L"B", buffer);
    // A small buffer gets a terminated prefix and nothing beyond it.
    DeviceList longList = ListOf({L"USB\\VID_2B7E&PID_01A3&MI_00\\7&1&0"});
    ASSERT_TRUE(longList.SelectIndex(0));
    // The buffer has twelve units but the call is told eight, which leaves four to reveal an
    // overrun.
    wchar_t small[8 + 4];
    wmemset(small, L'#', 12);
    // A cut copy still returns true here, so the result says that a selection exists and not that
    // the path is complete. Seven units, "USB\\VID", and the terminator fill the eight.
    EXPECT_TRUE(longList.CopySelectedPath(small, 8));
    EXPECT_STREQ(L"USB\\VID", small);
    for (int i = 8; i < 12; ++i) EXPECT_EQ(L'#', small[i]);

    // Clearing is checked on a list that still has a selection and two entries.
    list.Clear();
    EXPECT_EQ(0u, list.Count());
}

}  // namespace
