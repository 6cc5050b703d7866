/*
 * Reads a delimited text list of points (X northing, Y easting, maybe H) into memory, shows it to
 * GDAL as a one-layer dataset, and can write it back with only its coordinate numbers replaced.
 * ReadCoordinateList loads the text and checks it is UTF-8, Decide picks the separator and columns
 * from up to 200 non-blank lines, and ParseRows parses each row's numbers, keeping the row's byte
 * span and decimals. OpenList wraps the list in a ListDataset whose ListLayer makes one point
 * feature per row on demand, with the row's line number as FID. Converted features land in
 * ConvertedPoints under that FID, and WriteCoordinateList rewrites each row of the original text
 * from them.
 */
#include "convert/CoordinateList.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

#include "convert/Convert.h"
#include "gis/Crs.h"
#include "gis/Formats.h"
#include "gis/Gdal.h"
#include "text/NumberText.h"
#include "text/Unicode.h"

namespace convert {
namespace {

namespace fs = std::filesystem;
using gis::GisError;
using gis::Quoted;

// Each separator is tried in turn; a tie at the best score is refused in Decide, so this order
// never picks a winner.
constexpr char kSeparators[] = {';', '\t', ','};
// Lines looked at to tell the separator and the header: enough to see
// past a stray row, few enough to cost nothing on a long list.
constexpr std::size_t kSampleLines = 200;
// FormatFixed's limit, far past any survey's millimetres.
constexpr int kMaxDecimals = 17;

std::string SeparatorName(char separator) { return separator == '\t' ? "tab" : Quoted(std::string(1, separator)); }

// Strips spaces and tabs only, at both ends; an all-blank text gives an empty view, e.g. "
// 12.5\t" gives "12.5".
std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsBlank(std::string_view line) { return Trimmed(line).empty(); }

// ASCII letters without case, as a header's names are matched.
bool SameName(std::string_view a, std::string_view b) {
    // Only A–Z are folded, so letters outside ASCII must match exactly; the lengths must match
    // first.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char p, char q) { return lower(p) == lower(q); });
}

// A line's fields split at separator, quotes honoured ("a;b" one field,
// "" a quote in it); nullopt when a quote is not closed or text follows it.
std::optional<std::vector<ListField>> Split(std::string_view line, char separator) {
    // Each field keeps raw (its bytes as they stand, quotes included) and value (the unquoted
    // text); with ';' a quoted a;b then ;c gives raw with quotes and value a;b, then raw and value
    // c.
    std::vector<ListField> fields;
    fields.reserve(8);
    std::size_t at = 0;
    for (;;) {
        // A quote opens a quoted field only as the field's first byte; a quote met later is plain
        // text of an unquoted field.
        if (at < line.size() && line[at] == '"') {
            std::string value;
            std::size_t i = at + 1;
            for (;; ++i) {
                if (i >= line.size()) return std::nullopt;
                if (line[i] != '"') {
                    value += line[i];
                } else if (i + 1 < line.size() && line[i + 1] == '"') {
                    value += '"';
                    ++i;
                } else {
                    break;
                }
            }
            ++i;  // past the closing quote
            // After the closing quote only the separator or the line's end may follow, so a quoted
            // a followed by b is refused.
            if (i < line.size() && line[i] != separator) return std::nullopt;
            fields.push_back({line.substr(at, i - at), std::move(value)});
            if (i >= line.size()) return fields;
            at = i + 1;
            continue;
        }
        // An unquoted field runs to the next separator or the end; a trailing separator gives a
        // last empty field, and an empty line one empty field.
        const std::size_t end = std::min(line.find(separator, at), line.size());
        fields.push_back({line.substr(at, end - at), std::string(line.substr(at, end - at))});
        if (end >= line.size()) return fields;
        at = end + 1;
    }
}

// The text of a field's number: inside its quotes, without spaces.
std::string_view NumberText(const ListField& field) {
    std::string_view raw = field.raw;
    // Split keeps a quoted field only when it ends at its closing quote, so dropping the first and
    // last byte leaves what was between the quotes.
    if (raw.size() >= 2 && raw.front() == '"') raw = raw.substr(1, raw.size() - 2);
    return Trimmed(raw);
}

struct Number {
    double value = 0;
    int decimals = 0;
};

// A number as lists write them: [sign]digits[mark digits], no exponent, no
// grouping, no mark without digits after it; the nearest double.
std::optional<Number> ParseNumber(std::string_view text, char mark) {
    std::string plain;
    std::size_t i = 0;
    // A leading '+' is dropped and '-' kept, so "+5" parses as 5.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) plain += text[i++] == '-' ? "-" : "";
    bool digits = false, fraction = false;
    int decimals = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            plain += c;
            digits = true;
            // Only digits after the mark count as decimals: with mark ',', "-12,50" becomes
            // "-12.50" with 2 decimals.
            decimals += fraction;
        } else if (c == mark && !fraction) {
            plain += '.';
            fraction = true;
        } else {
            // A second mark, the other mark, an exponent, grouping or an inner space makes the
            // text no number.
            return std::nullopt;
        }
    }
    // "12," and "," are refused: a mark needs digits after it, and some digit must be present.
    if (!digits || (fraction && decimals == 0)) return std::nullopt;
    Number n;
    n.decimals = decimals;
    // from_chars reads only '.' as the mark, which is why plain holds '.'; out-of-range or
    // infinite results are refused.
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), n.value);
    if (error != std::errc() || end != plain.data() + plain.size() || !std::isfinite(n.value)) return std::nullopt;
    return n;
}

