// Surveyors' lists of points (--xy): each style of list read, converted and
// written back as the same list, its X and Y the tool's ReprojectPoint with
// each value's own decimals; into a GeoPackage as points bit for bit; every
// refusal naming its line and leaving nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "convert/Convert.h"
#include "convert/CoordinateList.h"
#include "geodesy/Geodesy.h"
#include "gis/Gdal.h"
#include "testing/Bits.h"
#include "testing/GisFixture.h"
#include "text/NumberText.h"

namespace {

namespace fs = std::filesystem;
using gisfixture::FileText;
using testbits::SameBits;

// SK-42 6° zone 11: central meridian 63°, false easting 11,500,000 m.
constexpr char kZone11[] = "EPSG:28411";
constexpr double kFalseEasting = 11'500'000;
constexpr long double kMeridian = 63;

geodesy::PlanePoint Msk74Of(double northing, double easting) {
    return geodesy::ReprojectPoint(northing - 6'000'000, easting - kFalseEasting, kMeridian, "2");
}

// Turns a field into its number by replacing every decimal mark with '.' before strtod, so
// "6112000,125" with mark ',' gives 6112000.125.
double Parsed(std::string text, char mark) {
    std::replace(text.begin(), text.end(), mark, '.');
    return std::strtod(text.c_str(), nullptr);
}

// Counts the characters after the first decimal mark, so "11462000,12345" gives 5, "11462000.0"
// gives 1, and a field with no mark, such as "6112000", gives 0.
int Decimals(const std::string& text, char mark) {
    const std::size_t at = text.find(mark);
    return at == std::string::npos ? 0 : static_cast<int>(text.size() - at - 1);
}

std::vector<std::string> SplitAt(const std::string& line, char separator) {
    // Starts with one empty field, so an empty line yields {""} and "a;;b" yields {"a", "", "b"};
    // quotes get no special handling, so only lists without quoted fields can be worked out here.
    std::vector<std::string> fields(1);
    for (char c : line)
        if (c == separator)
            fields.emplace_back();
        else
            fields.back().push_back(c);
    return fields;
}

// The list written back as it should be, worked out on its own: each data
// line's X and Y (columns x, y from 0) replaced by their conversion with as
// many decimals; every other byte, line endings included, as it was. The
// numbers parsed go to parsed (northing, easting), in order.
std::string ExpectedList(const std::string& in, char separator, char mark, int x, int y, bool header,
                         std::vector<std::pair<double, double>>* parsed = nullptr) {
    std::string out;
    bool first = true;
    // Walks the input line by line: from is a line's first byte, next the byte after its '\n' (or
    // the input's end), and end the content's end with a trailing '\r' dropped, so "1;2\r\n" gives
    // the line "1;2" and the ending "\r\n".
    for (std::size_t from = 0; from < in.size();) {
        const std::size_t newline = in.find('\n', from);
        const std::size_t next = newline == std::string::npos ? in.size() : newline + 1;
        std::size_t end = newline == std::string::npos ? in.size() : newline;
        if (end > from && in[end - 1] == '\r') --end;
        std::string line = in.substr(from, end - from);
        // A BOM is taken off before the blank and field checks and is put back in front of the
        // line on output.
        const bool bom = line.starts_with("\xEF\xBB\xBF");
        if (bom) line.erase(0, 3);
        // A line is data unless it is blank (only spaces and tabs) or is the first non-blank line
        // of a list with a header; blank lines before the header leave first set.
        if (line.find_first_not_of(" \t") != std::string::npos && !(header && first)) {
            auto fields = SplitAt(line, separator);
            // X gives the northing and Y the easting, in that order, as Msk74Of takes them and as
            // parsed records them.
            const double northing = Parsed(fields[x], mark), easting = Parsed(fields[y], mark);
            if (parsed) parsed->emplace_back(northing, easting);
            const auto moved = Msk74Of(northing, easting);
            const int xDecimals = Decimals(fields[x], mark), yDecimals = Decimals(fields[y], mark);
            // Each converted value keeps its own field's decimals, so "6112000,1" comes back with
            // one decimal and "11462000,12345" with five, both written with the list's own mark.
            fields[x] = text::FormatFixed(moved.x, xDecimals, static_cast<unsigned char>(mark));
            fields[y] = text::FormatFixed(moved.y, yDecimals, static_cast<unsigned char>(mark));
            line.clear();
            for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? std::string(1, separator) : "") + fields[i];
        }
        // first turns false at the first non-blank line, whether or not it was the header, so only
        // that line can be skipped as a header.
        if (line.find_first_not_of(" \t") != std::string::npos) first = false;
        // The line's own ending, "\r\n", "\n" or nothing for an unterminated last line, is copied
        // from the input, so endings survive byte for byte.
        out += (bom ? "\xEF\xBB\xBF" : "") + line + in.substr(end, next - end);
        from = next;
    }
    return out;
}

