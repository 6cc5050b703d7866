/*
 * Parses a JSON text in one recursive pass into Tree's flat node vector and its shared text
 * buffer, then serves read-only Value views over them. Each node is appended in document order,
 * and its end is set when its subtree closes. So a value's first child sits right after it, and
 * each sibling starts at the previous child's end. Texts, keys included, are appended to one
 * string and addressed by offset and length. Every error throws JsonError with the byte offset,
 * except a repeated key, which is held back until the rest has parsed.
 */
#include "hostmodel/json/JsonTree.h"

#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "text/Hex.h"
#include "text/Unicode.h"

namespace hostmodel::json {
namespace {

// Bounds recursion: each array or object level adds a ParseValue call, so deeper input fails
// instead of exhausting the stack.
constexpr int kMaxDepth = 1024;
// Offsets, sizes and node indices are stored as 32-bit values, so the text, the texts buffer and
// the node count must stay below this.
constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
using text::HexValue;

}  // namespace

// One pass over the text into the tree's nodes. A key given twice is noted
// with its place and reported once the whole text has parsed.
class Parser {
public:
    Parser(std::string_view text, Tree& tree) : text_(text), tree_(tree) {}

    void Parse() {
        if (text_.size() >= kMaxSize) Fail("the text is larger than 4 GiB");
        // A UTF-8 byte order mark is skipped, and offsets in errors still count its three bytes.
        if (text_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        ParseValue(0);
        // Peek also returns '\0' for a NUL byte inside the text, so the size check is what tells
        // such a byte, which counts as garbage, from the real end.
        if (Peek() != '\0' || i_ < text_.size()) Fail("garbage after the document");
        // Only the first repeated key is kept. Reporting it last lets a syntax error anywhere in
        // the text take precedence over it.
        if (!duplicate_.empty()) throw JsonError(duplicate_ + ": the key is given twice");
    }

private:
    using Node = Tree::Node;

    // A step of the path to the value at hand: a key (in texts_) or an index.
    struct Step {
        // For a key, at and size locate it in texts_; for an array, at is the index of the item
        // being parsed.
        std::uint32_t at, size;
        bool isIndex;
    };

    [[noreturn]] void Fail(const std::string& what) const {
        throw JsonError("invalid JSON at offset " + std::to_string(i_) + ": " + what);
    }

    char Peek() {
        while (i_ < text_.size() && IsSpace(text_[i_])) ++i_;
        return i_ < text_.size() ? text_[i_] : '\0';
    }

    void Expect(char c, const char* what) {
        if (Peek() != c) Fail(what);
        ++i_;
    }

    std::uint32_t Add(Kind kind) {
        if (tree_.nodes_.size() >= kMaxSize) Fail("too many values");
        Node node{};
        node.kind = kind;
        tree_.nodes_.push_back(node);
        return static_cast<std::uint32_t>(tree_.nodes_.size() - 1);
    }

    // Called after a value's children are added, so end is one past its last descendant; a leaf's
    // end is its own index plus one.
    void Close(std::uint32_t at) { tree_.nodes_[at].end = static_cast<std::uint32_t>(tree_.nodes_.size()); }

    void ParseValue(int depth) {
        if (depth > kMaxDepth) Fail("values nested deeper than " + std::to_string(kMaxDepth));
        switch (Peek()) {
            case '{':
                return Object(depth);
            case '[':
                return Array(depth);
            case '"':
                return Text();
            case 't':
                return Word("true", Kind::kTrue);
            case 'f':
                return Word("false", Kind::kFalse);
            case 'n':
                return Word("null", Kind::kNull);
            case '\0':
                if (i_ >= text_.size()) Fail("the text ends where a value should be");
                // A NUL byte before the end of the text falls through here and fails as not a
                // value.
                [[fallthrough]];
            default:
                if (text_[i_] == '-' || IsDigit(text_[i_])) return Number();
                Fail("not a value");
        }
    }

    void Word(std::string_view word, Kind kind) {
        // substr clips at the end, so a truncated word such as tru compares unequal and fails.
        if (text_.substr(i_, word.size()) != word) Fail("not a value");
        i_ += word.size();
        Close(Add(kind));
    }

    void Object(int depth) {
        const std::uint32_t at = Add(Kind::kObject);
        ++i_;
        std::vector<std::uint32_t> keys;
        std::unordered_set<std::string> seen;  // for large objects only
        if (Peek() == '}') {
            ++i_;
        } else {
            do {
                if (Peek() != '"') Fail("a key must be a text");
                // The key's node index is taken before Text runs, because Text appends exactly one
                // node.
                const std::uint32_t key = static_cast<std::uint32_t>(tree_.nodes_.size());
                Text();
                NoteKey(key, keys, seen);
                Expect(':', "a ':' must follow a key");
                // The key joins the path while its value parses, so a duplicate found deeper is
                // reported with the full route to it.
                path_.push_back({tree_.nodes_[key].span.at, tree_.nodes_[key].span.size, false});
                ParseValue(depth + 1);
                path_.pop_back();
            } while (Next('}', "a ',' or '}' must follow a member"));
        }
        // size counts members, not the key and value nodes that lie between this node and its end.
        tree_.nodes_[at].span.size = static_cast<std::uint32_t>(keys.size());
        Close(at);
    }

    void Array(int depth) {
        const std::uint32_t at = Add(Kind::kArray);
        ++i_;
        std::uint32_t count = 0;
        if (Peek() == ']') {
            ++i_;
        } else {
            path_.push_back({0, 0, true});
            do {
                ParseValue(depth + 1);
                // at is raised after each item, so while item k parses the path shows [k]. The
                // third item of maps under the first project reads projects[0].maps[2].
                path_.back().at = ++count;
            } while (Next(']', "a ',' or ']' must follow an item"));
            path_.pop_back();
        }
        tree_.nodes_[at].span.size = count;
        Close(at);
    }

    // After a member or an item: true at a ',', false past the closing mark.
    bool Next(char close, const char* what) {
        const char c = Peek();
        // The mark is consumed before the check, so both returns leave i_ past it. The failing
        // case steps back so the offset points at the bad character.
        ++i_;
        if (c == ',') return true;
        if (c == close) return false;
        --i_;
        Fail(what);
    }

    std::string_view KeyText(std::uint32_t node) const {
        const auto& span = tree_.nodes_[node].span;
        return std::string_view(tree_.texts_).substr(span.at, span.size);
    }

    void NoteKey(std::uint32_t key, std::vector<std::uint32_t>& keys, std::unordered_set<std::string>& seen) {
        keys.push_back(key);
        // After the first duplicate no more are looked for, but keys are still recorded.
        if (!duplicate_.empty()) return;
        const std::string_view text = KeyText(key);
        bool twice = false;
        // Up to 16 keys, a linear scan over the earlier keys is used. Past that, the set is filled
        // once from all earlier keys and then grows by one per key, so each later test is a single
        // hash insert.
        if (keys.size() <= 16) {
            for (std::size_t k = 0; k + 1 < keys.size() && !twice; ++k) twice = KeyText(keys[k]) == text;
        } else {
            if (seen.empty())
                for (std::size_t k = 0; k + 1 < keys.size(); ++k) seen.emplace(KeyText(keys[k]));
            twice = !seen.emplace(text).second;
        }
        if (!twice) return;
        path_.push_back({tree_.nodes_[key].span.at, tree_.nodes_[key].span.size, false});
        duplicate_ = Path();
        path_.pop_back();
    }

    std::string Path() const {
        std::string path;
        for (const auto& step : path_) {
            if (step.isIndex) {
                path += "[" + std::to_string(step.at) + "]";
            } else {
                if (!path.empty()) path += '.';
                path.append(tree_.texts_, step.at, step.size);
            }
        }
        return path;
    }

    void Number() {
        const std::size_t start = i_;
        if (text_[i_] == '-') ++i_;
        // A leading zero takes no further digits, so 01 stops after the 0 and then fails as
        // garbage or as a missing ','.
        if (i_ < text_.size() && text_[i_] == '0') {
            ++i_;
        } else if (i_ < text_.size() && IsDigit(text_[i_])) {
            while (i_ < text_.size() && IsDigit(text_[i_])) ++i_;
        } else {
            Fail("a number needs a digit after its sign");
        }
        if (i_ < text_.size() && text_[i_] == '.') {
            ++i_;
            if (i_ >= text_.size() || !IsDigit(text_[i_])) Fail("a number needs a digit after its point");
            while (i_ < text_.size() && IsDigit(text_[i_])) ++i_;
        }
        if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
            ++i_;
            if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
            if (i_ >= text_.size() || !IsDigit(text_[i_])) Fail("a number needs a digit in its exponent");
            while (i_ < text_.size() && IsDigit(text_[i_])) ++i_;
        }
        double value = 0;
        // The span has already been checked against JSON's number grammar, so from_chars must
        // consume all of it; -0 gives negative zero.
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + i_, value);
        if (error == std::errc::result_out_of_range) {
            // The offset is reset to the number's start so that the error, for 1e400 for example,
            // points at the number itself.
            i_ = start;
            Fail("the number is beyond the range of a double");
        }
        if (error != std::errc{} || end != text_.data() + i_) Fail("not a number");
        const std::uint32_t at = Add(Kind::kNumber);
        tree_.nodes_[at].number = value;
        Close(at);
    }