bool IsNumber(std::string_view text, char separator) {
    // A comma counts as a decimal mark only when it is not the separator; with ',' separating,
    // "12,5" is two fields, never one number.
    return ParseNumber(text, '.') || (separator != ',' && ParseNumber(text, ','));
}

std::string ReadAll(const std::string& path, const std::string& shown) {
    std::error_code error;
    // A folder gets its own message before any attempt to open it.
    if (fs::is_directory(path, error)) throw GisError(shown + ": a folder, not a list of points");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw GisError(shown + ": cannot be read: " + std::strerror(errno));
    std::string text;
    char buffer[1 << 16];
    // Reads in 64 KiB blocks until fread returns 0; ferror then tells a read error from the file's
    // end.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) throw GisError(shown + ": cannot be read: " + std::strerror(errno));
    return text;
}

std::size_t LineAt(const std::string& text, std::size_t at) {
    // One plus the newlines before byte at, so lines count from 1; a byte in the third line has
    // two newlines before it.
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// A line's text, without its ending ("\n" or "\r\n"), and where the next begins.
struct Line {
    // begin and end bound the text without its ending; next is where the following line starts:
    // end + 1, end + 2 after "\r\n", or the text's size on a last line with no newline.
    std::size_t begin = 0, end = 0, next = 0;
};

// The lines, each without its ending ("\n" or "\r\n", kept by the writer).
std::vector<Line> LinesOf(const std::string& text, std::size_t from) {
    std::vector<Line> lines;
    while (from < text.size()) {
        const std::size_t newline = text.find('\n', from);
        const std::size_t next = newline == std::string::npos ? text.size() : newline + 1;
        std::size_t end = newline == std::string::npos ? text.size() : newline;
        // Only a '\r' just before the '\n' or the text's end is dropped, so "\r\n" and "\n" lists
        // read alike.
        if (end > from && text[end - 1] == '\r') --end;
        lines.push_back({from, end, next});
        from = next;
    }
    return lines;
}

// What one separator makes of the first lines: where X, Y and H are,
// whether the first is a header, and the share of numbers among the X and
// Y of the rest.
struct Reading {
    char separator = 0;
    bool header = false;
    // Column indexes from 0; -1 when not found, and h stays -1 when no H was asked for.
    int x = -1, y = -1, h = -1;
    // The share, from 0 to 1, of X and Y values in the sampled rows after any header that parse as
    // numbers; the highest reading wins.
    double score = 0;
    std::string missing;  // a name the header does not hold
    int found = 0;        // names the header holds
};

int ColumnOf(const XyColumns::Column& column, const std::vector<ListField>& first, std::string& missing) {
    // A column given by number is taken as is, even past the first line's fields; Read checks that
    // range afterwards.
    if (column.number) return column.number - 1;
    int found = -1;
    for (std::size_t i = 0; i < first.size(); ++i)
        if (SameName(Trimmed(first[i].value), column.name)) {
            // A name the header holds twice (ASCII case ignored) cannot tell the column, so it is
            // reported as missing with "(named twice)".
            if (found >= 0) {
                missing = column.name + " (named twice)";
                return -1;
            }
            found = static_cast<int>(i);
        }
    // Only the first missing name is kept, so X's is reported before Y's and Y's before H's.
    if (found < 0 && missing.empty()) missing = column.name;
    return found;
}

Reading Read(const std::vector<std::string_view>& sample, char separator, const XyColumns& columns) {
    Reading r;
    r.separator = separator;
    const auto first = Split(sample.front(), separator);
    // A first line whose quotes do not close under this separator leaves the score at 0.
    if (!first) return r;
    r.x = ColumnOf(columns.x, *first, r.missing);
    r.y = ColumnOf(columns.y, *first, r.missing);
    r.h = columns.h ? ColumnOf(*columns.h, *first, r.missing) : -1;
    r.found = (r.x >= 0) + (r.y >= 0) + (r.h >= 0);
    // A column not found leaves the score at 0.
    if (r.x < 0 || r.y < 0 || (columns.h && r.h < 0)) return r;
    // A first line without the columns is neither a header nor a row of this reading.
    if (static_cast<std::size_t>(std::max({r.x, r.y, r.h})) >= first->size()) return r;
    const auto numberAt = [&](const std::vector<ListField>& fields, int column) {
        return static_cast<std::size_t>(column) < fields.size() &&
               IsNumber(NumberText(fields[static_cast<std::size_t>(column)]), separator);
    };
    // Any column given by name makes the first line a header; by number, it is one only when
    // neither its X nor its Y is a number, e.g. "Name;X;Y" with --xy 2,3.
    const bool byName = !columns.x.name.empty() || !columns.y.name.empty() || (columns.h && !columns.h->name.empty());
    r.header = byName || (!numberAt(*first, r.x) && !numberAt(*first, r.y));
    // Each X and Y that is a number counts, so that a bad row still tells
    // the separator and is refused by its line.
    std::size_t values = 0, numbers = 0;
    // Each row counts two values; a row that does not split adds values but no numbers, lowering
    // the score.
    for (std::size_t i = r.header ? 1 : 0; i < sample.size(); ++i) {
        values += 2;
        if (const auto fields = Split(sample[i], separator)) numbers += numberAt(*fields, r.x) + numberAt(*fields, r.y);
    }
    // A header alone reads as a list, though below any reading of rows.
    constexpr double kHeaderAlone = 1e-3;
    // A header and 199 rows with every X and Y a number gives 398/398 = 1; a header alone gives
    // 0.001, below the least rows can give, 1/400.
    r.score = values ? static_cast<double>(numbers) / static_cast<double>(values) : r.header ? kHeaderAlone : 0;
    return r;
}

// "X (column 2), Y (column 3) and H (column 4)", as --xy named them.
std::string Described(const XyColumns& columns) {
    const auto one = [](const char* what, const XyColumns::Column& c) {
        return std::string(what) + " (" + (c.number ? "column " + std::to_string(c.number) : Quoted(c.name)) + ")";
    };
    return one("X", columns.x) + (columns.h ? ", " : " and ") + one("Y", columns.y) +
           (columns.h ? " and " + one("H", *columns.h) : "");
}

std::string Shown(std::string_view line) {
    constexpr std::size_t kLonger = 60;
    // Lines longer than 60 bytes are cut to 60 and end in an ellipsis in messages.
    return Quoted(line.size() > kLonger ? std::string(line.substr(0, kLonger)) + "…" : std::string(line));
}

// The separator, and where the columns are, from the first lines; a list
// two separators read alike is refused.
Reading Decide(const CoordinateList& list, const std::vector<Line>& lines, const std::string& shown,
               const XyColumns& columns) {
    // Blank lines are skipped and not counted toward the 200; firstLine is the file's line number
    // of the first non-blank one, for messages.
    std::vector<std::string_view> sample;
    std::size_t firstLine = 0;
    for (const auto& line : lines) {
        const std::string_view body(list.text.data() + line.begin, line.end - line.begin);
        if (IsBlank(body)) continue;
        if (sample.empty()) firstLine = LineAt(list.text, line.begin);
        sample.push_back(body);
        if (sample.size() == kSampleLines) break;
    }
    if (sample.empty()) throw GisError(shown + ": holds no points (nothing written)");
    std::vector<Reading> readings;
    // With --xy 2,3 and the line "P1;6100000,25;4400000,10": ';' gives three fields with X and Y
    // numbers in decimal comma, score 1; ',' gives "P1;6100000", "25;4400000", "10", only Y a
    // number, score 0.5; tab gives one field, short of column 3, score 0; so ';' wins.
    for (char separator : kSeparators) readings.push_back(Read(sample, separator, columns));
    const double best = std::max_element(readings.begin(), readings.end(), [](const Reading& a, const Reading& b) {
                            return a.score < b.score;
                        })->score;
    std::vector<const Reading*> top;
    for (const auto& r : readings)
        if (r.score == best && best > 0) top.push_back(&r);
    const std::string at = "line " + std::to_string(firstLine) + ": " + Shown(sample.front());
    if (top.empty()) {
        // The reading that finds the most names tells best which one is missing.
        const Reading& closest = *std::max_element(
            readings.begin(), readings.end(), [](const Reading& a, const Reading& b) { return a.found < b.found; });
        // When every separator lacks a named column, the header is at fault; else the columns
        // exist but hold no numbers.
        if (std::all_of(readings.begin(), readings.end(), [](const Reading& r) { return !r.missing.empty(); }))
            throw GisError(shown + ": its first line names no column " + Quoted(closest.missing) + " (" + at +
                           "); give the header's names or the columns by number, e.g. --xy 2,3 (nothing written)");
        throw GisError(shown + ": not a list of points: with no separator (';', tab or ',') are there numbers in " +
                       Described(columns) + " (" + at + ") (nothing written)");
    }
    if (top.size() > 1)
        throw GisError(shown + ": cannot tell its separator: " + SeparatorName(top[0]->separator) + " and " +
                       SeparatorName(top[1]->separator) + " both give numbers in the columns of X and Y (" + at +
                       "); write it with one separator only (nothing written)");
    return *top.front();
}

// The first decimal mark met, with its line and value, so a later row using the other mark can
// name both.
struct MarkSeen {
    char mark = 0;
    std::size_t line = 0;
    std::string value;
};

// A row's X, Y or H: a number with the list's decimal mark, the first
// mark met deciding it.
Number Parse(const ListField* field, const char* name, const CoordinateList& list, MarkSeen& seen, std::size_t line,
             const std::string& shown) {
    const auto where = [&] { return shown + ": line " + std::to_string(line); };
    if (!field) throw GisError(where() + ": has no " + name + " column (nothing written)");
    const std::string_view text = NumberText(*field);
    // A ',' is a decimal comma only when the separator is not ','; a number with neither mark sets
    // none and conflicts with nothing, e.g. "612" beside a later "6,5".
    const bool comma = list.separator != ',' && text.find(',') != std::string_view::npos;
    const bool point = text.find('.') != std::string_view::npos;
    const char mark = comma ? ',' : point ? '.' : 0;
    std::optional<Number> n = ParseNumber(text, mark ? mark : '.');
    if (!n)
        throw GisError(where() + ": " + name + " " + Quoted(std::string(field->raw)) +
                       " is not a number (digits, a decimal " + (list.separator == ',' ? "point" : "comma or point") +
                       ", digits) (nothing written)");
    // Each row is written back with its own count of decimals, which FormatFixed bounds at 17, so
    // more is refused here.
    if (n->decimals > kMaxDecimals)
        throw GisError(where() + ": " + name + " " + Quoted(std::string(text)) + " has more than " +
                       std::to_string(kMaxDecimals) + " decimals (nothing written)");
    // The first marked number fixes the list's mark; each later marked X, Y or H must use the
    // same.
    if (mark && !seen.mark) seen = {mark, line, std::string(text)};
    if (mark && mark != seen.mark)
        throw GisError(where() + ": " + name + " " + Quoted(std::string(text)) + " has a decimal " +
                       (mark == ',' ? "comma" : "point") + ", line " + std::to_string(seen.line) + " " +
                       Quoted(seen.value) + " a decimal " + (seen.mark == ',' ? "comma" : "point") +
                       "; write the list with one decimal mark (nothing written)");
    return *n;
}

// Every pair is compared, ASCII case ignored; the error names the first clash in 1-based columns,
// e.g. "x;Y;X" gives columns 1 and 3.
void CheckNames(const std::vector<std::string>& names, const std::string& where) {
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (SameName(names[i], names[j]))
                throw GisError(where + ": the header names two columns " + Quoted(names[i]) + " (columns " +
                               std::to_string(j + 1) + " and " + std::to_string(i + 1) + ") (nothing written)");
}

void ParseRows(CoordinateList& list, const std::vector<Line>& lines, const std::string& shown) {
    MarkSeen seen;
    list.rows.reserve(lines.size());
    // headerPassed starts false only when Decide saw a header, so the first non-blank line then
    // gives names instead of a row.
    bool headerPassed = !list.header;
    std::size_t widest = 0, number = 0;
    for (const auto& line : lines) {
        // number counts every line, blank ones too, so it matches the file's line numbers and
        // becomes the row's FID.
        ++number;
        const std::string_view body(list.text.data() + line.begin, line.end - line.begin);
        if (IsBlank(body)) continue;
        const auto where = [&] { return shown + ": line " + std::to_string(number); };
        const auto fields = list.Fields(line.begin, line.end, number);
        if (!headerPassed) {
            headerPassed = true;
            for (std::size_t i = 0; i < fields.size(); ++i)
                list.names.push_back(fields[i].value.empty() ? "col" + std::to_string(i + 1) : fields[i].value);
            CheckNames(list.names, where());
            continue;
        }
        // Rows may be shorter than the header but never wider; a short row lacking X or Y fails in
        // Parse.
        if (list.header && fields.size() > list.names.size())
            throw GisError(where() + ": has " + std::to_string(fields.size()) + " fields, the header " +
                           std::to_string(list.names.size()) + " (nothing written)");
        widest = std::max(widest, fields.size());
        const auto at = [&](int column) {
            return static_cast<std::size_t>(column) < fields.size() ? &fields[static_cast<std::size_t>(column)]
                                                                    : nullptr;
        };
        // The row keeps only the byte span of its text; ListLayer and WriteCoordinateList split it
        // again when they need its fields.
        CoordinateList::Row row{line.begin, line.end, number};
        const Number x = Parse(at(list.x), "X", list, seen, number, shown);
        const Number y = Parse(at(list.y), "Y", list, seen, number, shown);
        row.x = x.value, row.y = y.value;
        row.xDecimals = x.decimals, row.yDecimals = y.decimals;
        // H's decimals are not kept, since only X and Y are rewritten in a list written back.
        if (list.h >= 0) row.h = Parse(at(list.h), "H", list, seen, number, shown).value;
        list.rows.push_back(row);
    }
    if (list.rows.empty()) throw GisError(shown + ": holds no points (nothing written)");
    // A list with no marked number at all is taken as using a decimal point.
    list.decimalMark = seen.mark ? seen.mark : '.';
    // Without a header, names is empty here and gets col1…colN for the widest row; with one, no
    // row is wider, so nothing is added.
    for (std::size_t i = list.names.size(); i < widest; ++i) list.names.push_back("col" + std::to_string(i + 1));
}

std::string Lower(const std::string& text) { return gis::Lower(text); }

// Only the first three bytes, in lower case, tell a PG: connection string.
bool IsPg(const std::string& name) { return Lower(name.substr(0, 3)) == "pg:"; }

// The list's rows as features, each made when read: a list of millions of
// points costs its text and rows, not a feature each.
class ListLayer : public OGRLayer {
public:
    // Every column becomes a string field named from the header or colN; the geometry type is 2.5D
    // only when H was found.
    ListLayer(std::unique_ptr<CoordinateList> list, const std::string& name, bool values)
        : list_(std::move(list)), defn_(new OGRFeatureDefn(name.c_str())), values_(values) {
        // The definition is reference-counted; this reference is released in the destructor.
        defn_->Reference();
        defn_->SetGeomType(list_->h >= 0 ? wkbPoint25D : wkbPoint);
        for (const auto& column : list_->names) {
            OGRFieldDefn field(column.c_str(), OFTString);
            defn_->AddFieldDefn(&field);
        }
        SetDescription(name.c_str());
    }
    ~ListLayer() override { defn_->Release(); }
    ListLayer(const ListLayer&) = delete;
    ListLayer& operator=(const ListLayer&) = delete;

    const CoordinateList& List() const { return *list_; }
    OGRFeatureDefn* GetLayerDefn() override { return defn_; }
    void ResetReading() override { next_ = 0; }
    OGRFeature* GetNextFeature() override {
        // Features are made one row at a time and dropped here when the layer's spatial or
        // attribute filter rejects them.
        while (next_ < list_->rows.size()) {
            std::unique_ptr<OGRFeature> f(Make(list_->rows[next_++]));
            if ((!m_poFilterGeom || FilterGeometry(f->GetGeometryRef())) &&
                (!m_poAttrQuery || m_poAttrQuery->Evaluate(f.get())))
                return f.release();
        }
        return nullptr;
    }
    GIntBig GetFeatureCount(int force) override {
        // With a filter set, the base class counts by reading through; without one the count is
        // the row count.
        return Filtered() ? OGRLayer::GetFeatureCount(force) : static_cast<GIntBig>(list_->rows.size());
    }
    int TestCapability(const char* capability) override {
        // Only an unfiltered count is reported as fast.
        return EQUAL(capability, OLCFastFeatureCount) && !Filtered();
    }

private:
    bool Filtered() const { return m_poFilterGeom || m_poAttrQuery; }

    OGRFeature* Make(const CoordinateList::Row& row) {
        auto* f = new OGRFeature(defn_);
        if (values_) {
            // The row's text is split again for its values; with values_ false (a list written
            // back) features carry only their point.
            const auto fields = list_->Fields(row.begin, row.end, row.line);
            for (std::size_t i = 0; i < fields.size() && i < list_->names.size(); ++i)
                f->SetField(static_cast<int>(i), fields[i].value.c_str());
        }
        // The point's x is the easting (the list's Y) and its y the northing (X).
        if (list_->h >= 0)
            f->SetGeometryDirectly(new OGRPoint(row.y, row.x, row.h));
        else
            f->SetGeometryDirectly(new OGRPoint(row.y, row.x));
        // The FID is the row's 1-based line number, by which ConvertedPoints and
        // WriteCoordinateList find the row again.
        f->SetFID(static_cast<GIntBig>(row.line));
        return f;
    }

    std::unique_ptr<CoordinateList> list_;
    OGRFeatureDefn* defn_;
    bool values_;  // the fields' values set; else only the points
    std::size_t next_ = 0;
};

// One list's layer. Its driver is Memory's, so that what asks a source's
// driver (its open options, its name) has an answer.
class ListDataset : public GDALDataset {
public:
    // The layer is a member, so the dataset owns it and, through it, the list.
    ListDataset(std::unique_ptr<CoordinateList> list, const std::string& name, bool values)
        : layer_(std::move(list), name, values) {
        // Newer GDALs name it MEM.
        poDriver = GetGDALDriverManager()->GetDriverByName("Memory");
        if (!poDriver) poDriver = GetGDALDriverManager()->GetDriverByName("MEM");
        if (!poDriver) throw GisError("GDAL has no Memory driver, which lists of points are read as");
    }
    int GetLayerCount() override { return 1; }
    OGRLayer* GetLayer(int i) override { return i == 0 ? &layer_ : nullptr; }

private:
    ListLayer layer_;
};

}  // namespace

