/*
 * Splits an ID into pieces in place and compares them with the rows of the supported-model table.
 * The public overloads for 8-bit and UTF-16 text forward to the same templates, so both widths
 * follow one set of rules. MatchRow runs Matches on the rows in order; Matches draws pieces with
 * NextPiece, which carries the position forward, and checks them with PieceIs.
 */
#include "shared/model_match.h"

#include <cstring>

namespace krt {

namespace {

template <typename Char>
bool IsOneOf(Char c, const char* separators) {
    for (; *separators != '\0'; ++separators) {
        if (c == static_cast<Char>(*separators)) return true;
    }
    return false;
}

// The next piece of `text` from `*pos`, skipping leading separators; false at
// the end. Reads only; `text` is never copied.
template <typename Char>
bool NextPiece(const Char* text, size_t* pos, const char* separators, const Char** start, size_t* length) {
    size_t at = *pos;
    while (text[at] != 0 && IsOneOf(text[at], separators)) ++at;
    if (text[at] == 0) return false;
    // The position moves past the separator that ended the piece but stays on a terminator, so a
    // further call returns false instead of reading beyond the text.
    size_t end = at;
    while (text[end] != 0 && !IsOneOf(text[end], separators)) ++end;
    *start = text + at;
    *length = end - at;
    *pos = text[end] == 0 ? end : end + 1;
    return true;
}

// Whether the piece starts with `prefix` (whole == false) or equals it.
template <typename Char>
bool PieceIs(const Char* start, size_t length, const char* token, bool whole) {
    const size_t tokenLength = std::strlen(token);
    // Pieces are not terminated, so this length test also keeps the loop below inside the piece.
    if (whole ? length != tokenLength : length < tokenLength) return false;
    for (size_t i = 0; i < tokenLength; ++i) {
        if (start[i] != static_cast<Char>(static_cast<unsigned char>(token[i]))) return false;
    }
    return true;
}

template <typename Char>
bool Matches(const Char* id, const SupportedModel& model) {
    if (id == nullptr) return false;
    size_t pos = 0;
    const Char* start = nullptr;
    size_t length = 0;
    // For "USB\VID_2B7E&PID_01A5\X" the position goes 0, 4, 13, 22; row 0 fails on the product and
    // row 1 matches.
    if (!NextPiece(id, &pos, "\\", &start, &length) || !PieceIs(start, length, "USB", false)) return false;
    if (!NextPiece(id, &pos, "&\\", &start, &length) || !PieceIs(start, length, model.vendor, true)) return false;
    return NextPiece(id, &pos, "&\\", &start, &length) && PieceIs(start, length, model.product, true);
}

template <typename Char>
int MatchRow(const Char* id) {
    for (size_t row = 0; row < kSupportedModelCount; ++row) {
        if (Matches(id, kSupportedModels[row])) return static_cast<int>(row);
    }
    return -1;
}

}  // namespace

bool MatchesModel(const wchar_t* id, const SupportedModel& model) { return Matches(id, model); }
bool MatchesModel(const char* id, const SupportedModel& model) { return Matches(id, model); }

int MatchSupportedModel(const wchar_t* id) { return MatchRow(id); }

int MatchSupportedModel(const char* id) {
    // Null must be ruled out before strlen, which cannot take it.
    if (id == nullptr || std::strlen(id) > kMaxMatchedIdLength) return -1;
    return MatchRow(id);
}

}  // namespace krt
