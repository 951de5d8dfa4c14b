// .xls workbooks read back by xlrd (and checked by olefile in strict mode),
// the way a spreadsheet program reads them.

#include "report/datasource.h"
#include "report/fr3document.h"
#include "report/xlswriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Debian's python3 has xlrd and olefile; another python3 may come first on PATH.
const char *kPython = "/usr/bin/python3";

// Runs the Python interpreter once, importing both modules. A zero exit status means both are
// present; stderr is dropped, so a missing module only makes the callers skip.
bool haveXlrd()
{
    return std::system((std::string(kPython) + " -c 'import xlrd, olefile' 2>/dev/null").c_str()) == 0;
}

// Captures only the command's standard output, so callers append 2>&1 to see errors too. Returns
// empty if popen fails, and the exit status that pclose gives is discarded.
std::string run(const std::string &command)
{
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

/// Every cell of every sheet as "sheet!row,col:type:value" lines (the
/// first rows of each sheet, and the last row), after a strict container
/// check.
std::string dump(const fs::path &xls, int rowsPerSheet = 5)
{
    // The pid in the name gives two test programs running at once different script files.
    const fs::path script = fs::temp_directory_path() / ("xlsdump-" + std::to_string(::getpid()) + ".py");
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the script before it is run. The script lists the first rowsPerSheet rows plus the last one;
    // for example, n=2 with 4466 rows prints rows 0, 1 and 4465. Cell types outside its map print
    // as their number.
    std::ofstream(script) << R"(import sys, olefile, xlrd
path, n = sys.argv[1], int(sys.argv[2])
ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_POTENTIAL)
assert ole.listdir() == [['Workbook']], ole.listdir()
bk = xlrd.open_workbook(path, formatting_info=True)
print('biff', bk.biff_version, 'codepage', bk.codepage)
for sh in bk.sheets():
    print('sheet', sh.name, sh.nrows, sh.ncols)
    rows = list(range(min(n, sh.nrows))) + ([sh.nrows - 1] if sh.nrows > n else [])
    for r in rows:
        for c in range(sh.ncols):
            cell = sh.cell(r, c)
            kind = {0: 'empty', 1: 'text', 2: 'number', 6: 'blank'}.get(cell.ctype, str(cell.ctype))
            print('%s!%d,%d:%s:%s' % (sh.name, r, c, kind, cell.value))
)";
    // Merging stderr puts a failed olefile assertion or xlrd traceback into the returned text,
    // which the EXPECT messages then show.
    std::string out = run(std::string(kPython) + " " + script.string() + " '" + xls.string() + "' " +
                          std::to_string(rowsPerSheet) + " 2>&1");
    fs::remove(script);
    return out;
}

bool has(const std::string &text, const std::string &line)
{
    // The appended newline keeps a value from matching only the start of a longer one, so
    // "number:1.0" does not match "number:1.05".
    return text.find(line + "\n") != std::string::npos;
}

class TempDir {
public:
    // There is one directory per process, removed with everything in it when the object goes out
    // of scope.
    TempDir() : path_(fs::temp_directory_path() / ("xls-" + std::to_string(::getpid()))) { fs::create_directories(path_); }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string &n) const { return path_ / n; }

private:
    fs::path path_;
};

} // namespace

TEST(Xls, CellsReadBackAsWritten)
{
    if (!haveXlrd())
        GTEST_SKIP() << "python3-xlrd and python3-olefile are not installed";
    TempDir dir;
    // Only the second column is flagged true. Its numeric texts read back as numbers, while its
    // non-numeric text stays text.
    report::XlsWriter w({{"姓名", false, 12}, {"金额", true, 0}, {"备注", false, 0}, {"合作医疗证号", false, 20}}, "明细");
    w.addRow({"张三", "1234.5", "", "00123"});
    // The emoji and the ideograph after it lie outside the Basic Multilingual Plane and need
    // surrogate pairs in UTF-16. "-0" reads back as 0.0, while the long zero-padded number stays
    // text.
    w.addRow({"李四 😀𠀀", "-0", "说明", "000000000000007919"});
    // This row has only three cells, so the fourth reads back as empty.
    w.addRow({"王五", "不是数字", "x"});
    w.save((dir / "a.xls").string());
    const std::string d = dump(dir / "a.xls");
    EXPECT_TRUE(has(d, "biff 80 codepage 1200")) << d;
    EXPECT_TRUE(has(d, "sheet 明细 4 4")) << d;
    for (const char *line : {"明细!0,0:text:姓名", "明细!0,3:text:合作医疗证号", "明细!1,0:text:张三", "明细!1,1:number:1234.5",
                             "明细!1,2:empty:", "明细!1,3:text:00123", "明细!2,0:text:李四 😀𠀀", "明细!2,1:number:0.0",
                             "明细!2,3:text:000000000000007919", "明细!3,1:text:不是数字", "明细!3,3:empty:"})
        EXPECT_TRUE(has(d, line)) << line << "\n" << d;
}