// Splits at commas and trims each item, e.g. "2,3" or "X, Y, H"; an all-digit item is a 1-based
// column number, any other a header name.
XyColumns ParseXyColumns(const std::string& text) {
    std::vector<std::string> items;
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        items.emplace_back(Trimmed(std::string_view(text).substr(from, comma - from)));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    const std::string usage = "--xy " + text + ": give the columns of X (northing), Y (easting) and maybe H, " +
                              "by header name or number from 1, e.g. --xy X,Y,H or --xy 2,3";
    if (items.size() < 2 || items.size() > 3) throw UsageError(usage);
    std::vector<XyColumns::Column> parsed;
    for (const auto& item : items) {
        if (item.empty()) throw UsageError(usage);
        XyColumns::Column column;
        if (item.find_first_not_of("0123456789") == std::string::npos) {
            // More than six digits is taken as 0 and refused, so stoul never sees a number too
            // large.
            const unsigned long n = item.size() > 6 ? 0 : std::stoul(item);
            if (n < 1) throw UsageError("--xy " + text + ": columns are numbered from 1");
            column.number = static_cast<int>(n);
        } else {
            column.name = item;
        }
        // An item equal to an earlier one, by number or by name without ASCII case, is refused,
        // e.g. "2,2" or "x,X".
        for (const auto& other : parsed)
            if (other.number == column.number && SameName(other.name, column.name))
                throw UsageError("--xy " + text + ": names one column twice");
        parsed.push_back(column);
    }
    XyColumns columns;
    columns.x = parsed[0], columns.y = parsed[1];
    if (parsed.size() == 3) columns.h = parsed[2];
    return columns;
}

