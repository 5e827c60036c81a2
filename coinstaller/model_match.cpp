#include "coinstaller/model_match.h"

#include <cstring>

namespace krt {

const SupportedModel kSupportedModels[2] = {
    {"VID_2B7E", "PID_01A3"},
    {"VID_2B7E", "PID_01A5"},
};

namespace {

// strtok's splitting without its hidden state: the installer may call
// co-installers on more than one thread.
char* NextPiece(char** cursor, const char* separators) {
    char* s = *cursor + std::strspn(*cursor, separators);
    if (*s == '\0') {
        *cursor = s;
        return nullptr;
    }
    char* end = s + std::strcspn(s, separators);
    if (*end != '\0') *end++ = '\0';
    *cursor = end;
    return s;
}

bool MatchesRow(const char* hardwareId, const SupportedModel& model) {
    char copy[kMaxMatchedIdLength + 1];
    std::strcpy(copy, hardwareId);  // length checked by the caller
    char* cursor = copy;
    const char* bus = NextPiece(&cursor, "\\");
    if (bus == nullptr || std::strncmp(bus, "USB", 3) != 0) return false;
    const char* vendor = NextPiece(&cursor, "&\\");
    if (vendor == nullptr || std::strcmp(vendor, model.vendor) != 0) return false;
    const char* product = NextPiece(&cursor, "&\\");
    return product != nullptr && std::strcmp(product, model.product) == 0;
}

}  // namespace

int MatchSupportedModel(const char* hardwareId) {
    if (hardwareId == nullptr || std::strlen(hardwareId) > static_cast<size_t>(kMaxMatchedIdLength)) return -1;
    for (int row = 0; row < 2; ++row) {
        if (MatchesRow(hardwareId, kSupportedModels[row])) return row;
    }
    return -1;
}

}  // namespace krt
