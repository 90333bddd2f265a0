// Key patterns: a key name with its variable parts replaced by "*", so
// that "user:1042:session" and "user:77:session" both count towards
// "user:*:session".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The pattern of a key: the name split at every byte of delimiters, each
// segment that is all digits, hexadecimal of 8 or more characters, or a
// UUID (8-4-4-4-12 hexadecimal digits) becomes "*"; the delimiters stay.
std::string keyPattern(std::string_view key, std::string_view delimiters);

// Keys and bytes per pattern. The table holds at most `limit` patterns;
// keys whose pattern finds it full count towards overflow, so a key space
// of names without a shared shape cannot exhaust the client's memory.
class KeyPatternTable {
  public:
    struct Row {
        std::string pattern;
        uint64_t keys = 0;
        uint64_t bytes = 0;
    };

    explicit KeyPatternTable(size_t limit = 100000) : limit_(limit) {}

    void add(const std::string &pattern, uint64_t bytes);
    // The n patterns that use the most bytes, most first; equal byte counts
    // in pattern order.
    std::vector<Row> top(size_t n) const;
    const Row &overflow() const { return overflow_; }
    size_t size() const { return rows_.size(); }

  private:
    size_t limit_;
    std::unordered_map<std::string, Row> rows_;
    Row overflow_;
};
