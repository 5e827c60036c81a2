// Device configuration: identity, derived names and the key=value vocabulary
// shared by the command-line tool, the registry store and the test seam.
#include "tools/virtual_device/vdev.h"

#include <cmath>

#include <cwchar>
#include <cwctype>
#include <cstdio>
#include <cstdlib>

namespace krt::vdev {

namespace {

// Each step folds in one 16-bit character rather than one byte. The seed is mixed into the start
// value, so one text yields unrelated hashes under different seeds, and the multiplication wraps
// modulo 2^64 by design. Device paths and endpoint GUIDs are built from the result, so a change to
// any constant here gives existing devices new identities.
uint64_t Fnv1a(const std::wstring& text, uint64_t seed) {
    uint64_t h = 1469598103934665603ull ^ seed;
    for (wchar_t c : text) {
        h ^= static_cast<uint16_t>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// Letters and digits are matched by fixed ASCII ranges, independent of the locale. A null extra
// adds no further characters; an empty string is refused, so callers with an optional field test
// for emptiness first.
bool TokenChars(const std::wstring& s, size_t maxLen, const wchar_t* extra) {
    if (s.empty() || s.size() > maxLen) return false;
    for (wchar_t c : s) {
        bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                  (extra != nullptr && std::wcschr(extra, c) != nullptr);
        if (!ok) return false;
    }
    return true;
}

// An empty string passes; a caller that needs text checks for it separately. Tabs and line breaks
// count as control characters.
bool NoControlChars(const std::wstring& s) {
    for (wchar_t c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool ParseUnsigned(const std::wstring& text, uint64_t maxValue, uint64_t* value) {
    // The length limit is what keeps the loop from overflowing: twelve digits reach at most
    // 999999999999, far inside 64 bits. Leading zeros count towards the twelve.
    if (text.empty() || text.size() > 12) return false;
    uint64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        v = v * 10 + static_cast<uint64_t>(c - L'0');
    }
    // The limit is compared once the whole number is known, and the output is written after that,
    // so a refused text leaves the caller's value as it was.
    if (v > maxValue) return false;
    *value = v;
    return true;
}

// A decimal number without sign or exponent ("2.5"), as a double.
bool ParseDecimal(const std::wstring& text, double* value) {
    if (text.empty() || text.size() > 20) return false;
    bool dot = false, digit = false;
    for (wchar_t c : text) {
        // A second dot fails this test and the digit test, and so ends in the refusal below.
        if (c == L'.' && !dot) {
            dot = true;
        } else if (c >= L'0' && c <= L'9') {
            digit = true;
        } else {
            return false;
        }
    }
    // A lone "." gets through the loop but has no digit. Both ".5" and "5." are accepted.
    if (!digit) return false;
    *value = std::wcstod(text.c_str(), nullptr);
    return true;
}

// The words match exactly, in lower case. On any other text the output stays untouched, which lets
// SetFlag pass a configuration field directly.
bool ParseBool(const std::wstring& text, bool* value) {
    if (text == L"1" || text == L"on" || text == L"yes" || text == L"true") {
        *value = true;
        return true;
    }
    if (text == L"0" || text == L"off" || text == L"no" || text == L"false") {
        *value = false;
        return true;
    }
    return false;
}

// Returns false so that a check can report and leave in one statement. A null error means the
// caller does not want the message.
bool Fail(std::wstring* error, const std::wstring& message) {
    if (error != nullptr) *error = message;
    return false;
}

}  // namespace

// Builds BUS\VENDOR&PRODUCT&FUNCTION\INSTANCE. Without a configured instance, the last part comes
// from a hash of the id, so the path stays the same from run to run and devices that share all
// other parts still differ by id.
std::wstring DeviceConfig::DevicePath() const {
    std::wstring inst = instance;
    if (inst.empty()) {
        wchar_t buf[32];
        std::swprintf(buf, 32, L"7&%08x&0&0000", static_cast<unsigned>(Fnv1a(id, 7) & 0xFFFFFFFFu));
        inst = buf;
    }
    return bus + L"\\" + vendor + L"&" + product + L"&" + function + L"\\" + inst;
}

// A raw value replaces just this string. Endpoint GUIDs hash DevicePath, so setting it does not
// alter the endpoint ids.
std::wstring DeviceConfig::PathValue() const { return rawPathValue.empty() ? L"{1}." + DevicePath() : rawPathValue; }

// Derives the GUID from the device path alone, so it needs no storage and is the same in each
// process. The direction picks the seed, which separates the two endpoints of one device. Renaming
// a device keeps its GUIDs; changing bus, vendor, product, function or instance replaces them.
std::wstring DeviceConfig::EndpointGuid(bool capture) const {
    std::wstring path = DevicePath();
    uint64_t a = Fnv1a(path, capture ? 0x63617074ull : 0x72656e64ull);
    // The first hash seeds the second, giving 128 bits to draw the GUID's fields from.
    uint64_t b = Fnv1a(path, a);
    unsigned d1 = static_cast<unsigned>(a >> 32);
    unsigned d2 = static_cast<unsigned>((a >> 16) & 0xFFFF);
    // Keeps the low 12 bits and forces the top digit, the version, to 5: 0x1234 becomes 0x5234.
    unsigned d3 = static_cast<unsigned>((a & 0x0FFF) | 0x5000);  // name-based GUID
    // Keeps 14 bits and sets the top two to binary 10, the standard GUID variant: 0xFFFF becomes
    // 0xBFFF.
    unsigned d4 = static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000);
    unsigned long long d5 = b & 0xFFFFFFFFFFFFull;
    wchar_t buf[48];
    std::swprintf(buf, 48, L"{%08x-%04x-%04x-%04x-%012llx}", d1, d2, d3, d4, d5);
    return buf;
}

// The model looks endpoints up by this string, so it must come out identical each time the same
// device is loaded.
std::wstring DeviceConfig::EndpointId(bool capture) const {
    return (capture ? L"{0.0.1.00000000}." : L"{0.0.0.00000000}.") + EndpointGuid(capture);
}

// Being unplugged overrides both configured states, even disabled; they take effect again once the
// device is plugged in.
DWORD DeviceConfig::EndpointState(bool capture) const {
    if (!plugged) return kStateUnplugged;
    return capture ? captureState : renderState;
}

bool ParseState(const std::wstring& text, DWORD* state) {
    struct Name {
        const wchar_t* text;
        DWORD value;
    };
    static const Name kNames[] = {{L"active", kStateActive},
                                  {L"disabled", kStateDisabled},
                                  {L"notpresent", kStateNotPresent},
                                  {L"unplugged", kStateUnplugged}};
    for (const Name& n : kNames) {
        if (text == n.text) {
            *state = n.value;
            return true;
        }
    }
    return false;
}

// For the four valid states this is the inverse of ParseState. The word "invalid" is for display
// and is not accepted back.
const wchar_t* StateName(DWORD state) {
    switch (state) {
        case kStateActive:
            return L"active";
        case kStateDisabled:
            return L"disabled";
        case kStateNotPresent:
            return L"notpresent";
        case kStateUnplugged:
            return L"unplugged";
        default:
            return L"invalid";
    }
}

// Checks the limits that the setting readers leave open and the rules that span two fields, and
// stops at the first failure. ApplySetting does not call it, so settings that depend on each other
// can be applied in any order before the whole is checked.
bool Validate(const DeviceConfig& c, std::wstring* error) {
    if (!TokenChars(c.id, 32, L"-_")) return Fail(error, L"id must be 1 to 32 letters, digits, '-' or '_'");
    if (c.name.empty() || c.name.size() > 255 || !NoControlChars(c.name))
        return Fail(error, L"name must be 1 to 255 printable characters");
    if (!TokenChars(c.bus, 16, nullptr)) return Fail(error, L"bus must be 1 to 16 letters or digits");
    if (!TokenChars(c.vendor, 32, L"_")) return Fail(error, L"vendor must be 1 to 32 letters, digits or '_'");
    if (!TokenChars(c.product, 32, L"_")) return Fail(error, L"product must be 1 to 32 letters, digits or '_'");
    if (!TokenChars(c.function, 32, L"_")) return Fail(error, L"function must be 1 to 32 letters, digits or '_'");
    if (!c.instance.empty() && !TokenChars(c.instance, 64, L"&_"))
        return Fail(error, L"instance must be 1 to 64 letters, digits, '&' or '_'");
    if (c.rawPathValue.size() > 1000 || !NoControlChars(c.rawPathValue))
        return Fail(error, L"path-value must be at most 1000 printable characters");
    for (DWORD s : {c.renderState, c.captureState}) {
        // Each state must equal exactly one of the four values; a combination of state bits is
        // refused.
        if (s != kStateActive && s != kStateDisabled && s != kStateNotPresent && s != kStateUnplugged)
            return Fail(error, L"endpoint state must be active, disabled, notpresent or unplugged");
    }
    if (c.rates.empty() || c.rates.size() > 8) return Fail(error, L"rates must list 1 to 8 rates");
    for (DWORD r : c.rates) {
        if (r < 8000 || r > 384000) return Fail(error, L"each rate must be between 8000 and 384000 Hz");
    }
    // The unit is 100 ns, 10000 to the millisecond, so 1000 is 0.1 ms and 5000000 is 500 ms.
    if (c.minPeriodHns < 1000 || c.minPeriodHns > 5000000)
        return Fail(error, L"min-period must be between 0.1 and 500 ms");
    // Written as a negated range so that a NaN, for which every comparison is false, is refused
    // too.
    if (!(c.sineHz > 0.0 && c.sineHz <= 20000.0)) return Fail(error, L"sine-hz must be above 0 and at most 20000");
    if (!(c.sineLevel >= 0.0 && c.sineLevel <= 1.0)) return Fail(error, L"sine-level must be between 0 and 1");
    if (c.captureWav.size() > 1000 || !NoControlChars(c.captureWav))
        return Fail(error, L"capture-wav must be a path of at most 1000 characters");
    if (c.renderWav.size() > 1000 || !NoControlChars(c.renderWav))
        return Fail(error, L"render-wav must be a path of at most 1000 characters");
    // The source and its path arrive as separate settings, so whether they fit together can be
    // judged only here.
    if (c.captureSource == CaptureSource::WavLoop && c.captureWav.empty())
        return Fail(error, L"capture=wav needs capture-wav=PATH");
    if (c.renderSink == RenderSink::Wav && c.renderWav.empty()) return Fail(error, L"render=wav needs render-wav=PATH");
    // The marker stored by loopback-delay=device is not a frame count and is exempt from the
    // limit.
    if (c.loopbackDelay > 48000 && c.loopbackDelay != kLoopbackDelayDevice)
        return Fail(error, L"loopback-delay must be at most 48000 frames");
    return true;
}

namespace {

// One key of the vocabulary: how its value is read into the configuration
// and, when it cannot be, what the message says the key expects. A reader
// changes the configuration only when the whole value is good.
struct SettingRule {
    const wchar_t* key;
    const wchar_t* expected;  // null: every value is taken
    // A plain function pointer is enough because the setters below take their target field as a
    // template argument.
    bool (*apply)(DeviceConfig& c, const std::wstring& value);
};

// A word of a closed set and the value it stands for.
template <typename T>
struct Word {
    const wchar_t* text;
    T value;
};

// The array size is deduced, so a word added to a table is accepted without a change here. The
// expected texts in kSettingRules list the same words by hand and must be kept in step.
template <typename T, size_t N>
bool ParseWord(const std::wstring& text, const Word<T> (&words)[N], T* value) {
    for (const Word<T>& w : words) {
        if (text == w.text) {
            *value = w.value;
            return true;
        }
    }
    return false;
}

constexpr Word<Rounding> kRoundings[] = {
    {L"nearest", Rounding::Nearest}, {L"floor", Rounding::Floor}, {L"not-aligned", Rounding::NotAligned}};
constexpr Word<CaptureSource> kCaptureSources[] = {{L"silence", CaptureSource::Silence},
                                                   {L"sine", CaptureSource::Sine},
                                                   {L"wav", CaptureSource::WavLoop},
                                                   {L"loopback", CaptureSource::Loopback}};
constexpr Word<RenderSink> kRenderSinks[] = {{L"discard", RenderSink::Discard}, {L"wav", RenderSink::Wav}};

// Takes any text, even an empty one; length and characters are left to Validate.
template <std::wstring DeviceConfig::*Field>
bool SetText(DeviceConfig& c, const std::wstring& value) {
    c.*Field = value;
    return true;
}

template <bool DeviceConfig::*Field>
bool SetFlag(DeviceConfig& c, const std::wstring& value) {
    return ParseBool(value, &(c.*Field));
}

template <DWORD DeviceConfig::*Field>
bool SetState(DeviceConfig& c, const std::wstring& value) {
    return ParseState(value, &(c.*Field));
}

// Words is bound by reference as a template argument, so the table must have static storage, as
// the constexpr tables above do.
template <typename T, T DeviceConfig::*Field, const auto& Words>
bool SetWord(DeviceConfig& c, const std::wstring& value) {
    return ParseWord(value, Words, &(c.*Field));
}

// "44100,48000": every piece a rate, no empty one.
bool SetRates(DeviceConfig& c, const std::wstring& value) {
    // Collected aside, so that a bad piece late in the list leaves the previous rates in place.
    std::vector<DWORD> rates;
    size_t start = 0;
    // The "<=" matters: for "44100," the search resumes at 6, the size of the text, and the empty
    // last piece is then refused by ParseUnsigned. An empty value is refused the same way.
    while (start <= value.size()) {
        size_t comma = value.find(L',', start);
        std::wstring part = value.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        uint64_t n = 0;
        // This bound just keeps the number small enough for a DWORD; the range of a usable rate is
        // checked in Validate.
        if (!ParseUnsigned(part, 1000000, &n)) return false;
        rates.push_back(static_cast<DWORD>(n));
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    c.rates = rates;
    return true;
}

bool SetMinPeriod(DeviceConfig& c, const std::wstring& value) {
    double d = 0;
    // The upper limit is tested before scaling, so the rounded result is at most 5000000 and fits
    // a long.
    if (!ParseDecimal(value, &d) || d > 500.0) return false;
    // Milliseconds become 100 ns units: "2.5" is stored as 25000. "0.05" gives 500, which Validate
    // then refuses as too short.
    c.minPeriodHns = static_cast<uint32_t>(std::lround(d * 10000.0));
    return true;
}

template <double DeviceConfig::*Field>
bool SetDecimal(DeviceConfig& c, const std::wstring& value) {
    return ParseDecimal(value, &(c.*Field));
}

// Accepts more than Validate does: 60000 is stored here and refused there.
bool SetLoopbackDelay(DeviceConfig& c, const std::wstring& value) {
    if (value == L"device") {
        c.loopbackDelay = kLoopbackDelayDevice;
        return true;
    }
    uint64_t n = 0;
    if (!ParseUnsigned(value, 1000000, &n)) return false;
    c.loopbackDelay = static_cast<uint32_t>(n);
    return true;
}

// The limit of 1000 ms is enforced here and not repeated in Validate.
bool SetLate(DeviceConfig& c, const std::wstring& value) {
    uint64_t n = 0;
    if (!ParseUnsigned(value, 1000, &n)) return false;
    c.lateMs = static_cast<uint32_t>(n);
    return true;
}

// "SEQUENCE:VALUE", a numbered fault request.
template <DeviceConfig::Request DeviceConfig::*Field>
bool SetRequest(DeviceConfig& c, const std::wstring& value) {
    // Splits at the first colon; a second one lands in the value part and is refused as a
    // non-digit. Both numbers are parsed before either is stored. "3:500" gives sequence 3 and
    // value 500. The model acts when the sequence differs from the one it last saw, so repeating a
    // request takes a new number.
    size_t colon = value.find(L':');
    uint64_t seq = 0, n = 0;
    if (colon == std::wstring::npos || !ParseUnsigned(value.substr(0, colon), 0xFFFFFFFFu, &seq) ||
        !ParseUnsigned(value.substr(colon + 1), 100000, &n))
        return false;
    (c.*Field).seq = static_cast<uint32_t>(seq);
    (c.*Field).value = static_cast<uint32_t>(n);
    return true;
}

constexpr const wchar_t* kExpectBool = L"expected 0 or 1";
constexpr const wchar_t* kExpectState = L"expected active, disabled, notpresent or unplugged";
constexpr const wchar_t* kExpectRequest = L"expected SEQUENCE:VALUE";

using C = DeviceConfig;
// Searched from the top by exact key, so the order is free but keys must be distinct. There is no
// entry for the id, which therefore cannot be changed by a setting.
constexpr SettingRule kSettingRules[] = {
    {L"name", nullptr, SetText<&C::name>},
    {L"bus", nullptr, SetText<&C::bus>},
    {L"vendor", nullptr, SetText<&C::vendor>},
    {L"product", nullptr, SetText<&C::product>},
    {L"function", nullptr, SetText<&C::function>},
    {L"instance", nullptr, SetText<&C::instance>},
    {L"path-value", nullptr, SetText<&C::rawPathValue>},
    {L"plugged", kExpectBool, SetFlag<&C::plugged>},
    {L"render-state", kExpectState, SetState<&C::renderState>},
    {L"capture-state", kExpectState, SetState<&C::captureState>},
    {L"rates", L"expected a comma-separated list of rates in Hz", SetRates},
    {L"rounding", L"expected nearest, floor or not-aligned", SetWord<Rounding, &C::rounding, kRoundings>},
    {L"min-period", L"expected milliseconds, e.g. 3 or 2.5", SetMinPeriod},
    {L"capture", L"expected silence, sine, wav or loopback",
     SetWord<CaptureSource, &C::captureSource, kCaptureSources>},
    {L"sine-hz", L"expected a frequency in Hz", SetDecimal<&C::sineHz>},
    {L"sine-level", L"expected a level from 0 to 1", SetDecimal<&C::sineLevel>},
    {L"capture-wav", nullptr, SetText<&C::captureWav>},
    {L"loopback-delay", L"expected frames or device", SetLoopbackDelay},
    {L"silent-flag", kExpectBool, SetFlag<&C::captureSilentFlag>},
    {L"render", L"expected discard or wav", SetWord<RenderSink, &C::renderSink, kRenderSinks>},
    {L"render-wav", nullptr, SetText<&C::renderWav>},
    {L"late", L"expected milliseconds up to 1000", SetLate},
    {L"fault-disconnect", kExpectRequest, SetRequest<&C::disconnect>},
    {L"fault-getbuffer", kExpectRequest, SetRequest<&C::bufferErrors>},
    {L"fault-stall", kExpectRequest, SetRequest<&C::stall>},
};

}  // namespace

// The configuration must not be null, while error may be. A refused assignment leaves the
// configuration unchanged, since each setter stores after its whole value has parsed.
bool ApplySetting(DeviceConfig* c, const std::wstring& assignment, std::wstring* error) {
    // Splitting at the first '=' lets the value contain more of them, as a file path may. An empty
    // value is passed on to the rule, but an empty key is refused.
    size_t eq = assignment.find(L'=');
    if (eq == std::wstring::npos || eq == 0) return Fail(error, L"expected key=value, got '" + assignment + L"'");
    const std::wstring key = assignment.substr(0, eq);
    const std::wstring value = assignment.substr(eq + 1);
    for (const SettingRule& rule : kSettingRules) {
        if (key != rule.key) continue;
        if (rule.apply(*c, value)) return true;
        return Fail(error, L"bad value for " + key + L": " + (rule.expected != nullptr ? rule.expected : L"refused"));
    }
    return Fail(error, L"unknown setting '" + key + L"'");
}

// Returns how many frames the delay exceeds two buffers of the given size. The two rates with
// their own line, slope times frames plus a fixed part in milliseconds, depend on the buffer size;
// other rates get a flat 8 ms.
uint32_t DeviceLoopbackDelay(DWORD rate, uint32_t frames) {
    const double f = frames;
    double total;
    if (rate == 44100) {
        // The factor 44.1 is frames per millisecond. For 441 frames the total is 883.46 + 348.77 =
        // 1232.23, which leaves 350 after truncation and the subtraction of 882.
        total = f * 2.0033 + 44.1 * 7.9087;
    } else if (rate == 48000) {
        total = f * 1.9999 + 48.0 * 8.0052;
    } else {
        // Integer arithmetic, independent of the buffer size: 96000 Hz gives 768 frames.
        return static_cast<uint32_t>(rate * 8 / 1000);
    }
    const double beyond = std::trunc(total) - 2.0 * f;
    // The 48000 Hz slope is slightly below 2, so a huge buffer could turn the difference negative,
    // and converting a negative double to an unsigned type is undefined.
    return beyond > 0 ? static_cast<uint32_t>(beyond) : 0;
}

}  // namespace krt::vdev