// Gives each test a fresh folder under the temporary directory, named by the process id and
// removed in TearDown; Write puts sources there, Options builds a run into it, and ExpectOnly
// checks what a run left there.
class CoordinateListTest : public ::testing::Test {
public:
    void SetUp() override {
        gis::UseGdal();
        // remove_all before creating clears a folder left under the same name, so a test never
        // sees files it did not write.
        dir = fs::temp_directory_path() / ("msk74-xy-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& text) const {
        // Binary mode keeps "\r\n" and BOM bytes as given; the temporary stream is closed, and so
        // flushed, before the path is returned.
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }

    // Every run converts from the source CRS kZone11 into zone "2", the same zone Msk74Of passes
    // to ReprojectPoint, with the --xy text parsed the way the program parses it.
    convert::Options Options(const std::string& source, const std::string& output, const std::string& xy) const {
        convert::Options o;
        o.zone = "2";
        o.sourceCrs = kZone11;
        o.xy = convert::ParseXyColumns(xy);
        o.sources = {source};
        o.output = (dir / output).string();
        return o;
    }

    // Nothing but the sources: no output, no work folder.
    void ExpectOnly(const std::vector<std::string>& names) const {
        // The listing is sorted before the comparison, so names must be passed in sorted order.
        std::vector<std::string> there;
        for (const auto& entry : fs::directory_iterator(dir)) there.push_back(entry.path().filename().string());
        std::sort(there.begin(), there.end());
        EXPECT_EQ(there, names);
    }

    fs::path dir;
};

// One style of list together with what the expectations need: separator and decimal mark for
// ExpectedList, the 0-based X and Y columns, whether the first non-blank line is a header, and the
// text Kind() should report after "list of points: ".
struct Style {
    const char* why;
    std::string text;
    const char* xy;
    char separator, mark;
    int x, y;  // from 0
    bool header;
    const char* kind;
};

// The x and y here count from 0 while xy counts from 1 or names header columns: "2,3,4" gives x 1,
// y 2 with H in column 4, and the BOM style names Y before X, so x 2, y 1.
const Style kStyles[] = {
    {"semicolons, decimal comma, heights, CRLF, no header",
     "1;6112000,125;11462000,50;215,3\r\n2;6112500,75;11463000,25;216,0\r\n", "2,3,4", ';', ',', 1, 2, false,
     "separator ';', decimal comma, no header line"},
    {"commas, decimal point, a header named by --xy",
     "N,X,Y,H\n1,6112000.125,11462000.5,215.3\n2,6112500.75,11463000.25,216\n", "X,Y,H", ',', '.', 1, 2, true,
     "separator ',', decimal point, a header line"},
    {"tabs, decimal comma, a header found though columns are numbered; blank lines, no last newline",
     "Пункт\tX\tY\n\nГР-1\t6112000,1\t11462000,12345\n  \nГР-2\t6112500,0\t11463000", "2,3", '\t', ',', 1, 2, true,
     "separator tab, decimal comma, a header line"},
    {"semicolons, decimal point, no heights; integers and each row its own decimals",
     "1;6112000;11462000\n2;6112500.5;11463000.125\n3;6110000.1234567;11470000.0\n", "2,3", ';', '.', 1, 2, false,
     "separator ';', decimal point, no header line"},
    {"a BOM before a Cyrillic header, Y before X, CRLF, a text column after",
     "\xEF\xBB\xBFномер;У;Х;описание\r\n7;11462000,50;6112000,125;угол забора\r\n", "Х,У", ';', ',', 2, 1, true,
     "separator ';', decimal comma, a header line"},
    {"commas with integers only: the decimal mark is the point", "10,6112000,11462000,0\n11,6112500,11463000,1\n",
     "2,3", ',', '.', 1, 2, false, "separator ',', decimal point, no header line"},
};

// Each style read as it is, written back as the same list with X and Y
// converted: the text as worked out independently, byte for byte; into a
// GeoPackage each point the tool's ReprojectPoint of the numbers bit for bit.
TEST_F(CoordinateListTest, EachStyleWrittenBackAsTheSameList) {
    // For each style the list is converted into a text list, a CSV file and a GeoPackage, and all
    // three are checked against expectations worked out apart from the converter.
    for (const auto& c : kStyles) {
        SCOPED_TRACE(c.why);
        const std::string in = Write("in.txt", c.text);
        const auto list = convert::ReadCoordinateList(in, "in.txt", convert::ParseXyColumns(c.xy));
        EXPECT_EQ(list.Kind(), std::string("list of points: ") + c.kind);
        for (const auto& out : {"out.txt", "out.csv"}) {
            convert::Convert(Options(in, out, c.xy));
            EXPECT_EQ(FileText(dir / out), ExpectedList(c.text, c.separator, c.mark, c.x, c.y, c.header));
        }
        std::vector<std::pair<double, double>> parsed;
        // ExpectedList is called again only to collect the parsed numbers; its text is discarded.
        ExpectedList(c.text, c.separator, c.mark, c.x, c.y, c.header, &parsed);
        convert::Convert(Options(in, "out.gpkg", c.xy));
        GDALDatasetUniquePtr gpkg(GDALDataset::Open((dir / "out.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        ASSERT_TRUE(gpkg);
        std::size_t i = 0;
        for (auto& f : *gpkg->GetLayer(0)) {
            // Guards parsed[i], so a GeoPackage holding more points than the list fails here
            // rather than reading past the vector.
            ASSERT_LT(i, parsed.size());
            const OGRPoint& p = *f->GetGeometryRef()->toPoint();
            const auto moved = Msk74Of(parsed[i].first, parsed[i].second);
            // In the GeoPackage, X is the easting (moved.y) and Y the northing (moved.x), compared
            // bit for bit rather than within a tolerance.
            EXPECT_TRUE(SameBits(p.getX(), moved.y) && SameBits(p.getY(), moved.x)) << "point " << i;
            ++i;
        }
        EXPECT_EQ(i, parsed.size());
        // The folder is emptied so the next style starts with none of this style's outputs or
        // input.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

// What the list holds for the GIS: every row a point of the parsed numbers,
// numbered by its line, every column a text as it stands.
TEST_F(CoordinateListTest, RowsParsedAsTheyStand) {
    const std::string in =
        Write("in.txt", "N;X;Y;H\n\n\"пункт; 1\";6112000,125;11462000,5;-0,5\n2;+6112500;11463000,25;1\n");
    const auto list = convert::ReadCoordinateList(in, "in.txt", convert::ParseXyColumns("X,Y,H"));
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.rows[0].line, 3u);
    EXPECT_TRUE(SameBits(list.rows[0].x, 6112000.125) && SameBits(list.rows[0].y, 11462000.5));
    EXPECT_TRUE(SameBits(list.rows[0].h, -0.5));
    EXPECT_EQ(list.rows[0].xDecimals, 3);
    // "+6112500" carries no decimal mark, so 0 decimals; "11463000,25" gives 2.
    EXPECT_EQ(list.rows[1].xDecimals, 0);
    EXPECT_EQ(list.rows[1].yDecimals, 2);
    EXPECT_EQ(list.names, (std::vector<std::string>{"N", "X", "Y", "H"}));
    // The quoted first field holds the separator, yet it comes back as one field with its quotes
    // gone.
    EXPECT_EQ(list.Fields(list.rows[0].begin, list.rows[0].end, 3).front().value, "пункт; 1");
}

// A quoted number is replaced inside its quotes, the spaces around it kept.
TEST_F(CoordinateListTest, QuotedNumbersStayQuoted) {
    // Columns "2,3" pick the quoted fields; X has one decimal, and Y two, with a space on each
    // side inside its quotes.
    const std::string in = Write("in.txt", "a;\"6112000,5\";\" 11462000,25 \";x\n");
    convert::Convert(Options(in, "out.txt", "2,3"));
    const auto moved = Msk74Of(6112000.5, 11462000.25);
    EXPECT_EQ(FileText(dir / "out.txt"),
              "a;\"" + text::FormatFixed(moved.x, 1, ',') + "\";\" " + text::FormatFixed(moved.y, 2, ',') + " \";x\n");
}

// Into a GeoPackage: a Point Z layer named after the list, each point the
// tool's ReprojectPoint bit for bit, the FID its line, the columns as text.
TEST_F(CoordinateListTest, IntoAGeoPackage) {
    const std::string in =
        Write("points.txt", "N;X;Y;H\n1;6112000,125;11462000,50;215,3\n\n2;6112500,75;11463000,25;216\n");
    convert::Convert(Options(in, "out.gpkg", "X,Y,H"));
    GDALDatasetUniquePtr out(GDALDataset::Open((dir / "out.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(out);
    OGRLayer* layer = out->GetLayerByName("points");
    ASSERT_TRUE(layer);
    // An H column makes 2.5D points; the flat case below, without H, gives plain points.
    EXPECT_EQ(layer->GetGeomType(), wkbPoint25D);
    const struct {
        GIntBig fid;
        double x, y, h;
        const char* n;
        const char* xText;
    } expected[] = {{2, 6112000.125, 11462000.5, 215.3, "1", "6112000,125"},
                    {4, 6112500.75, 11463000.25, 216, "2", "6112500,75"}};
    layer->ResetReading();
    for (const auto& e : expected) {
        OGRFeatureUniquePtr f(layer->GetNextFeature());
        ASSERT_TRUE(f && f->GetGeometryRef());
        EXPECT_EQ(f->GetFID(), e.fid);
        EXPECT_STREQ(f->GetFieldAsString("N"), e.n);
        // Columns keep their text as written, decimal comma included, not the converted number.
        EXPECT_STREQ(f->GetFieldAsString("X"), e.xText);
        const OGRPoint& p = *f->GetGeometryRef()->toPoint();
        const auto moved = Msk74Of(e.x, e.y);
        EXPECT_TRUE(SameBits(p.getX(), moved.y) && SameBits(p.getY(), moved.x) && SameBits(p.getZ(), e.h))
            << "line " << e.fid;
    }
    // Exactly two features: the header and the blank line made none.
    EXPECT_FALSE(OGRFeatureUniquePtr(layer->GetNextFeature()));
    // Without a height: plain points.
    const std::string flat = Write("flat.txt", "1;6112000;11462000\n");
    convert::Convert(Options(flat, "flat.gpkg", "2,3"));
    GDALDatasetUniquePtr two(GDALDataset::Open((dir / "flat.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->GetLayer(0)->GetGeomType(), wkbPoint);
}

// Several lists into a folder: a list each, named after its source; and
// -where and -spat choose a list's points as any layer's.
TEST_F(CoordinateListTest, SeveralListsAndFilters) {
    const std::string semicolons = "1;6112000,125;11462000,50\r\n2;6112500,75;11463000,25\r\n";
    const std::string commas = "N,X,Y\n7,6110000.5,11470000.25\n";
    convert::Options o = Options(Write("a.txt", semicolons), "msk", "2,3");
    o.sources.push_back(Write("b.txt", commas));
    // One entry per source, left empty.
    o.sourceLayers.resize(2);
    o.format = "CSV";
    convert::Convert(o);
    EXPECT_EQ(FileText(dir / "msk" / "a.csv"), ExpectedList(semicolons, ';', ',', 1, 2, false));
    EXPECT_EQ(FileText(dir / "msk" / "b.csv"), ExpectedList(commas, ',', '.', 1, 2, true));

    const struct {
        const char* why;
        const char* where;
        std::optional<std::array<double, 4>> box;
        std::vector<GIntBig> fids;
    } filters[] = {
        {"an attribute filter on a column named as a list without a header names it", "col1 = '2'", std::nullopt, {2}},
        {"a box in the list's own CRS", "", std::array<double, 4>{11462500, 6112200, 11463500, 6112800}, {2}},
        {"both, meeting nothing", "col1 = '1'", std::array<double, 4>{11462500, 6112200, 11463500, 6112800}, {}},
    };
    for (const auto& f : filters) {
        convert::Options one = Options((dir / "a.txt").string(), "chosen.gpkg", "2,3");
        one.where = f.where;
        one.spatialFilter = f.box;
        // The same chosen.gpkg is written on every pass, so each run after the first replaces it.
        one.overwrite = true;
        convert::Convert(one);
        GDALDatasetUniquePtr out(GDALDataset::Open((dir / "chosen.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
        ASSERT_TRUE(out);
        std::vector<GIntBig> fids;
        for (auto& feature : *out->GetLayer(0)) fids.push_back(feature->GetFID());
        EXPECT_EQ(fids, f.fids) << f.why;
    }
}

// One refused input: every string in said must appear in the error message, and meridian, when
// set, is passed as --meridian.
struct Refusal {
    const char* why;
    std::string text;
    const char* xy;
    std::vector<std::string> said;  // each in the message
    const char* meridian = nullptr;
};

const Refusal kRefusals[] = {
    {"X not a number, after a blank line",
     "1;6112000;11462000\n\n3;61120x0;11462000\n",
     "2,3",
     {"in.txt: line 3: X '61120x0' is not a number"}},
    {"H empty", "N;X;Y;H\n1;6112000;11462000;\n", "X,Y,H", {"line 2: H '' is not a number"}},
    {"an exponent is no surveyor's number", "1;6.112e6;11462000\n2;6112000;11462000\n", "2,3", {"line 1: X '6.112e6'"}},
    {"a decimal mark with no digits after it", "1;6112000;11462000,\n", "2,3", {"line 1: Y '11462000,'"}},
    {"decimal marks mixed",
     "1;6112000,5;11462000\n2;6112000.5;11462000\n",
     "2,3",
     {"line 2: X '6112000.5' has a decimal point, line 1 '6112000,5' a decimal comma"}},
    {"a row without its Y", "1;6112000;11462000\n2;6112000\n", "2,3", {"line 2: has no Y column"}},
    {"a row longer than its header",
     "N;X;Y\n1;6112000;11462000\n2;6112000;11462000;5\n",
     "X,Y",
     {"line 3: has 4 fields, the header 3"}},
    {"a quote not closed", "1;6112000;11462000\n\"2;6112000;11462000\n", "2,3", {"line 2: a quote is not closed"}},
    {"bytes not UTF-8 (CP1251)",
     "1;6112000;11462000\n\xcf\xf3\xed\xea\xf2;6112000;11462000\n",
     "2,3",
     {"line 2 holds bytes that are not UTF-8"}},
    {"a name the header lacks", "N;X;Y\n1;6112000;11462000\n", "X,Y,H", {"names no column 'H'"}},
    {"a name the header lacks, separated by commas", "N,X,Y\n1,6112000,11462000\n", "X,Y,H", {"names no column 'H'"}},
    {"a header naming a column twice", "N;X;Y;x\n1;6112000;11462000;1\n", "2,3", {"the header names two columns 'x'"}},
    {"two separators read alike",
     "6112000,5;a,11462000,5;11462000,5\n",
     "1,3",
     {"cannot tell its separator: ';' and ','"}},
    {"nothing but blank lines", "\n  \r\n", "2,3", {"holds no points"}},
    {"an H column no line has",
     "1;6112000;11462000\n",
     "2,3,4",
     {"not a list of points", "X (column 2), Y (column 3) and H (column 4)"}},
    {"a point the series cannot convert: named by its line",
     "1;6112000;11462000\n2;6112000;11000000\n",
     "2,3",
     {"in.txt: layer 'in': feature 2: vertex 0 at easting 11000000, northing 6112000"}},
    {"a meridian that is not the CRS's", "1;6112000;11462000\n", "2,3", {"axial meridian 63, not --meridian 60"}, "60"},
};

// Refused naming the line and what it holds, and nothing written, into a
// list and into a GeoPackage alike.
TEST_F(CoordinateListTest, RefusalsNameTheLineAndWriteNothing) {
    // Every refusal is tried into both a text list and a GeoPackage with in.txt rewritten each
    // time; the folder is not cleared between cases, so ExpectOnly also proves no case left output
    // behind for the next.
    for (const auto& c : kRefusals)
        for (const auto& out : {"out.txt", "out.gpkg"}) {
            SCOPED_TRACE(std::string(c.why) + " into " + out);
            const std::string in = Write("in.txt", c.text);
            convert::Options o = Options(in, out, c.xy);
            if (c.meridian) o.meridian = c.meridian;
            try {
                convert::Convert(o);
                ADD_FAILURE() << "not refused";
            } catch (const gis::GisError& e) {
                for (const auto& said : c.said)
                    EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
            }
            ExpectOnly({"in.txt"});
        }
}

// --xy needs the list's CRS, takes its columns plainly, and a list written
// back keeps every row and column: what would choose them is refused.
TEST_F(CoordinateListTest, UsageErrors) {
    const std::string in = Write("in.txt", "1;6112000;11462000\n");
    const struct {
        const char* why;
        void (*change)(convert::Options&);
    } cases[] = {
        {"no --source-crs", [](convert::Options& o) { o.sourceCrs.clear(); }},
        {"an open option", [](convert::Options& o) { o.openOptions = {"HEADERS=YES"}; }},
        {"-where into a list", [](convert::Options& o) { o.where = "N = '1'"; }},
        {"-select into a list", [](convert::Options& o) { o.select = std::vector<std::string>{"N"}; }},
        {"-lco into a list", [](convert::Options& o) { o.layerCreationOptions = {"SEPARATOR=TAB"}; }},
    };
    for (const auto& c : cases) {
        convert::Options o = Options(in, "out.txt", "2,3");
        c.change(o);
        EXPECT_THROW(convert::Convert(o), convert::UsageError) << c.why;
        EXPECT_THROW(convert::List(o), convert::UsageError) << c.why;
    }
    ExpectOnly({"in.txt"});
    const struct {
        const char* text;
        const char* why;
    } columns[] = {{"X", "one column"},
                   {"1,2,3,4", "four columns"},
                   {"0,1", "columns count from 1"},
                   {"2,2", "one column twice"},
                   {"X,,H", "an empty name"}};
    for (const auto& c : columns) EXPECT_THROW(convert::ParseXyColumns(c.text), convert::UsageError) << c.why;
    // A name and a number of one column.
    const std::string named = Write("named.txt", "N;X;Y\n1;6112000;11462000\n");
    // The list has a header, yet mixing a name and a column number is still a usage error.
    EXPECT_THROW(convert::Convert(Options(named, "out.txt", "X,2")), convert::UsageError);
    // The program says so with its usage's exit code.
    const std::string run = std::string(MSK74_CONVERT) + " --zone 2 --xy 2,3 " + in + " --output " +
                            (dir / "out.txt").string() + " 2>/dev/null";
    const int status = std::system(run.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

// --list on lists: how each was read, and its points.
TEST_F(CoordinateListTest, ListSaysHowTheListWasRead) {
    const std::string in = Write("in.txt", "1;6112000,125;11462000,50\n2;6112500,75;11463000,25\n");
    convert::Options o = Options(in, "out.txt", "2,3");
    const std::string text = convert::List(o);
    EXPECT_NE(text.find("in.txt (list of points: separator ';', decimal comma, no header line)"), std::string::npos)
        << text;
    // List reports the layer's CRS, meridian and feature and vertex counts without writing any
    // file.
    EXPECT_NE(text.find("layer 'in': 'Pulkovo 1942 / Gauss-Kruger zone 11', meridian 63, 2 features, 2 vertices"),
              std::string::npos)
        << text;
    ExpectOnly({"in.txt"});
}

}  // namespace

// A list written back that meets the file size limit part way: the run
// fails, and neither a cut list nor the work folder is left.
TEST_F(CoordinateListTest, AWriteThatFailsLeavesNoCutList) {
    std::string text;
    // 40000 rows of about 36 bytes, each with its own northing: row 1 is
    // "1;6110001,125;11462000,50;215,3".
    for (int i = 1; i <= 40000; ++i)
        text += std::to_string(i) + ";61" + std::to_string(10000 + i % 5000) + ",125;11462000,50;215,3\n";
    const std::string in = Write("big.txt", text);  // 1.3 MB, over the limit below
    const std::string out = (dir / "big-msk.txt").string(), log = (dir / "said").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The limit is 1 MiB (1,048,576 bytes), both soft and hard, and is set only in the child,
        // after the input was already written by the parent.
        const rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int said = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(said, 2);
        ::execl(MSK74_CONVERT, MSK74_CONVERT, "--zone", "2", "--source-crs", kZone11, "--xy", "2,3,4", in.c_str(),
                "--output", out.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ; the run passes only if the program ends by exit
    // rather than by that signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // Exit code 1 for a failed run, unlike the 2 that usage errors give.
    EXPECT_EQ(WEXITSTATUS(status), 1) << FileText(log);
    EXPECT_NE(FileText(log).find("big-msk.txt cannot be written"), std::string::npos) << FileText(log);
    // Only the input and the log remain: no partial big-msk.txt and no work folder.
    ExpectOnly({"big.txt", "said"});
}
