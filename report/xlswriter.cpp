#include "report/xlswriter.h"

#include "common/codepage.h"
#include "common/format.h"
#include "report/fr3document.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <unordered_set>

namespace report {

namespace {

// ---------------------------------------------------------------------------
// Limits of the format

constexpr std::size_t kDataRowsPerSheet = XlsWriter::kRowsPerSheet - 1; // below the repeated header row
constexpr std::size_t kMaxTextUnits = 32767;      // longest cell text Excel keeps
constexpr std::size_t kMaxSheetNameUnits = 31;
constexpr std::size_t kMaxRecordData = 8224;      // longest record body; the SST goes on in CONTINUE records
constexpr std::uint64_t kMaxStreamBytes = 0x7FFFFFFFu; // a version 3 compound file keeps streams below 2 GB
constexpr std::size_t kMinStreamBytes = 4096;     // shorter streams would belong in the mini stream

// BIFF8 record types.
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kCodePage = 0x0042;
constexpr std::uint16_t kWindow1 = 0x003D;
constexpr std::uint16_t kFont = 0x0031;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kStyle = 0x0293;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kExtSst = 0x00FF;
constexpr std::uint16_t kColInfo = 0x007D;
constexpr std::uint16_t kDimensions = 0x0200;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kWindow2 = 0x023E;

// BOF substream types.
constexpr std::uint16_t kGlobalsSubstream = 0x0005;
constexpr std::uint16_t kWorksheetSubstream = 0x0010;

// Cells use XF 15, the default cell format after the 15 style formats.
constexpr std::uint16_t kCellXf = 15;

// Compound file layout: 512-byte sectors, the header taking the first 512
// bytes of the file and having no sector number.
constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kFatEntriesPerSector = kSectorBytes / 4;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kDifatEntriesPerSector = kFatEntriesPerSector - 1; // the last one links the next
constexpr std::uint32_t kFreeSect = 0xFFFFFFFFu;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFatSect = 0xFFFFFFFDu;
constexpr std::uint32_t kDifSect = 0xFFFFFFFCu;
constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;

const char *const kTooLarge = "数据太多，超过了 .xls 文件 2 GB 的上限，请缩小查询范围后分批导出";

// ---------------------------------------------------------------------------
// Little-endian output

void put8(std::string &out, std::uint8_t v)
{
    out.push_back(static_cast<char>(v));
}

void put16(std::string &out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putDouble(std::string &out, double v)
{
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void putBytes(std::string &out, std::initializer_list<std::uint8_t> bytes)
{
    for (std::uint8_t b : bytes)
        out.push_back(static_cast<char>(b));
}

void patch16(std::string &out, std::size_t at, std::uint16_t v)
{
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}

void patch32(std::string &out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// Position in the Workbook stream of a position in the output buffer,
/// which starts with the compound file's header.
std::uint32_t streamOffset(std::size_t bufferPos)
{
    return static_cast<std::uint32_t>(bufferPos - kHeaderBytes);
}

// ---------------------------------------------------------------------------
// Records

/// Starts a record; its length is filled in by endRecord.
std::size_t beginRecord(std::string &out, std::uint16_t type)
{
    const std::size_t start = out.size();
    put16(out, type);
    put16(out, 0);
    return start;
}

void endRecord(std::string &out, std::size_t start)
{
    patch16(out, start + 2, static_cast<std::uint16_t>(out.size() - start - 4));
}

/// A record whose body may run on in CONTINUE records.
class ContinuedRecord {
public:
    ContinuedRecord(std::string &out, std::uint16_t type) : out_(out), start_(beginRecord(out, type)) {}
    std::size_t room() const { return kMaxRecordData - (out_.size() - start_ - 4); }
    std::size_t start() const { return start_; }
    void continueRecord()
    {
        endRecord(out_, start_);
        start_ = beginRecord(out_, kContinue);
    }
    void end() { endRecord(out_, start_); }

private:
    std::string &out_;
    std::size_t start_;
};

// ---------------------------------------------------------------------------
// Strings

bool isHighSurrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

/// True when every unit fits one byte, so the string may be stored
/// "compressed" (the low byte of each unit; Latin-1, not a code page).
bool fitsInOneByte(std::u16string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char16_t u) { return u <= 0xFF; });
}

void putUnits(std::string &out, std::u16string_view s, bool compressed)
{
    for (char16_t u : s) {
        if (compressed) {
            put8(out, static_cast<std::uint8_t>(u));
        } else {
            put16(out, static_cast<std::uint16_t>(u));
        }
    }
}

/// The first n units of s, one fewer when the n-th is the first half of a
/// surrogate pair.
std::u16string_view cutUnits(std::u16string_view s, std::size_t n)
{
    if (s.size() <= n)
        return s;
    if (n > 0 && isHighSurrogate(s[n - 1]))
        --n;
    return s.substr(0, n);
}

/// ShortXLUnicodeString: cch:1, flags:1, characters (font and sheet names).
void putShortString(std::string &out, std::u16string_view s)
{
    const bool compressed = fitsInOneByte(s);
    put8(out, static_cast<std::uint8_t>(s.size()));
    put8(out, compressed ? 0x00 : 0x01);
    putUnits(out, s, compressed);
}

std::u16string toUtf16(const std::string &utf8, const std::string &what)
{
    if (!common::isValidUtf8(utf8))
        throw ReportError(what + "不是有效的 UTF-8 文字，无法导出为 Excel 文件。");
    try {
        return common::utf8ToUtf16(utf8);
    } catch (const common::CodePageError &) {
        throw ReportError(what + "不是有效的 UTF-8 文字，无法导出为 Excel 文件。");
    }
}

std::u16string asciiToUtf16(std::string_view s)
{
    return std::u16string(s.begin(), s.end());
}

/// Folds ASCII letters to upper case: Excel compares sheet names without
/// regard to case.
std::u16string foldCase(std::u16string_view s)
{
    std::u16string folded(s);
    for (char16_t &u : folded)
        if (u >= u'a' && u <= u'z')
            u = static_cast<char16_t>(u - u'a' + u'A');
    return folded;
}

/// A sheet name Excel accepts: no : \ / ? * [ ] or control characters, no
/// apostrophe at either end, 1 to 31 units.
std::u16string acceptableSheetName(std::u16string name)
{
    for (char16_t &u : name)
        if (u < 0x20 || u == u':' || u == u'\\' || u == u'/' || u == u'?' || u == u'*' || u == u'[' || u == u']')
            u = u'_';
    auto trimApostrophes = [](std::u16string &s) {
        const auto first = s.find_first_not_of(u'\'');
        if (first == std::u16string::npos) {
            s.clear();
            return;
        }
        s = s.substr(first, s.find_last_not_of(u'\'') - first + 1);
    };
    trimApostrophes(name);
    name = std::u16string(cutUnits(name, kMaxSheetNameUnits));
    trimApostrophes(name);
    return name.empty() ? u"Sheet1" : name;
}

/// A finite number for a numeric column's text, or nothing when the text is
/// to stay text. The format has no negative zero and no denormals, so -0
/// and values too small to be normal are written as 0.
std::optional<double> cellNumber(const std::string &text)
{
    const std::optional<double> v = common::parseNumber(text);
    if (!v || !std::isfinite(*v))
        return std::nullopt;
    if (*v == 0 || std::fpclassify(*v) == FP_SUBNORMAL)
        return 0.0;
    return *v;
}

// ---------------------------------------------------------------------------
// Fixed globals records

void appendBof(std::string &out, std::uint16_t substream)
{
    const std::size_t r = beginRecord(out, kBof);
    put16(out, 0x0600);  // BIFF8
    put16(out, substream);
    put16(out, 0x0DBB);  // build
    put16(out, 0x07CC);  // year
    put32(out, 0);       // file history flags
    put32(out, 0x00000006); // lowest BIFF version that can read the file
    endRecord(out, r);
}

void appendEof(std::string &out)
{
    endRecord(out, beginRecord(out, kEof));
}

void appendCodePage(std::string &out)
{
    const std::size_t r = beginRecord(out, kCodePage);
    put16(out, 1200); // all strings are UTF-16
    endRecord(out, r);
}

void appendWindow1(std::string &out)
{
    const std::size_t r = beginRecord(out, kWindow1);
    put16(out, 0);       // left
    put16(out, 0);       // top
    put16(out, 0x3FCF);  // width, twips
    put16(out, 0x2A4E);  // height, twips
    put16(out, 0x0038);  // scroll bars and sheet tabs shown
    put16(out, 0);       // active sheet: the first
    put16(out, 0);       // first tab shown
    put16(out, 1);       // one sheet selected
    put16(out, 600);     // tab bar width ratio
    endRecord(out, r);
}

/// Five fonts, all the same (readers expect at least five; index 4 is
/// skipped by the format, so they are fonts 0-3 and 5).
void appendFonts(std::string &out)
{
    for (int i = 0; i < 5; ++i) {
        const std::size_t r = beginRecord(out, kFont);
        put16(out, 200);     // 10 pt, in twips
        put16(out, 0);       // not italic, not struck out
        put16(out, 0x7FFF);  // automatic colour
        put16(out, 400);     // normal weight
        put16(out, 0);       // no super- or subscript
        put8(out, 0);        // no underline
        put8(out, 0);        // family unspecified
        put8(out, 134);      // GB2312 character set
        put8(out, 0);
        putShortString(out, u"宋体");
        endRecord(out, r);
    }
}

/// Fifteen style formats (0 = "Normal") and the cell format 15 every cell
/// uses: general number format, font 0, bottom-aligned, no borders.
void appendXfs(std::string &out)
{
    for (int i = 0; i < 15; ++i) {
        const std::size_t r = beginRecord(out, kXf);
        putBytes(out, {0x00, 0x00, 0x00, 0x00, 0xF5, 0xFF, 0x20, 0x00, 0x00, 0xF4,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x20});
        endRecord(out, r);
    }
    const std::size_t r = beginRecord(out, kXf);
    putBytes(out, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0xF8,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x20});
    endRecord(out, r);
}

/// The built-in style "Normal" on style format 0.
void appendStyle(std::string &out)
{
    const std::size_t r = beginRecord(out, kStyle);
    putBytes(out, {0x00, 0x80, 0x00, 0xFF});
    endRecord(out, r);
}

/// A BOUNDSHEET with its stream position left at 0; returns where that
/// position goes, to be filled in once the sheet's BOF is written.
std::size_t appendBoundSheet(std::string &out, std::u16string_view name)
{
    const std::size_t r = beginRecord(out, kBoundSheet);
    const std::size_t plyPos = out.size();
    put32(out, 0);
    put8(out, 0); // visible
    put8(out, 0); // worksheet
    putShortString(out, name);
    endRecord(out, r);
    return plyPos;
}

// ---------------------------------------------------------------------------
// Worksheet records

void appendColInfo(std::string &out, std::uint16_t first, std::uint16_t last, std::uint16_t width)
{
    const std::size_t r = beginRecord(out, kColInfo);
    put16(out, first);
    put16(out, last);
    put16(out, width); // 1/256 of the width of "0"
    put16(out, kCellXf);
    put16(out, 0);     // not hidden
    put16(out, 0);
    endRecord(out, r);
}

/// DIMENSIONS with an empty range; returns its position for patchDimensions.
std::size_t appendDimensions(std::string &out)
{
    const std::size_t r = beginRecord(out, kDimensions);
    put32(out, 0); // first row
    put32(out, 0); // last row + 1
    put16(out, 0); // first column
    put16(out, 0); // last column + 1
    put16(out, 0);
    endRecord(out, r);
    return r;
}

void patchDimensions(std::string &out, std::size_t record, std::uint32_t rowEnd, std::uint16_t columnEnd)
{
    patch32(out, record + 8, rowEnd);
    patch16(out, record + 14, columnEnd);
}

void appendLabelSst(std::string &out, std::uint16_t row, std::uint16_t column, std::uint32_t sstIndex)
{
    const std::size_t r = beginRecord(out, kLabelSst);
    put16(out, row);
    put16(out, column);
    put16(out, kCellXf);
    put32(out, sstIndex);
    endRecord(out, r);
}

void appendNumber(std::string &out, std::uint16_t row, std::uint16_t column, double value)
{
    const std::size_t r = beginRecord(out, kNumber);
    put16(out, row);
    put16(out, column);
    put16(out, kCellXf);
    putDouble(out, value);
    endRecord(out, r);
}

/// Gridlines, headers, zeros shown; only the first sheet is selected and
/// on screen, matching WINDOW1's active sheet.
void appendWindow2(std::string &out, bool selected)
{
    const std::size_t r = beginRecord(out, kWindow2);
    put16(out, selected ? 0x06B6 : 0x00B6);
    put16(out, 0);  // top row
    put16(out, 0);  // left column
    put16(out, 64); // default header colour
    for (int i = 0; i < 5; ++i)
        put16(out, 0);
    endRecord(out, r);
}

// ---------------------------------------------------------------------------
// Compound file

struct CompoundLayout {
    std::size_t streamSectors = 0;
    std::size_t fatSectors = 0;
    std::size_t difatSectors = 0;
    std::size_t directorySector() const { return streamSectors; }
    std::size_t firstFatSector() const { return streamSectors + 1; }
    std::size_t firstDifatSector() const { return streamSectors + 1 + fatSectors; }
    std::size_t totalSectors() const { return streamSectors + 1 + fatSectors + difatSectors; }
};

std::size_t ceilDiv(std::size_t a, std::size_t b)
{
    return (a + b - 1) / b;
}

/// The stream's sectors, one directory sector, the FAT (which maps itself
/// too) and, beyond 109 FAT sectors, the DIFAT sectors listing the rest.
CompoundLayout layoutFor(std::size_t streamBytes)
{
    CompoundLayout l;
    l.streamSectors = ceilDiv(streamBytes, kSectorBytes);
    for (;;) {
        const std::size_t fat = ceilDiv(l.totalSectors(), kFatEntriesPerSector);
        const std::size_t difat =
            fat > kHeaderDifatEntries ? ceilDiv(fat - kHeaderDifatEntries, kDifatEntriesPerSector) : 0;
        if (fat == l.fatSectors && difat == l.difatSectors)
            return l;
        l.fatSectors = fat;
        l.difatSectors = difat;
    }
}

void putDirectoryEntry(std::string &out, std::u16string_view name, std::uint8_t type, std::uint32_t child,
                       std::uint32_t start, std::uint32_t size)
{
    const std::size_t begin = out.size();
    putUnits(out, name, false);
    out.resize(begin + 64, '\0');
    put16(out, name.empty() ? 0 : static_cast<std::uint16_t>((name.size() + 1) * 2));
    put8(out, type);
    put8(out, name.empty() ? 0 : 1); // black
    put32(out, kNoStream);           // left sibling
    put32(out, kNoStream);           // right sibling
    put32(out, child);
    out.resize(begin + 116, '\0');   // class id, state bits, times
    put32(out, start);
    put32(out, size);
    put32(out, 0);                   // high half of the size
}

/// The root storage with the Workbook stream as its only child, both black,
/// and two unused entries filling the sector.
void appendDirectory(std::string &out, std::uint32_t streamBytes)
{
    putDirectoryEntry(out, u"Root Entry", 5, 1, kEndOfChain, 0);
    putDirectoryEntry(out, u"Workbook", 2, kNoStream, 0, streamBytes);
    putDirectoryEntry(out, u"", 0, kNoStream, 0, 0);
    putDirectoryEntry(out, u"", 0, kNoStream, 0, 0);
}

void appendFat(std::string &out, const CompoundLayout &l)
{
    std::vector<std::uint32_t> fat(l.fatSectors * kFatEntriesPerSector, kFreeSect);
    for (std::size_t i = 0; i + 1 < l.streamSectors; ++i)
        fat[i] = static_cast<std::uint32_t>(i + 1);
    fat[l.streamSectors - 1] = kEndOfChain;
    fat[l.directorySector()] = kEndOfChain;
    for (std::size_t i = 0; i < l.fatSectors; ++i)
        fat[l.firstFatSector() + i] = kFatSect;
    for (std::size_t i = 0; i < l.difatSectors; ++i)
        fat[l.firstDifatSector() + i] = kDifSect;
    for (std::uint32_t entry : fat)
        put32(out, entry);
}

/// The FAT sectors after the 109 the header lists, 127 per sector, each
/// sector ending with the number of the next.
void appendDifat(std::string &out, const CompoundLayout &l)
{
    for (std::size_t d = 0; d < l.difatSectors; ++d) {
        for (std::size_t k = 0; k < kDifatEntriesPerSector; ++k) {
            const std::size_t fatIndex = kHeaderDifatEntries + d * kDifatEntriesPerSector + k;
            put32(out, fatIndex < l.fatSectors ? static_cast<std::uint32_t>(l.firstFatSector() + fatIndex)
                                               : kFreeSect);
        }
        put32(out, d + 1 < l.difatSectors ? static_cast<std::uint32_t>(l.firstDifatSector() + d + 1) : kEndOfChain);
    }
}

void fillHeader(std::string &out, const CompoundLayout &l)
{
    std::string h;
    h.reserve(kHeaderBytes);
    putBytes(h, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
    h.append(16, '\0');   // class id
    put16(h, 0x003E);     // minor version
    put16(h, 0x0003);     // major version 3: 512-byte sectors
    put16(h, 0xFFFE);     // little-endian
    put16(h, 9);          // sector size 2^9
    put16(h, 6);          // mini sector size 2^6
    h.append(6, '\0');
    put32(h, 0);          // directory sectors (always 0 in version 3)
    put32(h, static_cast<std::uint32_t>(l.fatSectors));
    put32(h, static_cast<std::uint32_t>(l.directorySector()));
    put32(h, 0);          // transaction signature
    put32(h, 4096);       // mini stream cutoff
    put32(h, kEndOfChain); // no mini FAT
    put32(h, 0);
    put32(h, l.difatSectors > 0 ? static_cast<std::uint32_t>(l.firstDifatSector()) : kEndOfChain);
    put32(h, static_cast<std::uint32_t>(l.difatSectors));
    for (std::size_t i = 0; i < kHeaderDifatEntries; ++i)
        put32(h, i < l.fatSectors ? static_cast<std::uint32_t>(l.firstFatSector() + i) : kFreeSect);
    out.replace(0, kHeaderBytes, h);
}

/// Wraps the Workbook stream, which already follows the reserved header in
/// out, in a compound file. The stream is padded with zeros to at least
/// 4,096 bytes so that it lives in ordinary sectors, not the mini stream.
void wrapInCompoundFile(std::string &out)
{
    const std::size_t streamBytes = std::max(out.size() - kHeaderBytes, kMinStreamBytes);
    const CompoundLayout l = layoutFor(streamBytes);
    out.resize(kHeaderBytes + l.streamSectors * kSectorBytes, '\0');
    appendDirectory(out, static_cast<std::uint32_t>(streamBytes));
    appendFat(out, l);
    appendDifat(out, l);
    fillHeader(out, l);
}

} // namespace

// ---------------------------------------------------------------------------
// XlsWriter

XlsWriter::XlsWriter(std::vector<XlsColumn> columns, std::string sheetName) : columns_(std::move(columns))
{
    if (columns_.size() > static_cast<std::size_t>(kMaxColumns))
        throw ReportError("要导出的表格有 " + std::to_string(columns_.size()) + " 列，超过了 Excel 文件每张工作表 " +
                          std::to_string(kMaxColumns) + " 列的上限，无法导出。");
    sheetName_ = acceptableSheetName(toUtf16(sheetName, "工作表名称"));
    headerStrings_.reserve(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        std::u16string title = toUtf16(columns_[c].title, "第 " + std::to_string(c + 1) + " 列的列名");
        if (title.empty()) {
            headerStrings_.push_back(kNoString);
            continue;
        }
        title = std::u16string(cutUnits(title, kMaxTextUnits));
        headerStrings_.push_back(internString(std::move(title)));
        ++headerTextCells_;
    }
}

std::uint32_t XlsWriter::internString(std::u16string text)
{
    if (const auto it = stringIndex_.find(text); it != stringIndex_.end())
        return it->second;
    const auto index = static_cast<std::uint32_t>(strings_.size());
    stringBytes_ += 3 + text.size() * (fitsInOneByte(text) ? 1 : 2);
    strings_.push_back(std::move(text));
    stringIndex_.emplace(strings_.back(), index);
    return index;
}

void XlsWriter::addRow(const std::vector<std::string> &values)
{
    const std::size_t n = std::min(values.size(), columns_.size());
    // Check the whole row first so that a bad value adds nothing.
    for (std::size_t c = 0; c < n; ++c)
        if (!common::isValidUtf8(values[c]))
            throw ReportError("要导出的第 " + std::to_string(rowEnds_.size() + 1) + " 行第 " + std::to_string(c + 1) +
                              " 列不是有效的 UTF-8 文字，无法导出为 Excel 文件。");

    const std::size_t cellsBefore = cells_.size();
    const std::size_t numbersBefore = numbers_.size();
    std::uint64_t texts = 0;
    try {
        for (std::size_t c = 0; c < n; ++c) {
            const std::string &value = values[c];
            if (value.empty())
                continue;
            const auto column = static_cast<std::uint16_t>(c);
            if (columns_[c].numeric) {
                if (const std::optional<double> number = cellNumber(value)) {
                    cells_.push_back({static_cast<std::uint32_t>(numbers_.size()), column, CellKind::Number});
                    numbers_.push_back(*number);
                    continue;
                }
            }
            std::u16string text = common::utf8ToUtf16(value);
            if (text.size() > kMaxTextUnits)
                text = std::u16string(cutUnits(text, kMaxTextUnits));
            cells_.push_back({internString(std::move(text)), column, CellKind::Text});
            ++texts;
        }
        rowEnds_.push_back(cells_.size());
    } catch (...) {
        cells_.resize(cellsBefore);
        numbers_.resize(numbersBefore);
        throw;
    }
    textCells_ += texts;
}

std::size_t XlsWriter::rowCount() const
{
    return rowEnds_.size();
}

std::size_t XlsWriter::sheetCount() const
{
    return std::max<std::size_t>(1, ceilDiv(rowEnds_.size(), kDataRowsPerSheet));
}

/// An upper bound of the Workbook stream's length.
std::uint64_t XlsWriter::estimatedStreamBytes(std::size_t sheets) const
{
    const std::uint64_t globals = 2048 + sheets * (12 + 2 + 2 * kMaxSheetNameUnits) + 12 + stringBytes_ +
                                  (stringBytes_ / (kMaxRecordData - 8) + 1) * 8 + 4 + 1026;
    const std::uint64_t perSheet = 20 + 16 * kMaxColumns + 18 + 14 * headerTextCells_ + 22 + 4;
    const std::uint64_t cells = 14 * textCells_ + 18 * static_cast<std::uint64_t>(numbers_.size());
    return globals + sheets * perSheet + cells;
}

std::vector<std::u16string> XlsWriter::sheetNames(std::size_t count) const
{
    std::vector<std::u16string> names{sheetName_};
    std::unordered_set<std::u16string> used{foldCase(sheetName_)};
    for (std::size_t k = 2; k <= count; ++k) {
        const std::u16string suffix = asciiToUtf16(std::to_string(k));
        // Cut the base name for the number; should the result equal an
        // earlier name (the base ending in digits), cut one more unit.
        std::u16string name;
        for (std::size_t keep = kMaxSheetNameUnits - suffix.size();; --keep) {
            name = std::u16string(cutUnits(sheetName_, keep)) + suffix;
            if (!used.contains(foldCase(name)) || keep == 0)
                break;
        }
        used.insert(foldCase(name));
        names.push_back(std::move(name));
    }
    return names;
}

void XlsWriter::appendGlobals(std::string &out, const std::vector<std::u16string> &names, std::uint32_t cstTotal,
                              std::vector<std::size_t> &plyPosFields) const
{
    appendBof(out, kGlobalsSubstream);
    appendCodePage(out);
    appendWindow1(out);
    appendFonts(out);
    appendXfs(out);
    appendStyle(out);
    for (const std::u16string &name : names)
        plyPosFields.push_back(appendBoundSheet(out, name));
    appendStringTable(out, cstTotal);
    appendEof(out);
}

/// The SST, split over CONTINUE records where it outgrows one record, and
/// the EXTSST that indexes it in buckets for Excel.
///
/// A string's length and flags always stay in one record together with its
/// first character. Where the characters go on in a CONTINUE, that record
/// starts with the flags byte again; a split never falls inside a UTF-16
/// unit or between the halves of a surrogate pair.
void XlsWriter::appendStringTable(std::string &out, std::uint32_t cstTotal) const
{
    const auto unique = static_cast<std::uint32_t>(strings_.size());
    const std::size_t perBucket = std::max<std::size_t>(8, ceilDiv(unique, 128));
    struct Bucket {
        std::uint32_t streamPos;   // of the bucket's first string
        std::uint16_t recordPos;   // of that string in its record, record header counted
    };
    std::vector<Bucket> buckets;
    buckets.reserve(ceilDiv(unique, perBucket));

    ContinuedRecord sst(out, kSst);
    put32(out, cstTotal);
    put32(out, unique);
    for (std::size_t i = 0; i < strings_.size(); ++i) {
        const std::u16string &s = strings_[i];
        const bool compressed = fitsInOneByte(s);
        const std::uint8_t flags = compressed ? 0x00 : 0x01;
        const std::size_t unitBytes = compressed ? 1 : 2;
        const std::size_t firstChar = s.empty() ? 0 : (s.size() > 1 && isHighSurrogate(s[0]) ? 2 : 1) * unitBytes;
        if (sst.room() < 3 + firstChar)
            sst.continueRecord();
        if (i % perBucket == 0)
            buckets.push_back({streamOffset(out.size()), static_cast<std::uint16_t>(out.size() - sst.start())});
        put16(out, static_cast<std::uint16_t>(s.size()));
        put8(out, flags);
        std::u16string_view rest(s);
        for (;;) {
            const std::u16string_view part = cutUnits(rest, sst.room() / unitBytes);
            putUnits(out, part, compressed);
            rest.remove_prefix(part.size());
            if (rest.empty())
                break;
            sst.continueRecord();
            put8(out, flags);
        }
    }
    sst.end();

    const std::size_t r = beginRecord(out, kExtSst);
    put16(out, static_cast<std::uint16_t>(perBucket));
    for (const Bucket &b : buckets) {
        put32(out, b.streamPos);
        put16(out, b.recordPos);
        put16(out, 0);
    }
    endRecord(out, r);
}

/// COLINFO for the columns given a width, one record per run of adjacent
/// columns of the same width.
void XlsWriter::appendColumnWidths(std::string &out) const
{
    auto widthOf = [this](std::size_t c) -> std::uint16_t {
        const double chars = columns_[c].widthChars;
        if (!(chars > 0) || !std::isfinite(chars))
            return 0;
        return static_cast<std::uint16_t>(std::clamp(std::lround(std::min(chars, 255.0) * 256), 1L, 255L * 256));
    };
    for (std::size_t c = 0; c < columns_.size();) {
        const std::uint16_t width = widthOf(c);
        std::size_t last = c;
        while (last + 1 < columns_.size() && widthOf(last + 1) == width)
            ++last;
        if (width != 0)
            appendColInfo(out, static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(last), width);
        c = last + 1;
    }
}

/// One worksheet: the header row, then its share of the data rows.
void XlsWriter::appendSheet(std::string &out, std::size_t sheet) const
{
    const std::size_t firstRow = sheet * kDataRowsPerSheet;
    const std::size_t endRow = std::min(rowEnds_.size(), firstRow + kDataRowsPerSheet);

    appendBof(out, kWorksheetSubstream);
    appendColumnWidths(out);
    const std::size_t dimensions = appendDimensions(out);
    std::uint32_t rowEnd = 0;
    std::uint16_t columnEnd = 0;
    auto used = [&](std::uint16_t row, std::uint16_t column) {
        rowEnd = std::max<std::uint32_t>(rowEnd, row + 1u);
        columnEnd = std::max<std::uint16_t>(columnEnd, static_cast<std::uint16_t>(column + 1));
    };

    for (std::size_t c = 0; c < headerStrings_.size(); ++c) {
        if (headerStrings_[c] == kNoString)
            continue;
        appendLabelSst(out, 0, static_cast<std::uint16_t>(c), headerStrings_[c]);
        used(0, static_cast<std::uint16_t>(c));
    }
    for (std::size_t r = firstRow; r < endRow; ++r) {
        const auto row = static_cast<std::uint16_t>(r - firstRow + 1);
        for (std::size_t i = r == 0 ? 0 : rowEnds_[r - 1]; i < rowEnds_[r]; ++i) {
            const Cell &cell = cells_[i];
            if (cell.kind == CellKind::Text)
                appendLabelSst(out, row, cell.column, cell.value);
            else
                appendNumber(out, row, cell.column, numbers_[cell.value]);
            used(row, cell.column);
        }
    }
    patchDimensions(out, dimensions, rowEnd, columnEnd);

    appendWindow2(out, sheet == 0);
    appendEof(out);
}

std::string XlsWriter::fileBytes() const
{
    const std::size_t sheets = sheetCount();
    const std::uint64_t estimate = estimatedStreamBytes(sheets);
    if (estimate > kMaxStreamBytes)
        throw ReportError(std::string("无法生成 Excel 文件：") + kTooLarge + "。");

    std::string out(kHeaderBytes, '\0'); // the compound file header, filled in last
    out.reserve(kHeaderBytes + estimate + estimate / 100 + 8192);

    const std::vector<std::u16string> names = sheetNames(sheets);
    const auto cstTotal = static_cast<std::uint32_t>(headerTextCells_ * sheets + textCells_);
    std::vector<std::size_t> plyPosFields;
    appendGlobals(out, names, cstTotal, plyPosFields);
    for (std::size_t s = 0; s < sheets; ++s) {
        patch32(out, plyPosFields[s], streamOffset(out.size()));
        appendSheet(out, s);
    }
    wrapInCompoundFile(out);
    return out;
}

void XlsWriter::save(const std::string &path) const
{
    namespace fs = std::filesystem;
    auto fail = [&path](const std::string &reason) { return ReportError("无法导出到“" + path + "”：" + reason + "。"); };

    if (estimatedStreamBytes(sheetCount()) > kMaxStreamBytes)
        throw fail(kTooLarge);
    std::string bytes;
    try {
        bytes = fileBytes();
    } catch (const std::bad_alloc &) {
        throw fail("内存不足");
    }

    const fs::path target(path);
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const fs::path tmp = dir / (target.filename().string() + ".saving");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw fail(std::string("不能在其所在文件夹中写文件（") + std::strerror(errno) + "）");
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            const int err = errno;
            std::error_code ec;
            fs::remove(tmp, ec);
            throw fail(std::string("写入失败（") + std::strerror(err) + "）");
        }
    }
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        std::error_code ec;
        fs::remove(tmp, ec);
        throw fail(std::strerror(err));
    }
}

} // namespace report
