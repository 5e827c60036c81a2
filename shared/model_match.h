// Which supported model, if any, a device's hardware ID or device path names.
// The device list (UTF-16 device paths) and the co-installer (8-bit hardware
// IDs) share these rules.
#pragma once

#include "shared/product.h"

namespace krt {

// Whether `id` names `model`: the first piece (up to the first '\') starts
// with "USB", then the vendor and the product token are the next pieces, split
// at '&' or '\'. Runs of separators (and leading ones) count as one; pieces
// after those (revision, interface, instance) are ignored. Tokens compare
// whole and case-sensitively. False for a null `id`.
bool MatchesModel(const wchar_t* id, const SupportedModel& model);
bool MatchesModel(const char* id, const SupportedModel& model);

// The row of kSupportedModels that `id` names (rows tried in order), or -1.
int MatchSupportedModel(const wchar_t* id);

// The longest 8-bit hardware ID that is examined; a longer one names no
// supported model (the co-installer reads IDs into a fixed record).
inline constexpr size_t kMaxMatchedIdLength = 255;

// The same for an 8-bit hardware ID of at most kMaxMatchedIdLength characters.
int MatchSupportedModel(const char* id);

}  // namespace krt
