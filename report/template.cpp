/*
 * Reads a report template file into pages, bands and objects, and writes edits back into the
 * parsed document attribute by attribute. load checks the path and size, reads the bytes and hands
 * them to fromBytes, which parses them and then calls build. build walks the printable pages,
 * their bands and objects, and fills geometry, fonts, colours and pictures with defaults and
 * clamps where a value is missing or damaged. Features this code does not print, such as scripts,
 * bracketed formulas, unknown object or band types and data-bound pictures, become warnings rather
 * than errors. The edit methods change a ReportObject and its element together, and they reset an
 * attribute when the new value equals what the file originally held.
 */
#include "report/template.h"

#include "common/format.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace report {

namespace {

// Templates are a few hundred kilobytes at most, pictures included.
constexpr std::uintmax_t kMaxTemplateBytes = 64u * 1024u * 1024u;

// Positions and sizes beyond a few metres are damage, not layout.
constexpr double kMaxPx = 100000;

// Non-finite values become 0 and the rest are limited to ±kMaxPx: 250000 gives 100000, and NaN
// gives 0.
double clampPx(double v)
{
    return std::isfinite(v) ? std::clamp(v, -kMaxPx, kMaxPx) : 0.0;
}

// Missing or non-finite numbers give dflt. Others are clamped to [lo, hi] and then truncated
// toward zero, so 3.9 gives 3, and -2.5 with lo 0 gives 0.
int toInt(std::optional<double> v, int dflt, int lo, int hi)
{
    if (!v || !std::isfinite(*v))
        return dflt;
    return static_cast<int>(std::clamp(*v, static_cast<double>(lo), static_cast<double>(hi)));
}

// A present attribute counts as true only when it reads "True" in any letter case. "1", "Yes" or
// any other text is false, and a missing attribute gives dflt.
bool isTrue(const std::optional<std::string> &v, bool dflt)
{
    if (!v)
        return dflt;
    return common::equalsIgnoreCase(*v, "True");
}

// Searches the list of class names in order. Unlisted names, including the generic band classes
// that isBandType accepts, give BandKind::Other.
BandKind bandKindOf(std::string_view type)
{
    static const std::pair<std::string_view, BandKind> kinds[] = {
        {"TfrxReportTitle", BandKind::ReportTitle},     {"TfrxPageHeader", BandKind::PageHeader},
        {"TfrxColumnHeader", BandKind::ColumnHeader},   {"TfrxHeader", BandKind::Header},
        {"TfrxGroupHeader", BandKind::GroupHeader},     {"TfrxMasterData", BandKind::MasterData},
        {"TfrxDetailData", BandKind::DetailData},       {"TfrxSubdetailData", BandKind::SubdetailData},
        {"TfrxGroupFooter", BandKind::GroupFooter},     {"TfrxFooter", BandKind::Footer},
        {"TfrxReportSummary", BandKind::ReportSummary}, {"TfrxColumnFooter", BandKind::ColumnFooter},
        {"TfrxPageFooter", BandKind::PageFooter},       {"TfrxChild", BandKind::Child},
        {"TfrxOverlay", BandKind::Overlay},
    };
    for (const auto &[name, kind] : kinds)
        if (type == name)
            return kind;
    return BandKind::Other;
}

// Also accepts band classes for which bandKindOf gives Other. build still makes them bands, and it
// warns that they are not printed.
bool isBandType(std::string_view type)
{
    return bandKindOf(type) != BandKind::Other || type == "TfrxBand" || type == "TfrxNullBand" ||
           type == "TfrxDataBand" || type == "TfrxDataBand1" || type == "TfrxDataBand2";
}

// Decodes pairs of hex digits, so "4142" gives "AB". A trailing odd digit is ignored ("414" gives
// "A"), and any invalid digit empties the whole result.
std::string hexToBytes(std::string_view hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = common::hexDigitValue(hex[i]), lo = common::hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// The image file inside a picture's property stream: a property "Data" of
// binary type whose payload is the graphic class name (a short string)
// followed by the file. Falls back to finding a known file signature.
std::string imageFromPropData(std::string_view hex)
{
    // Each record is a one-byte name length, the name, a one-byte type and, for the one handled
    // type, a four-byte length and that many payload bytes. A truncated record or any other type
    // ends the walk and falls through to the signature search.
    std::string bin = hexToBytes(hex);
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bin[i]); };
    std::size_t p = 0;
    while (p < bin.size()) {
        std::size_t nameLen = u8(p);
        if (p + 1 + nameLen + 1 > bin.size())
            break;
        std::string name = bin.substr(p + 1, nameLen);
        p += 1 + nameLen;
        unsigned char type = u8(p++);
        if (type == 0x0A) {
            if (p + 4 > bin.size())
                break;
            // The length is little-endian: bytes 10 00 00 00 give 16.
            std::size_t len = u8(p) | (u8(p + 1) << 8) | (u8(p + 2) << 16) | (static_cast<std::size_t>(u8(p + 3)) << 24);
            p += 4;
            if (p + len > bin.size())
                break;
            if (name == "Data" && len > 0) {
                std::size_t classLen = u8(p);
                // The payload starts with a class name whose first byte is its length, and
                // everything after that name is returned as the image file. A class length that
                // overruns the payload skips the record.
                if (1 + classLen <= len)
                    return bin.substr(p + 1 + classLen, len - 1 - classLen);
            }
            p += len;
        } else {
            break; // other property types do not occur in picture data
        }
    }
    // Used when no Data record gave an image. The signatures are tried in this order over the
    // whole data, so a PNG signature anywhere wins over an earlier JPEG or BMP one. The result
    // runs from the match to the end of the data.
    for (std::string_view sig : {std::string_view("\x89PNG", 4), std::string_view("\xFF\xD8\xFF", 3), std::string_view("BM", 2)}) {
        if (auto at = bin.find(sig); at != std::string::npos)
            return bin.substr(at);
    }
    return {};
}