std::string CoordinateList::Kind() const {
    return "list of points: separator " + SeparatorName(separator) + ", decimal " +
           (decimalMark == ',' ? "comma" : "point") + (header ? ", a header line" : ", no header line");
}

std::vector<ListField> CoordinateList::Fields(std::size_t begin, std::size_t end, std::size_t line) const {
    // The span is the line without its ending; line only labels the error, which starts with "line
    // " so ReadCoordinateList can prefix the list's name.
    auto fields = Split(std::string_view(text).substr(begin, end - begin), separator);
    if (!fields)
        throw GisError("line " + std::to_string(line) +
                       ": a quote is not closed, or text follows a closing quote (nothing written)");
    return std::move(*fields);
}

CoordinateList ReadCoordinateList(const std::string& path, const std::string& shown, const XyColumns& columns) {
    CoordinateList list;
    list.text = ReadAll(path, shown);
    // A UTF-8 byte order mark is skipped for checking and splitting but stays in text, so
    // WriteCoordinateList copies it back.
    const std::size_t start = list.text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (std::size_t at = 0; !text::IsUtf8(std::string_view(list.text).substr(start), &at))
        throw GisError(shown + ": line " + std::to_string(LineAt(list.text, start + at)) +
                       " holds bytes that are not UTF-8; save the list as UTF-8 (nothing written)");
    const std::vector<Line> lines = LinesOf(list.text, start);
    const Reading reading = Decide(list, lines, shown, columns);
    list.separator = reading.separator;
    list.header = reading.header;
    list.x = reading.x, list.y = reading.y, list.h = reading.h;
    // Columns found separately can still coincide, e.g. --xy 2,X when the header's X is column 2.
    if (list.x == list.y || (list.h >= 0 && (list.h == list.x || list.h == list.y)))
        throw UsageError("--xy: " + shown + ": the columns of X, Y and H given are not three (two name one column)");
    try {
        ParseRows(list, lines, shown);
    } catch (const GisError& e) {
        const std::string why = e.what();
        throw GisError(why.starts_with("line ") ? shown + ": " + why : why);
    }
    return list;
}