    void Text() {
        const std::uint32_t at = Add(Kind::kText);
        std::string& out = tree_.texts_;
        const std::size_t first = out.size();
        if (first >= kMaxSize) Fail("the texts are larger than 4 GiB");
        std::uint8_t flaw = 0;
        char16_t unit = 0;
        auto flawed = [&](std::uint8_t what, char16_t code) {
            // Only the first flaw is kept, together with its code unit when it is a surrogate.
            if (!flaw) flaw = what, unit = code;
        };
        ++i_;
        while (true) {
            // ASCII bytes that need no escape are copied as one run; the rest of the loop handles
            // the byte that stopped the run.
            std::size_t run = i_;
            while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
                   static_cast<unsigned char>(text_[run]) >= 0x20 && static_cast<unsigned char>(text_[run]) < 0x80)
                ++run;
            out.append(text_, i_, run - i_);
            i_ = run;
            if (i_ >= text_.size()) Fail("the text ends inside a text");
            const unsigned char c = static_cast<unsigned char>(text_[i_]);
            if (c == '"') break;
            if (c < 0x20) Fail("a control character in a text must be escaped");
            if (c >= 0x80) {
                // A multibyte sequence is checked and copied whole; a result of 0 means the bytes
                // at i_ do not form one.
                const std::size_t n = text::Utf8Length(text_, i_);
                if (!n) Fail("a text holds bytes that are not UTF-8");
                out.append(text_, i_, n);
                i_ += n;
                continue;
            }
            Escape(out, flawed);
        }
        ++i_;
        // The decoded length is only known once the closing quote is reached, so the size is
        // checked here.
        if (out.size() - first >= kMaxSize) Fail("a text is larger than 4 GiB");
        Node& node = tree_.nodes_[at];
        node.span = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(out.size() - first)};
        node.flaw = flaw;
        node.unit = unit;
        Close(at);
    }

    template <typename Flawed>
    void Escape(std::string& out, Flawed&& flawed) {
        // At the end of the text c is '\0', which goes to the default case and fails with i_
        // restored to the backslash.
        const char c = i_ + 1 < text_.size() ? text_[i_ + 1] : '\0';
        i_ += 2;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += c;
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                i_ -= 2;
                Fail("not an escape of JSON");
        }
        char32_t code = Hex4();
        if (code >= 0xD800 && code <= 0xDBFF && text_.substr(i_, 2) == "\\u") {
            const std::size_t back = i_;
            i_ += 2;
            const char32_t low = Hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::AppendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                return;
            }
            i_ = back;  // the next escape stands on its own
        }
        // An unpaired surrogate cannot be written in UTF-8, so U+FFFD is stored and the flaw keeps
        // the original unit. U+0000 is stored as written and only noted.
        if (code >= 0xD800 && code <= 0xDFFF) {
            flawed(2, static_cast<char16_t>(code));
            code = 0xFFFD;
        } else if (code == 0) {
            flawed(1, 0);
        }
        text::AppendUtf8(out, code);
    }

    char32_t Hex4() {
        char32_t code = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            // A missing or non-hexadecimal digit fails, with i_ left at that character for the
            // offset.
            const int digit = i_ < text_.size() ? HexValue(text_[i_]) : -1;
            if (digit < 0) Fail("\\u needs four hexadecimal digits");
            code = code * 16 + static_cast<char32_t>(digit);
        }
        return code;
    }

    std::string_view text_;
    Tree& tree_;
    std::size_t i_ = 0;
    std::vector<Step> path_;
    std::string duplicate_;
};