// A missing or unknown shape name gives a rectangle.
ShapeKind shapeOf(const std::optional<std::string> &v)
{
    if (!v)
        return ShapeKind::Rectangle;
    if (*v == "skRoundRectangle") return ShapeKind::RoundRectangle;
    if (*v == "skEllipse") return ShapeKind::Ellipse;
    if (*v == "skTriangle") return ShapeKind::Triangle;
    if (*v == "skDiamond") return ShapeKind::Diamond;
    if (*v == "skDiagonal1") return ShapeKind::Diagonal1;
    if (*v == "skDiagonal2") return ShapeKind::Diagonal2;
    return ShapeKind::Rectangle;
}

// Maps the frame style name to 0–5, and a missing or unknown name gives 0.
int frameStyleOf(const std::optional<std::string> &v)
{
    if (!v) return 0;
    if (*v == "fsDash") return 1;
    if (*v == "fsDot") return 2;
    if (*v == "fsDashDot") return 3;
    if (*v == "fsDashDotDot") return 4;
    if (*v == "fsDouble") return 5;
    return 0;
}

} // namespace

std::optional<Rgb> parseColor(std::string_view text)
{
    auto n = common::parseNumber(text);
    // Text that is not a whole number within ±4294967295 gives black rather than no colour. Only
    // the clNone value below gives nullopt.
    if (!n || !std::isfinite(*n) || *n != std::floor(*n) || std::fabs(*n) > 4294967295.0)
        return Rgb{0};
    long long v = static_cast<long long>(*n);
    if (v == 536870911) // clNone
        return std::nullopt;
    // Negative values are system colours. Only their low byte picks one of the fixed colours
    // below, and unlisted indexes give black.
    if (v < 0) {
        // System colours: 0xFF000000 + index.
        switch (v & 0xFF) {
        case 5: return Rgb{0xFFFFFF};  // window
        case 15: return Rgb{0xF0F0F0}; // button face
        case 16: return Rgb{0xA0A0A0}; // button shadow
        case 17: return Rgb{0x6D6D6D}; // grey text
        case 13: return Rgb{0x0078D7}; // highlight
        case 14: return Rgb{0xFFFFFF}; // highlight text
        default: return Rgb{0};        // window text, button text, ...
        }
    }
    // Drops the top byte and swaps red and blue: 0x0000FF, red in TColor order, becomes 0xFF0000.
    unsigned u = static_cast<unsigned>(v & 0xFFFFFF);
    // TColor is 0x00BBGGRR.
    return Rgb{((u & 0xFF) << 16) | (u & 0xFF00) | ((u >> 16) & 0xFF)};
}

