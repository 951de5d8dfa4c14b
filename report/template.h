#pragma once
// A report template: the report page (paper in millimetres), its bands and
// the objects on them (text boxes, lines, shapes, pictures), read from a
// template file and kept together with the file's bytes so that it can be
// saved back unchanged but for the boxes that were moved.
//
// Positions are screen pixels at 96 dpi (3.77953 per millimetre), relative
// to the band (or, for objects placed directly on the page, to the page's
// printable area). Box names are unique in a template and are found without
// regard to letter case.

#include "report/fr3document.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

/// Pixels per millimetre of every template position.
inline constexpr double kPxPerMm = 3.77953;

/// An RGB colour, 0xRRGGBB.
using Rgb = std::uint32_t;

struct FontStyle {
    std::string name = "Arial";
    double heightPx = 13; ///< character height in pixels at 96 dpi
    int style = 0;        ///< 1 bold, 2 italic, 4 underline, 8 strike-out
    Rgb color = 0;
    bool bold() const { return style & 1; }
};

enum class ObjectKind { Memo, Line, Shape, Picture, Other };
enum class HAlign { Left, Center, Right, Block };
enum class VAlign { Top, Center, Bottom };
enum class ShapeKind { Rectangle, RoundRectangle, Ellipse, Triangle, Diamond, Diagonal1, Diagonal2 };

struct FrameStyle {
    int sides = 0; ///< 1 left, 2 right, 4 top, 8 bottom
    double width = 1;
    Rgb color = 0;
    int style = 0; ///< 0 solid, 1 dash, 2 dot, 3 dash-dot, 4 dash-dot-dot, 5 double
};

struct ReportObject {
    int element = -1; ///< in the template's document
    ObjectKind kind = ObjectKind::Other;
    std::string type; ///< element name, e.g. TfrxMemoView
    std::string name;
    double left = 0, top = 0, width = 0, height = 0;
    bool visible = true;

    // Text boxes
    std::string text;
    FontStyle font;
    FontStyle originalFont; ///< as the file gives it (the editor's undo)
    HAlign hAlign = HAlign::Left;
    VAlign vAlign = VAlign::Top;
    bool wordWrap = true;
    double gapX = 2, gapY = 1;
    bool stretch = false; ///< grows to fit its text
    bool allowExpressions = true;
    bool hideZeros = false;
    std::string dataSetName, dataField;
    std::string displayKind, displayFormat; ///< DisplayFormat.Kind / FormatStr
    char displayDecimalSeparator = '.';
    double rotation = 0;

    // Frames and fills (text boxes, shapes, lines)
    FrameStyle frame;
    std::optional<Rgb> fill;

    // Shapes and lines
    ShapeKind shape = ShapeKind::Rectangle;
    std::optional<Rgb> lineColor;

    // Pictures: the image file's bytes (PNG, JPEG, BMP ...) when embedded.
    std::string image;
    bool keepAspectRatio = true;
    bool stretched = true;
    bool center = false;
};

enum class BandKind {
    ReportTitle,
    PageHeader,
    ColumnHeader,
    Header,
    GroupHeader,
    MasterData,
    DetailData,
    SubdetailData,
    GroupFooter,
    Footer,
    ReportSummary,
    ColumnFooter,
    PageFooter,
    Child,
    Overlay,
    Other,
};

struct Band {
    int element = -1;
    BandKind kind = BandKind::Other;
    std::string type, name;
    double top = 0, height = 0, width = 0;
    std::string dataSetName;
    int rowCount = 0;
    bool stretched = false;
    bool startNewPage = false;
    bool printOnFirstPage = true;
    std::string childName; ///< the Child band printed after this one
    std::vector<ReportObject> objects;
};

struct ReportPage {
    int element = -1;
    std::string name;
    double paperWidth = 210, paperHeight = 297; ///< mm, already for the orientation
    double leftMargin = 10, topMargin = 10, rightMargin = 10, bottomMargin = 10;
    bool landscape = false;
    bool endlessHeight = false;
    bool subreportTarget = false; ///< printed only inside a subreport: skipped
    std::vector<Band> bands;
    std::vector<ReportObject> objects; ///< placed directly on the page
};

class Template {
public:
    /// Reads a template file. A missing, unreadable or damaged file, or one
    /// that is not a template, gives a ReportError naming the file.
    static Template load(const std::string &path);
    /// Reads a template from bytes; fileName names it in messages.
    static Template fromBytes(std::string bytes, std::string fileName);

    const std::string &fileName() const { return fileName_; }
    /// The file a save writes to (after a save-as).
    void setFileName(std::string name) { fileName_ = std::move(name); }
    std::vector<ReportPage> &pages() { return pages_; }
    const std::vector<ReportPage> &pages() const { return pages_; }

    /// The object of that name, letter case ignored; null when absent.
    ReportObject *find(std::string_view name);
    const ReportObject *find(std::string_view name) const;
    /// Replaces the whole text of the named box (in memory only; a save
    /// keeps the file's text). False when the template has no such box.
    bool setText(std::string_view name, std::string text);

    /// Moves or resizes an object; a save writes the new position and size.
    /// A value set back to what the file holds keeps the file's own bytes.
    void setGeometry(ReportObject &object, double left, double top, double width, double height);
    /// Changes a text box's text, font or alignment in the file (the
    /// template editor); unlike setText, a save writes them.
    void editText(ReportObject &object, const std::string &text);
    void editFont(ReportObject &object, const FontStyle &font);
    void editHAlign(ReportObject &object, HAlign align);
    /// Writes the template back: to its own file, or to another path. The
    /// bytes are written beside the target and then renamed over it, so a
    /// failed save leaves the old file whole.
    void save() const { saveAs(fileName_); }
    void saveAs(const std::string &path) const;
    /// The bytes a save would write.
    std::string serialize() const { return doc_.serialize(); }
    bool modified() const { return doc_.modified(); }

    /// What this engine cannot reproduce (scripts, event handlers, formulas
    /// it does not evaluate): the printout may differ from the designer's.
    const std::vector<std::string> &warnings() const { return warnings_; }
    void addWarning(std::string w);

    const Fr3Document &document() const { return doc_; }

    /// Writes a position value the way the file writes numbers: up to five
    /// decimals, no trailing zeros, the file's decimal separator.
    static std::string formatNumber(double value, char decimalSeparator);
    /// Reads a number written with '.' or ',' as decimal separator.
    static std::optional<double> parseNumber(std::string_view text);

private:
    void build();
    ReportObject readObject(int element, const FontStyle &inherited);
    FontStyle readFont(int element, const FontStyle &inherited) const;

    std::string fileName_;
    Fr3Document doc_;
    std::vector<ReportPage> pages_;
    std::vector<std::string> warnings_;
};

/// Decodes a Delphi colour value ("255", "-16777208"); nothing for clNone.
std::optional<Rgb> parseColor(std::string_view text);

} // namespace report
