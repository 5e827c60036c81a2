// Which supported model, if any, a device's first hardware ID names.
#pragma once

namespace krt {

struct SupportedModel {
    char vendor[10];
    char product[10];
};

// The two T Series models, in the order they are tested.
extern const SupportedModel kSupportedModels[2];

// The longest first hardware ID that is examined; a longer one names no
// supported model.
constexpr int kMaxMatchedIdLength = 255;

// Returns the row of kSupportedModels that `hardwareId` names, or -1. The ID
// must start with a piece beginning "USB" (up to the first backslash), then a
// piece equal to the vendor token and one equal to the product token (pieces
// split at '&' or '\'); any pieces after those (revision, interface) are
// ignored. Empty pieces between adjacent separators are skipped.
int MatchSupportedModel(const char* hardwareId);

}  // namespace krt