// Every comma becomes a point before parsing, so "12,5" gives 12.5. Infinities and NaN give
// nullopt.
std::optional<double> Template::parseNumber(std::string_view text)
{
    std::string t(text);
    std::replace(t.begin(), t.end(), ',', '.');
    auto v = common::parseNumber(t);
    if (v && !std::isfinite(*v))
        return std::nullopt;
    return v;
}

// Writes five decimals, then trims trailing zeros and a bare point. 12.5 gives "12.50000" and then
// "12.5", and 3 gives "3". -0.000001 gives "-0.00000", which trims to "-0" and is then written as
// "0".
std::string Template::formatNumber(double value, char decimalSeparator)
{
    if (!std::isfinite(value))
        value = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.5f", value);
    std::string s(buf);
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    if (s == "-0" || s.empty())
        s = "0";
    if (decimalSeparator != '.')
        std::replace(s.begin(), s.end(), '.', decimalSeparator);
    return s;
}

Template Template::load(const std::string &path)
{
    namespace fs = std::filesystem;
    // Existence, folder and size are checked before opening, so each message can name the actual
    // problem. If file_size fails, that is not an error and the read goes ahead.
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        throw ReportError("找不到报表模板文件“" + path + "”。");
    if (fs::is_directory(st))
        throw ReportError("“" + path + "”是一个文件夹，不是报表模板文件。");
    auto size = fs::file_size(path, ec);
    if (!ec && size > kMaxTemplateBytes)
        throw ReportError("文件“" + path + "”太大（" + std::to_string(size / (1024 * 1024)) + " MB），不是报表模板。");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ReportError("报表模板文件“" + path + "”无法打开：" + std::strerror(errno) + "。");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        throw ReportError("报表模板文件“" + path + "”读取失败：" + std::strerror(errno) + "。");
    // The whole file is held in memory and moved into the parser.
    return fromBytes(std::move(ss).str(), path);
}

Template Template::fromBytes(std::string bytes, std::string fileName)
{
    Template t;
    t.fileName_ = std::move(fileName);
    t.doc_ = Fr3Document::parse(std::move(bytes), t.fileName_);
    t.build();
    return t;
}

// Adds a warning unless the same text is already listed, keeping first-seen order.
void Template::addWarning(std::string w)
{
    if (std::find(warnings_.begin(), warnings_.end(), w) == warnings_.end())
        warnings_.push_back(std::move(w));
}

FontStyle Template::readFont(int el, const FontStyle &inherited) const
{
    // The element's own font when it has one, else the inherited one.
    const auto &d = doc_;
    // Any one of the four font attributes makes the element's font its own. Attributes it lacks
    // still come from the inherited font.
    FontStyle f = inherited;
    if (!d.value(el, "Font.Name") && !d.value(el, "Font.Height") && !d.value(el, "Font.Style") &&
        !d.value(el, "Font.Color"))
        return f;
    if (auto v = d.value(el, "Font.Name"))
        f.name = *v;
    // A height that will not parse gives the negated inherited height, so after fabs the inherited
    // height is kept. "-13" gives 13.
    if (auto v = d.value(el, "Font.Height"))
        f.heightPx = std::fabs(parseNumber(*v).value_or(-inherited.heightPx));
    if (auto v = d.value(el, "Font.Style"))
        f.style = toInt(parseNumber(*v), 0, 0, 15);
    if (auto v = d.value(el, "Font.Color"))
        f.color = parseColor(*v).value_or(0);
    // Heights outside 1–1000 fall back to 13, whether they were read or inherited.
    if (f.heightPx < 1 || f.heightPx > 1000)
        f.heightPx = 13;
    return f;
}

