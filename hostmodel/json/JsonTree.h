// A JSON text (RFC 8259; a leading UTF-8 byte order mark is allowed) parsed
// strictly into a flat tree: every value in document order, each knowing
// where its subtree ends. Numbers are doubles as their literal says, -0
// included; texts are kept in UTF-8 with a note of the first character that
// UTF-8 or a bus text cannot carry (U+0000, a lone surrogate). No toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hostmodel {

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kText, kArray, kObject };

// What a text holds first that cannot come back as written: U+0000, or a
// lone surrogate (unit is its code unit).
struct TextFlaw {
    bool nul = false;
    char16_t unit = 0;
};

class Tree;

// A value of a Tree; cheap to copy, valid while its Tree lives.
class Value {
public:
    Kind kind() const;
    bool IsNumber() const { return kind() == Kind::kNumber; }
    bool IsText() const { return kind() == Kind::kText; }
    bool IsArray() const { return kind() == Kind::kArray; }
    bool IsObject() const { return kind() == Kind::kObject; }
    bool IsBool() const { return kind() == Kind::kTrue || kind() == Kind::kFalse; }

    double Number() const;
    bool Bool() const { return kind() == Kind::kTrue; }
    std::string_view Text() const;
    std::optional<TextFlaw> Flaw() const;

    // Items of an array, members of an object.
    std::size_t Size() const;
    std::vector<Value> Items() const;
    // The member of an object with that key.
    std::optional<Value> Find(std::string_view key) const;

private:
    friend class Tree;
    Value(const Tree* tree, std::uint32_t at) : tree_(tree), at_(at) {}
    const Tree* tree_;
    std::uint32_t at_;
};

class Tree {
public:
    // Throws JsonError: "invalid JSON at offset N: …" for a text that is not
    // JSON, "PATH: the key is given twice" for an object that repeats a key
    // (PATH in the reader's notation, projects[0].name), reported only for a
    // text that is JSON otherwise.
    explicit Tree(std::string_view text);

    Value Root() const { return {this, 0}; }

private:
    friend class Value;
    friend class Parser;
    struct Node {
        Kind kind;
        std::uint8_t flaw;  // a text's first flaw: 0 none, 1 U+0000, 2 a lone surrogate (unit)
        char16_t unit;
        std::uint32_t end;  // one past the last node of the subtree
        union {
            double number;
            struct {
                std::uint32_t at, size;  // a text in texts_; size: an array's items, an object's members
            } span;
        };
    };
    std::vector<Node> nodes_;
    std::string texts_;
};

}  // namespace json
}  // namespace hostmodel