// Room for each line number up to the last row's, all NaN until a converted point arrives; lines
// that hold no row stay NaN.
ConvertedPoints::ConvertedPoints(const CoordinateList& list) : defn_(new OGRFeatureDefn("converted")) {
    defn_->Reference();
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    points_.assign(list.rows.empty() ? 0 : list.rows.back().line + 1, {none, none});
}

ConvertedPoints::~ConvertedPoints() { defn_->Release(); }

OGRErr ConvertedPoints::ICreateFeature(OGRFeature* feature) {
    const GIntBig fid = feature->GetFID();
    const OGRGeometry* g = feature->GetGeometryRef();
    // Only a point geometry with a non-negative FID is taken.
    if (fid < 0 || !g || wkbFlatten(g->getGeometryType()) != wkbPoint) return OGRERR_FAILURE;
    const auto at = static_cast<std::size_t>(fid);
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    // An FID past the end grows the table to at least double its size, so large FIDs out of order
    // cost few reallocations.
    if (at >= points_.size()) points_.resize(std::max(at + 1, points_.size() * 2), {none, none});
    points_[at] = {g->toPoint()->getX(), g->toPoint()->getY()};
    return OGRERR_NONE;
}

const std::pair<double, double>* ConvertedPoints::Find(GIntBig fid) const {
    if (fid < 0 || static_cast<std::size_t>(fid) >= points_.size()) return nullptr;
    const auto& point = points_[static_cast<std::size_t>(fid)];
    // A NaN first coordinate marks a line never converted.
    return std::isnan(point.first) ? nullptr : &point;
}