ReportObject Template::readObject(int el, const FontStyle &inherited)
{
    const auto &d = doc_;
    // A missing attribute gives dflt as it is. A present one is parsed, falls back to dflt when
    // unparsable, and is limited by clampPx.
    auto num = [&](std::string_view n, double dflt) {
        auto v = d.value(el, n);
        if (!v)
            return dflt;
        return clampPx(parseNumber(*v).value_or(dflt));
    };
    auto integer = [&](std::string_view n, int dflt) {
        auto v = d.value(el, n);
        return v ? toInt(parseNumber(*v), dflt, -1000000, 1000000) : dflt;
    };
    ReportObject o;
    o.element = el;
    o.type = d.element(el).name;
    o.name = d.value(el, "Name").value_or("");
    o.left = num("Left", 0);
    o.top = num("Top", 0);
    o.width = num("Width", 0);
    o.height = num("Height", 0);
    o.visible = isTrue(d.value(el, "Visible"), true);

    // Types not listed here keep the kind ReportObject starts with, and the warning further down
    // reports those whose kind is Other.
    if (o.type == "TfrxMemoView" || o.type == "TfrxSysMemoView" || o.type == "TfrxDMPMemoView")
        o.kind = ObjectKind::Memo;
    else if (o.type == "TfrxLineView")
        o.kind = ObjectKind::Line;
    else if (o.type == "TfrxShapeView")
        o.kind = ObjectKind::Shape;
    else if (o.type == "TfrxPictureView")
        o.kind = ObjectKind::Picture;

    o.font = readFont(el, inherited);
    // originalFont keeps the font as read, so editFont can tell when an edit returns to it.
    o.originalFont = o.font;

    o.text = d.value(el, "Text").value_or("");
    if (auto v = d.value(el, "HAlign")) {
        if (*v == "haCenter") o.hAlign = HAlign::Center;
        else if (*v == "haRight") o.hAlign = HAlign::Right;
        else if (*v == "haBlock") o.hAlign = HAlign::Block;
    }
    if (auto v = d.value(el, "VAlign")) {
        if (*v == "vaCenter") o.vAlign = VAlign::Center;
        else if (*v == "vaBottom") o.vAlign = VAlign::Bottom;
    }
    o.wordWrap = isTrue(d.value(el, "WordWrap"), true);
    o.gapX = std::clamp(num("GapX", 2), 0.0, 1000.0);
    o.gapY = std::clamp(num("GapY", 1), 0.0, 1000.0);
    // Only these two stretch modes turn stretching on, and any other present value turns it off.
    if (auto v = d.value(el, "StretchMode"))
        o.stretch = *v == "smActualHeight" || *v == "smMaxHeight";
    o.allowExpressions = isTrue(d.value(el, "AllowExpressions"), true);
    o.hideZeros = isTrue(d.value(el, "HideZeros"), false);
    o.dataSetName = d.value(el, "DataSetName").value_or("");
    o.dataField = d.value(el, "DataField").value_or("");
    o.displayKind = d.value(el, "DisplayFormat.Kind").value_or("");
    o.displayFormat = d.value(el, "DisplayFormat.FormatStr").value_or("");
    // Only the first character of the separator text is kept.
    if (auto v = d.value(el, "DisplayFormat.DecimalSeparator"); v && !v->empty())
        o.displayDecimalSeparator = (*v)[0];
    o.rotation = num("Rotation", 0);

    // Only the low four bits of Frame.Typ are kept, so 31 gives 15.
    o.frame.sides = integer("Frame.Typ", 0) & 15;
    o.frame.width = std::clamp(num("Frame.Width", 1), 0.0, 100.0);
    if (auto v = d.value(el, "Frame.Color"))
        o.frame.color = parseColor(*v).value_or(0);
    o.frame.style = frameStyleOf(d.value(el, "Frame.Style"));
    // Fill.BackColor wins. Color is a fill only for memos, and for lines it is read as the line
    // colour instead.
    if (auto v = d.value(el, "Fill.BackColor"))
        o.fill = parseColor(*v);
    else if (auto c = d.value(el, "Color"); c && o.kind == ObjectKind::Memo)
        o.fill = parseColor(*c);

    if (o.kind == ObjectKind::Line) {
        if (auto c = d.value(el, "Color"))
            o.lineColor = parseColor(*c);
    }
    if (o.kind == ObjectKind::Shape) {
        o.shape = shapeOf(d.value(el, "Shape"));
        // A shape without Frame.Typ gets all four sides.
        if (!d.value(el, "Frame.Typ"))
            o.frame.sides = 15;
    }
    if (o.kind == ObjectKind::Picture) {
        if (auto v = d.value(el, "Picture.PropData"))
            o.image = imageFromPropData(*v);
        o.keepAspectRatio = isTrue(d.value(el, "KeepAspectRatio"), true);
        o.stretched = isTrue(d.value(el, "Stretched"), true);
        o.center = isTrue(d.value(el, "Center"), false);
        // The warning covers a picture with no embedded image and a data field; the field itself
        // is not read here.
        if (o.image.empty() && !o.dataField.empty())
            addWarning("图片框 " + o.name + " 的图片来自数据字段，本程序不打印这类图片。");
    }
    if (o.kind == ObjectKind::Other)
        addWarning("模板中的 " + o.type + "（" + o.name + "）本程序不打印。");
    // At most one event warning per object: the first attribute starting with "On" and longer than
    // two characters ends the scan.
    for (const auto &a : d.element(el).attributes) {
        if (a.name.rfind("On", 0) == 0 && a.name.size() > 2) {
            addWarning("模板含有事件脚本（" + o.name + "." + a.name + "），本程序不运行脚本，打印结果可能与设计不同。");
            break;
        }
    }
    if (o.kind == ObjectKind::Memo && o.allowExpressions) {
        // Formulas and operators inside brackets are not evaluated.
        const std::string &t = o.text;
        // For each '[', a '(' or '<' before the next ']' counts as a formula, so "[Sum(x)]" warns
        // and "[Name]" does not. With no ']' after the bracket, any later '(' or '<' counts,
        // because find then returns npos.
        for (std::size_t b = t.find('['); b != std::string::npos; b = t.find('[', b + 1)) {
            if (t.find('(', b) < t.find(']', b) || t.find('<', b) < t.find(']', b)) {
                addWarning("文本框 " + o.name + " 含有本程序不计算的公式，打印时该处为空。");
                break;
            }
        }
    }
    return o;
}

