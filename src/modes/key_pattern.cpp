/*
 * Turns key names into patterns by splitting at delimiter bytes and replacing segments that look
 * like identifiers with '*', and totals keys and bytes per pattern. keyPattern yields the string a
 * caller passes to KeyPatternTable::add, and top ranks the collected rows by bytes.
 */
#include "modes/key_pattern.h"

#include <algorithm>

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allOf(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}

bool isUuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isHex(s[i])) return false;
    }
    return true;
}

bool isVariable(std::string_view seg) {
    if (seg.empty()) return false;
    if (allOf(seg, [](char c) { return c >= '0' && c <= '9'; })) return true;
    // Hex needs 8 or more characters so that short words made only of a-f, such as "cafe", stay as
    // they are.
    if (seg.size() >= 8 && allOf(seg, isHex)) return true;
    return isUuid(seg);
}

} // namespace

std::string keyPattern(std::string_view key, std::string_view delimiters) {
    std::string out;
    out.reserve(key.size());
    size_t start = 0;
    // E.g. "user:1042:" splits into "user", "1042" and "", giving "user:*:"; the final empty
    // segment stays empty.
    while (start <= key.size()) {
        // With no delimiters the whole key is one segment, so an all-digit key becomes "*".
        size_t end =
            delimiters.empty() ? std::string_view::npos : key.find_first_of(delimiters, start);
        if (end == std::string_view::npos) end = key.size();
        std::string_view seg = key.substr(start, end - start);
        if (isVariable(seg))
            out += '*';
        else
            out.append(seg);
        if (end == key.size()) break;
        out += key[end];
        start = end + 1;
    }
    return out;
}

void KeyPatternTable::add(const std::string &pattern, uint64_t bytes) {
    auto it = rows_.find(pattern);
    Row *row;
    if (it != rows_.end()) {
        row = &it->second;
    } else if (rows_.size() < limit_) {
        row = &rows_[pattern];
        row->pattern = pattern;
    } else {
        // A new pattern arriving once the table is full counts towards overflow, whose pattern
        // stays empty.
        row = &overflow_;
    }
    row->keys++;
    row->bytes += bytes;
}

std::vector<KeyPatternTable::Row> KeyPatternTable::top(size_t n) const {
    std::vector<const Row *> all;
    all.reserve(rows_.size());
    for (const auto &kv : rows_)
        all.push_back(&kv.second);
    auto before = [](const Row *a, const Row *b) {
        return a->bytes != b->bytes ? a->bytes > b->bytes : a->pattern < b->pattern;
    };
    size_t k = std::min(n, all.size());
    // Sorts pointers, so rows are copied only for the k returned.
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end(), before);
    std::vector<Row> out;
    for (size_t i = 0; i < k; i++)
        out.push_back(*all[i]);
    return out;
}