// Rewrites the list's text row by row from the converted points, keeping every other byte.
void WriteCoordinateList(const CoordinateList& list, const ConvertedPoints& points, const std::string& path,
                         const std::string& shown) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw GisError(shown + " cannot be made: " + std::strerror(errno) + " (nothing written)");
    std::string out;
    bool failed = false;
    const auto flush = [&](bool always) {
        // Output is buffered and written once past 1 MiB, or at the end; a short write is
        // remembered and reported after fclose.
        if ((always || out.size() > (1u << 20)) && !out.empty()) {
            failed = failed || std::fwrite(out.data(), 1, out.size(), file) != out.size();
            out.clear();
        }
    };
    try {
        // Between rows (a BOM, the header, blank lines, line endings) the bytes as they are.
        std::size_t copied = 0;
        for (const auto& row : list.rows) {
            // Bytes from the last row's end to this row's start (a BOM, the header, blank lines,
            // line endings) are copied unchanged.
            out.append(list.text, copied, row.begin - copied);
            const auto* point = points.Find(static_cast<GIntBig>(row.line));
            if (!point || !std::isfinite(point->first) || !std::isfinite(point->second))
                throw GisError(shown + ": line " + std::to_string(row.line) + " was not converted (nothing written)");
            const auto fields = list.Fields(row.begin, row.end, row.line);
            // X and Y in the order they stand, each number replaced inside its field.
            std::pair<std::string_view, std::string> changes[] = {
                {NumberText(fields[static_cast<std::size_t>(list.x)]),
                 text::FormatFixed(point->second, row.xDecimals, static_cast<unsigned char>(list.decimalMark))},
                {NumberText(fields[static_cast<std::size_t>(list.y)]),
                 text::FormatFixed(point->first, row.yDecimals, static_cast<unsigned char>(list.decimalMark))}};
            // Replacements are applied in text order, as Y may stand before X in the row.
            if (changes[0].first.data() > changes[1].first.data()) std::swap(changes[0], changes[1]);
            const char* at = list.text.data() + row.begin;
            for (const auto& [number, written] : changes) {
                // Only the number's text is replaced, so quotes and spaces around it in the field
                // stay as they were.
                out.append(at, number.data());
                out += written;
                at = number.data() + number.size();
            }
            out.append(at, list.text.data() + row.end);
            copied = row.end;
            flush(false);
        }
        // The tail after the last row is copied too.
        out.append(list.text, copied);
        flush(true);
    } catch (...) {
        // On any error the file is closed before the error goes on.
        std::fclose(file);
        throw;
    }
    const int closed = std::fclose(file);
    if (failed || closed != 0)
        throw GisError(shown + " cannot be written: " + std::strerror(errno) + " (nothing written)");
}