void Template::build()
{
    const auto &d = doc_;
    const int root = d.root();
    if (isTrue(d.value(root, "DotMatrixReport"), false))
        addWarning("这是针式打印机格式的模板，本程序按普通页面打印。");
    if (auto script = d.value(root, "ScriptText.Text")) {
        // The script is lowercased and all whitespace is removed. An empty block such as "Begin
        // End." therefore becomes "beginend." and raises no warning.
        std::string s;
        for (char c : *script)
            if (!std::isspace(static_cast<unsigned char>(c)))
                s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!s.empty() && s != "beginend." && s != "begin\nend.")
            addWarning("模板含有脚本程序，本程序不运行脚本，打印结果可能与设计不同。");
    }

    // Collects, from every element in the document, the page names that subreports point at before
    // any page is built. build uses them to mark subreport target pages.
    std::vector<std::string> subreportPages;
    for (int i = 0; i < d.elementCount(); ++i)
        if (d.element(i).name == "TfrxSubreport")
            if (auto p = d.value(i, "Page"))
                subreportPages.push_back(*p);

    // Only direct children of the root that are report or DMP pages become pages, in file order.
    for (int pageEl : d.element(root).children) {
        const std::string &type = d.element(pageEl).name;
        if (type != "TfrxReportPage" && type != "TfrxDMPPage")
            continue; // data page, dialog pages: kept in the file, not printed
        ReportPage page;
        page.element = pageEl;
        page.name = d.value(pageEl, "Name").value_or("");
        auto num = [&](std::string_view n, double dflt) {
            auto v = d.value(pageEl, n);
            if (!v)
                return dflt;
            auto x = parseNumber(*v);
            // Only parsed, non-negative page values are used, and anything else takes dflt.
            return x && *x >= 0 ? *x : dflt;
        };
        page.landscape = d.value(pageEl, "Orientation").value_or("") == "poLandscape";
        // Default paper sizes swap with orientation. Sizes outside 10–5000 fall back to 210 or 297
        // even on a landscape page.
        page.paperWidth = num("PaperWidth", page.landscape ? 297 : 210);
        page.paperHeight = num("PaperHeight", page.landscape ? 210 : 297);
        if (page.paperWidth < 10 || page.paperWidth > 5000)
            page.paperWidth = 210;
        if (page.paperHeight < 10 || page.paperHeight > 5000)
            page.paperHeight = 297;
        page.leftMargin = num("LeftMargin", 10);
        page.rightMargin = num("RightMargin", 10);
        page.topMargin = num("TopMargin", 10);
        page.bottomMargin = num("BottomMargin", 10);
        // Margins that leave no printable area are ignored.
        if (page.leftMargin + page.rightMargin >= page.paperWidth)
            page.leftMargin = page.rightMargin = 0;
        // Each pair is checked on its own: margins of 150 and 150 on a height of 297 clear only
        // the top and bottom ones.
        if (page.topMargin + page.bottomMargin >= page.paperHeight)
            page.topMargin = page.bottomMargin = 0;
        page.endlessHeight = isTrue(d.value(pageEl, "EndlessHeight"), false);
        page.subreportTarget = std::find(subreportPages.begin(), subreportPages.end(), page.name) != subreportPages.end();

        // Fonts pass from page to band to object, and the page itself starts from a default
        // FontStyle.
        const FontStyle pageFont = readFont(pageEl, FontStyle{});
        for (int childEl : d.element(pageEl).children) {
            const std::string &ctype = d.element(childEl).name;
            // Children that are not bands are objects placed directly on the page.
            if (isBandType(ctype)) {
                Band band;
                band.element = childEl;
                band.type = ctype;
                band.kind = bandKindOf(ctype);
                band.name = d.value(childEl, "Name").value_or("");
                auto bnum = [&](std::string_view n, double dflt) {
                    auto v = d.value(childEl, n);
                    return v ? clampPx(parseNumber(*v).value_or(dflt)) : dflt;
                };
                band.top = bnum("Top", 0);
                band.height = std::max(0.0, bnum("Height", 0));
                band.width = bnum("Width", 0);
                band.dataSetName = d.value(childEl, "DataSetName").value_or("");
                // RowCount goes through clampPx and then toInt, so it ends as a whole number from
                // 0 to 100000.
                band.rowCount = toInt(bnum("RowCount", 0), 0, 0, 100000);
                band.stretched = isTrue(d.value(childEl, "Stretched"), false);
                band.startNewPage = isTrue(d.value(childEl, "StartNewPage"), false);
                band.printOnFirstPage = isTrue(d.value(childEl, "PrintOnFirstPage"), true);
                band.childName = d.value(childEl, "Child").value_or("");
                const FontStyle bandFont = readFont(childEl, pageFont);
                for (int objEl : d.element(childEl).children)
                    band.objects.push_back(readObject(objEl, bandFont));
                if (band.kind == BandKind::Other || band.kind == BandKind::Overlay)
                    addWarning("模板中的 " + ctype + "（" + band.name + "）本程序不打印。");
                page.bands.push_back(std::move(band));
            } else {
                page.objects.push_back(readObject(childEl, pageFont));
            }
        }
        pages_.push_back(std::move(page));
    }
    // A file with no printable page fails the load instead of giving an empty template.
    if (pages_.empty())
        throw ReportError("报表模板文件“" + fileName_ + "”中没有报表页面，无法打印。");
}