TEST(Xls, RowsBeyondOneSheetContinueOnTheNext)
{
    if (!haveXlrd())
        GTEST_SKIP() << "python3-xlrd and python3-olefile are not installed";
    TempDir dir;
    report::XlsWriter w({{"序号", true, 0}, {"名称", false, 0}, {"编号", false, 0}}, "数据");
    // The 70,000 rows exceed BIFF8's 65,536 rows per sheet. The first sheet holds the header plus
    // rows 1 to 65,535; the rest, 4,465 rows, go to 数据2 under a repeated header, making 4,466.
    for (int i = 1; i <= 70000; ++i)
        w.addRow({std::to_string(i), "药品" + std::to_string(i % 977), "0" + std::to_string(i)});
    w.save((dir / "big.xls").string());
    const std::string d = dump(dir / "big.xls", 2);
    EXPECT_TRUE(has(d, "sheet 数据 65536 3")) << d;
    EXPECT_TRUE(has(d, "sheet 数据2 4466 3")) << d; // header + rows 65,536 to 70,000
    for (const char *line : {"数据!0,1:text:名称", "数据!1,0:number:1.0", "数据!65535,0:number:65535.0",
                             "数据2!0,0:text:序号", "数据2!1,0:number:65536.0", "数据2!4465,0:number:70000.0",
                             "数据2!4465,2:text:070000"})
        EXPECT_TRUE(has(d, line)) << line << "\n" << d;
}

TEST(Xls, SpreadsheetProgramReadsTheSameCells)
{
    if (std::system("command -v soffice >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    TempDir dir;
    report::XlsWriter w({{"姓名", false, 0}, {"金额", true, 0}, {"备注", false, 0}, {"证号", false, 0}}, "明细");
    w.addRow({"张三", "1234.5", "", "00123"});
    w.addRow({"李四", "7", "说明", "0"});
    w.save((dir / "lo.xls").string());
    // The options 44 and 34 pick comma and double quote, and 76 picks UTF-8. The last option
    // writes each sheet to its own file named after the sheet, which is why lo-明细.csv is read.
    run("cd '" + (dir / "").string() + "' && soffice --headless --convert-to "
        "'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' lo.xls >/dev/null 2>&1");
    std::ifstream in(dir / "lo-明细.csv");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "姓名,金额,备注,证号\n张三,1234.5,,00123\n李四,7,说明,0\n");
}

TEST(Xls, FailedWriteLeavesTheOldFileWhole)
{
    TempDir dir;
    const fs::path target = dir / "old.xls";
    std::ofstream(target) << "old contents";
    report::XlsWriter w({{"a", false, 0}});
    for (int i = 0; i < 20000; ++i)
        w.addRow({"row " + std::to_string(i)});
    // The disk "fills up" after 64 KiB.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the test
    // process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        w.save(target.string());
    } catch (const report::ReportError &e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(message.find("无法导出到“" + target.string() + "”"), std::string::npos) << message;
    std::ifstream in(target);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "old contents");
    int files = 0;
    // A count of one also proves that any temporary file the save made was removed.
    for (const auto &e : fs::directory_iterator(dir / ""))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1); // no half-written file beside it

    // BIFF8 holds at most 256 columns.
    EXPECT_THROW(report::XlsWriter(std::vector<report::XlsColumn>(257)), report::ReportError);
    // A lone UTF-8 lead byte with no continuation byte is refused.
    EXPECT_THROW(w.addRow({"\xC3"}), report::ReportError);
}

TEST(Xls, CsvColumnsOfPlainNumbersBecomeNumbers)
{
    // An empty cell does not stop a column counting as numeric (数量), but leading zeros do (证号),
    // and a column with no values at all is not numeric (空).
    auto t = report::parseCsv("名称,金额,数量,证号,卡号,空\n甲,12.5,3,0012,330102000123,\n乙,-4,,00,1,\n", "x.csv");
    const bool expected[] = {false, true, true, false, false, false};
    for (std::size_t c = 0; c < 6; ++c)
        EXPECT_EQ(report::looksNumericColumn(*t, c), expected[c]) << t->fields()[c];
}