bool WritesList(const Options& options) {
    // A list is written back as a list only under --xy, to a non-PG output whose format is CSV or,
    // with none given, whose extension is .csv or .txt in any case.
    if (!options.xy || IsPg(options.output)) return false;
    if (!options.format.empty()) return Lower(options.format) == "csv";
    const std::string extension = Lower(fs::path(options.output).extension().string());
    return extension == ".csv" || extension == ".txt";
}

GDALDriver& TargetDriver(const Options& options) {
    if (!WritesList(options)) return gis::DriverFor(options.output, options.format);
    GDALDriver* csv = GetGDALDriverManager()->GetDriverByName("CSV");
    if (!csv) throw GisError("GDAL has no CSV driver");
    return *csv;
}

void CheckListOptions(const Options& options) {
    if (!options.xy) return;
    // A list states no CRS, so --source-crs is required with --xy.
    if (options.sourceCrs.empty())
        throw UsageError(
            "--xy: a list of points states no CRS; give its SK-42 system with --source-crs "
            "(e.g. EPSG:28411 for 6° zone 11)");
    if (!options.openOptions.empty())
        throw UsageError(
            "-oo: a list of points (--xy) is read by the converter, not by GDAL; it takes no open options");
    // The refusals below hold only for a list written back as a list, which copies rows and
    // columns as they are.
    if (!WritesList(options)) return;
    const auto refuse = [](const std::string& flag) {
        throw UsageError(flag +
                         ": a list written back as a list keeps every row and column as it was; "
                         "convert into another format (a .gpkg, say) to choose or shape them");
    };
    if (!options.layerCreationOptions.empty()) refuse("-lco");
    if (!options.datasetCreationOptions.empty()) refuse("-dsco");
    if (options.select) refuse("-select");
    if (!options.where.empty()) refuse("-where");
    if (options.spatialFilter) refuse("-spat");
}

GDALDatasetUniquePtr OpenList(const std::string& source, const std::string& shown, const Options& options) {
    // The layer is named after the file's stem, e.g. "points" for points.csv.
    auto list = std::make_unique<CoordinateList>(ReadCoordinateList(source, shown, *options.xy));
    // A list written back takes only the points; its fields are its text.
    return GDALDatasetUniquePtr(
        new ListDataset(std::move(list), fs::path(source).stem().string(), !WritesList(options)));
}

const CoordinateList& ListOf(const OGRLayer& layer) {
    // A layer not made by OpenList is a logic_error.
    const auto* list = dynamic_cast<const ListLayer*>(&layer);
    if (!list) throw std::logic_error("a layer read from no list");
    return list->List();
}

}  // namespace convert