ReportObject *Template::find(std::string_view name)
{
    // Reuses the const search. The cast removes const from a pointer into this template, which is
    // itself non-const.
    return const_cast<ReportObject *>(static_cast<const Template *>(this)->find(name));
}

const ReportObject *Template::find(std::string_view name) const
{
    // An empty name never matches. Otherwise each page is searched in order, its own objects
    // before its band objects, ignoring letter case. The first match wins, so a duplicate name
    // reaches only the first box.
    if (name.empty())
        return nullptr;
    for (const auto &page : pages_) {
        for (const auto &o : page.objects)
            if (common::equalsIgnoreCase(o.name, name))
                return &o;
        for (const auto &band : page.bands)
            for (const auto &o : band.objects)
                if (common::equalsIgnoreCase(o.name, name))
                    return &o;
    }
    return nullptr;
}

bool Template::setText(std::string_view name, std::string text)
{
    // Changes only the in-memory object, not the document attribute, unlike editText.
    ReportObject *o = find(name);
    if (!o)
        return false;
    o->text = std::move(text);
    return true;
}

void Template::setGeometry(ReportObject &o, double left, double top, double width, double height)
{
    const char sep = doc_.decimalSeparator();
    // An unchanged field writes nothing. A changed value equal to the file's original attribute
    // resets that attribute instead of writing a reformatted number. An original "12,5" equals
    // 12.5 through parseNumber's comma handling, so moving back to 12.5 resets it.
    auto put = [&](std::string_view attr, double &field, double v) {
        if (field == v)
            return;
        field = v;
        if (auto original = doc_.originalValue(o.element, attr); original && parseNumber(*original) == v)
            doc_.resetValue(o.element, attr);
        else
            doc_.setValue(o.element, attr, formatNumber(v, sep));
    };
    put("Left", o.left, left);
    put("Top", o.top, top);
    put("Width", o.width, width);
    put("Height", o.height, height);
}

