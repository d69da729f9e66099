// A fixed table of texts by their first position, for matching mount points and recipes in one
// pass each rather than pairwise. Holds at most TEXT_INDEX_MAX texts; the texts stay where they are
// and must outlive the index.
#pragma once

#include <cstdint>
#include <cstring>

inline constexpr unsigned TEXT_INDEX_MAX = 64;

class text_index {
public:
    void clear() { memset(text_, 0, sizeof text_); }

    // Adds `text` at `position`, unless it is held already: the first position stays.
    void add(const char* text, int position) {
        unsigned s = slot_of(text);
        if (text_[s] == nullptr) {
            text_[s] = text;
            position_[s] = position;
        }
    }

    // The first position of `text`, or -1.
    int find(const char* text) const {
        unsigned s = slot_of(text);
        return text_[s] ? position_[s] : -1;
    }

private:
    static constexpr unsigned kSlots = 2 * TEXT_INDEX_MAX;  // a power of two
    static_assert((kSlots & (kSlots - 1)) == 0);

    // The slot holding `text`, or the free one where it would go.
    unsigned slot_of(const char* text) const {
        uint32_t h = 2166136261u;  // FNV-1a
        for (const char* p = text; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
        unsigned s = h & (kSlots - 1);
        while (text_[s] != nullptr && strcmp(text_[s], text) != 0) s = (s + 1) & (kSlots - 1);
        return s;
    }

    const char* text_[kSlots];
    int position_[kSlots];
};