Tree::Tree(std::string_view text) {
    nodes_.reserve(text.size() / 16);  // a value takes 20 bytes or more of text
    Parser(text, *this).Parse();
}

Kind Value::kind() const { return tree_->nodes_[at_].kind; }

double Value::Number() const { return tree_->nodes_[at_].number; }

std::string_view Value::Text() const {
    const auto& span = tree_->nodes_[at_].span;
    return std::string_view(tree_->texts_).substr(span.at, span.size);
}

std::optional<TextFlaw> Value::Flaw() const {
    const auto& node = tree_->nodes_[at_];
    if (!node.flaw) return std::nullopt;
    // flaw 1 is U+0000 (its unit stays 0); flaw 2 is a lone surrogate, given with its unit.
    return TextFlaw{node.flaw == 1, node.unit};
}

std::size_t Value::Size() const { return tree_->nodes_[at_].span.size; }

std::vector<Value> Value::Items() const {
    std::vector<Value> items;
    items.reserve(Size());
    // Direct children are reached by jumping from each child to its end, which skips its subtree;
    // for an array these are its items.
    for (std::uint32_t child = at_ + 1; child < tree_->nodes_[at_].end; child = tree_->nodes_[child].end)
        items.push_back({tree_, child});
    return items;
}

std::optional<Value> Value::Find(std::string_view key) const {
    for (std::uint32_t child = at_ + 1; child < tree_->nodes_[at_].end;) {
        // An object's children alternate key and value. A key is a one-node text, so its end is
        // its value's index, and the value's end is the next key's index.
        const std::uint32_t value = tree_->nodes_[child].end;
        if (Value(tree_, child).Text() == key) return Value(tree_, value);
        child = tree_->nodes_[value].end;
    }
    return std::nullopt;
}

}  // namespace hostmodel::json