void Template::editText(ReportObject &o, const std::string &text)
{
    // Returns without touching the document when the text is the same.
    if (o.text == text)
        return;
    o.text = text;
    if (text.empty() && !doc_.originalValue(o.element, "Text"))
        doc_.resetValue(o.element, "Text"); // no text is what a file without the attribute means
    else
        doc_.setValue(o.element, "Text", text);
}

void Template::editFont(ReportObject &o, const FontStyle &f)
{
    static const char *const attrs[] = {"Font.Name", "Font.Height", "Font.Style", "ParentFont", "Font.Color", "Font.Charset"};
    // Matching the font as read resets all six font attributes. Differing from the current font
    // writes a full font. Otherwise nothing is written. Only name, height and style are compared
    // and copied, and the colour is left alone.
    if (f.name == o.originalFont.name && f.heightPx == o.originalFont.heightPx && f.style == o.originalFont.style) {
        // Back to the font the file gives: the file's own bytes again.
        for (const char *a : attrs)
            doc_.resetValue(o.element, a);
    } else if (f.name != o.font.name || f.heightPx != o.font.heightPx || f.style != o.font.style) {
        // The box gets a font of its own, written whole, as designers do.
        const char sep = doc_.decimalSeparator();
        doc_.setValue(o.element, "Font.Name", f.name);
        // The height is written negative, the form readFont takes the absolute value of: 13
        // becomes "-13".
        doc_.setValue(o.element, "Font.Height", formatNumber(-f.heightPx, sep));
        doc_.setValue(o.element, "Font.Style", std::to_string(f.style));
        // ParentFont is written as "False" when it is absent or holds anything else.
        if (doc_.value(o.element, "ParentFont").value_or("True") != "False")
            doc_.setValue(o.element, "ParentFont", "False");
        if (!doc_.value(o.element, "Font.Color"))
            doc_.setValue(o.element, "Font.Color", "0");
        if (!doc_.value(o.element, "Font.Charset"))
            doc_.setValue(o.element, "Font.Charset", "134");
    }
    o.font.name = f.name;
    o.font.heightPx = f.heightPx;
    o.font.style = f.style;
}

void Template::editHAlign(ReportObject &o, HAlign a)
{
    if (o.hAlign == a)
        return;
    o.hAlign = a;
    static const char *names[] = {"haLeft", "haCenter", "haRight", "haBlock"};
    // Indexes names by the HAlign value.
    if (a == HAlign::Left && !doc_.originalValue(o.element, "HAlign"))
        doc_.resetValue(o.element, "HAlign"); // left is what a file without the attribute means
    else
        doc_.setValue(o.element, "HAlign", names[static_cast<int>(a)]);
}

void Template::saveAs(const std::string &path) const
{
    namespace fs = std::filesystem;
    // Serialises first, writes path plus ".saving" in the target's folder, and then renames it
    // over the target. A failed write or rename removes the temporary file and leaves any existing
    // target as it was.
    const std::string bytes = serialize();
    fs::path target(path);
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::path tmp = dir / (target.filename().string() + ".saving");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw ReportError("无法保存报表模板“" + path + "”：不能在其所在文件夹中写文件（" + std::strerror(errno) + "）。");
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing before the check makes a failed write show up here rather than pass unnoticed
        // when the stream closes.
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw ReportError("无法保存报表模板“" + path + "”：写入失败（" + std::strerror(errno) + "）。");
        }
    }
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        // errno is kept before fs::remove can change it.
        int err = errno;
        std::error_code ec;
        fs::remove(tmp, ec);
        throw ReportError("无法保存报表模板“" + path + "”：" + std::strerror(err) + "。");
    }
}

} // namespace report
