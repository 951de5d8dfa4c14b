// The statements of the client's statement module: their shapes are
// exactly the server's list of the clinic program's statements, the pages
// write no statement of their own, and each page's choices make the
// statements the server tells apart.

#include "client/statements/shapelist.h"
#include "client/statements/statements.h"
#include "server/sqldialect.h"
#include "vererived/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sql = qlnb::sql;

std::string shapeOf(const sql::Statement &s)
{
    return vvs::statementShape(s.text());
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string listed(const std::set<std::string> &shapes)
{
    std::string out;
    for (const std::string &s : shapes)
        out += "  " + s + "\n";
    return out;
}

TEST(StatementShapes, ServerListIsExactlyTheShapesOfTheClientsStatements)
{
    // Every line of the list as made now: shapes, and their bounds.
    std::set<std::string> generated;
    std::istringstream made(sql::shapeListText());
    for (std::string line; std::getline(made, line);)
        if (!line.empty() && line[0] != '#')
            generated.insert(line);

    const fs::path listPath = fs::path(QLNB_SOURCE_DIR) / "server" / "qlnb-statements.txt";
    std::ifstream in(listPath);
    ASSERT_TRUE(in) << "cannot read " << listPath;
    std::set<std::string> onList;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        EXPECT_TRUE(onList.insert(line).second) << "listed twice: " << line;
    }

    std::set<std::string> missing, stale;
    for (const std::string &s : generated)
        if (!onList.count(s))
            missing.insert(s);
    for (const std::string &s : onList)
        if (!generated.count(s))
            stale.insert(s);
    const char *remedy = "server/qlnb-statements.txt is out of date: run scripts/record-shapes.sh and commit the list.\n";
    EXPECT_TRUE(missing.empty()) << remedy << "Shapes the client sends that the list lacks (the server refuses them):\n"
                                 << listed(missing);
    EXPECT_TRUE(stale.empty()) << remedy << "Shapes on the list that the client no longer sends:\n" << listed(stale);
}

TEST(StatementShapes, PagesTakeEveryStatementFromTheModule)
{
    // Only the module writes statements, and the one helper that puts a
    // statement of the module into a query.
    const fs::path client = fs::path(QLNB_SOURCE_DIR) / "client";
    const fs::path module = client / "statements";
    const fs::path helper = client / "ui" / "query.h";
    ASSERT_TRUE(fs::exists(helper)) << helper;
    const char *const writes[] = {"SQL.Add(", "SQL.SetText(", "SQL.Assign("};
    int filesRead = 0;
    std::vector<std::string> offenders;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(client)) {
        const fs::path &p = e.path();
        if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h") || p == helper)
            continue;
        if (std::mismatch(module.begin(), module.end(), p.begin(), p.end()).first == module.end())
            continue;
        ++filesRead;
        std::istringstream text(readFile(p));
        std::string line;
        for (int n = 1; std::getline(text, line); ++n)
            for (const char *w : writes)
                if (line.find(w) != std::string::npos)
                    offenders.push_back(fs::relative(p, QLNB_SOURCE_DIR).string() + ":" + std::to_string(n) + ": " + w);
    }
    EXPECT_GT(filesRead, 20) << "the client's sources were not found under " << client;
    std::string all;
    for (const std::string &o : offenders)
        all += "  " + o + "\n";
    EXPECT_TRUE(offenders.empty()) << "Statements written outside client/statements (make them there and put them "
                                      "into the query with ui::setStatement):\n"
                                   << all;
}

TEST(StatementShapes, EachPagesChoicesMakeTheirOwnShapes)
{
    // Choices that the server must tell apart give distinct shapes; values
    // (a state written as a number, the archive year, the rows of a slip)
    // do not.
    const struct {
        const char *what;
        std::size_t shapes;
    } cases[] = {
        {"delivery list", 16},             // all / one state (shbj=1 and 0 alike) x three optional filters
        {"delivery consumption", 8},       // delivered or dispensed x two optional filters
        {"scheme query list", 16},         // eight lists (the two levels alike) x this year or an archive
        {"scheme query figures", 12},      // six filters x this year or an archive
        {"institution query list", 4},
        {"institution query visits", 4},
        {"institution query sums", 4},
        {"item query result", 3},
        {"item query deliveries", 2},
        {"refund slip summary", 2},
        {"refund slip lines", 2},
        {"cards families", 2},
        {"settlement catalogue", 2},
        {"delivery request catalogue", 2},
        {"posting slip lines", 1},         // 1 to 40 rows: one shape
    };
    std::map<std::string, std::set<std::string>> shapes;
    std::map<std::string, std::size_t> statements;
    for (const sql::ListedStatement &s : sql::everyStatement()) {
        shapes[s.what].insert(shapeOf(s.statement));
        ++statements[s.what];
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(statements.count(c.what)) << "no statements listed as " << c.what;
        EXPECT_EQ(shapes[c.what].size(), c.shapes);
    }
    EXPECT_EQ(statements["posting slip lines"], sql::settlement::kMaxLinesPerInsert);
}

TEST(StatementShapes, ArchiveTablesAreTheOnlyNamesPastedIntoStatements)
{
    using sql::schemeQuery::Mode;
    EXPECT_EQ(sql::schemeQuery::archiveTable("2019"), "mzhzxx2019");
    // Every year's archive has one shape; this year's table another.
    for (Mode m : sql::schemeQuery::kAllModes) {
        EXPECT_EQ(shapeOf(sql::schemeQuery::list(m, "mzhzxx2019")), shapeOf(sql::schemeQuery::list(m, "mzhzxx2025")));
        EXPECT_NE(shapeOf(sql::schemeQuery::list(m, "mzhzxx2019")), shapeOf(sql::schemeQuery::list(m, "mzhzxx")));
        EXPECT_EQ(shapeOf(sql::schemeQuery::figures(m, "mzhzxx2019")), shapeOf(sql::schemeQuery::figures(m, "mzhzxx2025")));
    }
    for (const char *year : {"", "201", "20190", "2o19", "２０１９", "2019 ", "19;x"}) {
        SCOPED_TRACE(year);
        EXPECT_THROW((void)sql::schemeQuery::archiveTable(year), std::invalid_argument);
    }
    for (const char *table : {"czyxx", "mzhzxx201", "mzhzxx20190", "mzhzxx a; delete from xtsz", "MZHZXX2019", "mzsfxx2019"}) {
        SCOPED_TRACE(table);
        EXPECT_THROW((void)sql::schemeQuery::list(Mode::All, table), std::invalid_argument);
        EXPECT_THROW((void)sql::schemeQuery::figures(Mode::All, table), std::invalid_argument);
        EXPECT_THROW((void)sql::schemeQuery::archiveProbe(table), std::invalid_argument);
    }
}

TEST(StatementShapes, SlipLineInsertParametersRunRowByRowInColumnOrder)
{
    // The posting binds the lines by position: row i's parameters are the
    // columns in order, each with i appended.
    const auto &columns = sql::settlement::kSlipLineColumns;
    for (std::size_t rows : {std::size_t{1}, std::size_t{2}, sql::settlement::kMaxLinesPerInsert}) {
        SCOPED_TRACE(rows);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < rows; ++i)
            for (const char *c : columns)
                expected.push_back(c + std::to_string(i));
        EXPECT_EQ(vv::ParseParameterNames(sql::settlement::insertSlipLines(rows).text()), expected);
    }
    for (std::size_t rows : {std::size_t{0}, sql::settlement::kMaxLinesPerInsert + 1})
        EXPECT_THROW((void)sql::settlement::insertSlipLines(rows), std::invalid_argument);
}

} // namespace
