// Loading a large reply and building a large request, against the bare cost
// of inflating and parsing the same document with pugixml.
//
//   build/bench/bench_rowset [rows]

#include "vererived/protocol.h"
#include "vererived/query.h"
#include "vererived/rowset.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <sys/resource.h>
#include <zlib.h>

using namespace vv;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB. It is the peak so far and
// never decreases.
long peakRssMb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

// Builds a column as the server would describe one of mzhzxx's columns: nullable, writeUnknown
// set, and its base table and column filled in. Doubles and integers get a fixed length and
// precision of 8/15 and 4/10.
Column col(const char *name, ColumnType t, int len = 0)
{
    Column c;
    c.name = c.xmlName = name;
    c.type = t;
    c.maxLength = len;
    c.nullable = true;
    c.writeUnknown = true;
    c.baseTable = "mzhzxx";
    c.baseColumn = name;
    if (t == ColumnType::VarChar)
        c.maxLength = len;
    else if (t == ColumnType::Double) {
        c.maxLength = 8;
        c.fixedLength = true;
        c.precision = 15;
    } else if (t == ColumnType::Integer) {
        c.maxLength = 4;
        c.fixedLength = true;
        c.precision = 10;
    }
    return c;
}

// The slip-summary shape: 14 columns with Chinese names.
std::string makeDocument(int rows)
{
    // Fourteen columns; each row below appends its values in this same order.
    std::vector<Column> cols = {
        col("收费ID", ColumnType::Integer),      col("收费日期", ColumnType::VarChar, 10),
        col("机构编码", ColumnType::VarChar, 4), col("机构名称", ColumnType::VarChar, 40),
        col("家庭编号", ColumnType::VarChar, 16), col("个人编号", ColumnType::VarChar, 18),
        col("姓名", ColumnType::VarChar, 20),    col("性别", ColumnType::VarChar, 2),
        col("年龄", ColumnType::Integer),        col("总金额", ColumnType::Double),
        col("补偿金额", ColumnType::Double),     col("退费标记", ColumnType::VarChar, 1),
        col("操作员", ColumnType::VarChar, 20),  col("乡镇名称", ColumnType::VarChar, 20),
    };
    std::string out;
    RowsetWriter w(out);
    w.begin(cols);
    static const char *names[] = {"张三丰", "李四", "王小明", "赵丽华", "陈建国"};
    static const char *towns[] = {"城关镇", "东岭乡", "西河镇", "南山乡"};
    char buf[64];
    // Every value is derived from i, so a given row count always produces the same document.
    for (int i = 0; i < rows; ++i) {
        std::vector<Variant> v;
        v.reserve(14);
        v.emplace_back(i + 1);
        // The day stays at 28 or below so every date is real: i = 13 gives "2026-02-14".
        std::snprintf(buf, sizeof buf, "2026-%02d-%02d", i % 12 + 1, i % 28 + 1);
        v.emplace_back(std::string(buf));
        std::snprintf(buf, sizeof buf, "%04d", i % 300);
        v.emplace_back(std::string(buf));
        v.emplace_back(std::string(towns[i % 4]) + "卫生院");
        // Four consecutive rows share one family number. The person number appends i % 4, so rows
        // 8 to 11 share a family and end in 00 to 03.
        std::snprintf(buf, sizeof buf, "3412250%09d", i / 4);
        v.emplace_back(std::string(buf));
        std::snprintf(buf, sizeof buf, "3412250%09d%02d", i / 4, i % 4);
        v.emplace_back(std::string(buf));
        v.emplace_back(std::string(names[i % 5]));
        v.emplace_back(std::string(i % 2 ? "男" : "女"));
        v.emplace_back(i % 90);
        v.emplace_back((i % 1000) * 1.37);
        v.emplace_back((i % 1000) * 0.5);
        // Every fiftieth row carries "1" in this column.
        v.emplace_back(std::string(i % 50 ? "0" : "1"));
        v.emplace_back(std::string("操作员") + std::to_string(i % 7));
        v.emplace_back(std::string(towns[i % 4]));
        w.row(v);
    }
    w.end();
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // 100000 rows by default. atoi turns a non-number into 0, giving an empty rowset.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string doc = makeDocument(rows);
    TRemoteCommand reply;
    reply.StatusFlag = 1;
    reply.Data = doc;
    std::string message;
    // The reply is serialized and compressed here. Both reading paths below work from this one
    // message.
    reply.SaveToStream(message);
    std::printf("rowset: %d rows, document %.1f MB, compressed message %.1f MB\n", rows, doc.size() / 1e6,
                message.size() / 1e6);
    const long rssBefore = peakRssMb();

    // Bare: inflate + pugixml parse of the same document.
    double bare = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = Clock::now();
        // The output buffer holds the whole document plus a margin, so a single inflate call with
        // Z_FINISH can finish.
        std::string plain(doc.size() + 200, '\0');
        z_stream zs{};
        inflateInit(&zs);
        // The message's first four bytes are skipped and the rest is fed to zlib as one stream.
        zs.next_in = reinterpret_cast<Bytef *>(message.data() + 4);
        zs.avail_in = static_cast<uInt>(message.size() - 4);
        zs.next_out = reinterpret_cast<Bytef *>(plain.data());
        zs.avail_out = static_cast<uInt>(plain.size());
        inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        pugi::xml_document x;
        // Parses only the total_out bytes actually inflated, not the padded buffer.
        x.load_buffer(plain.data(), zs.total_out, pugi::parse_cdata | pugi::parse_escapes, pugi::encoding_utf8);
        // Each figure is the best of three runs.
        bare = std::min(bare, seconds(t0, Clock::now()));
    }

    // Ours: message -> rows as they are inflated -> dataset.
    double streamed = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = Clock::now();
        {
            // The rows are parsed into the sink while the message inflates, and the query adopts
            // them without parsing again. The inner scope means the time includes freeing them.
            RowsetSink sink;
            TRemoteCommand r;
            // A false return means the rows were not read as they arrived, so the figure would not
            // measure the streaming path.
            if (!r.LoadFromStreamInto(message, sink)) {
                std::fprintf(stderr, "the rows were not read as they came\n");
                return 1;
            }
            TVereriVedQuery q;
            q.AdoptRowset(std::move(sink.rows()));
        }
        streamed = std::min(streamed, seconds(t0, Clock::now()));
    }

    // The same in two steps: the whole message, then the document.
    double ours = 1e9, inflatePart = 1e9, loadPart = 1e9;
    int count = 0;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = Clock::now();
        {
            TRemoteCommand r;
            r.LoadFromStream(message);
            auto t1 = Clock::now();
            TVereriVedQuery q;
            std::string err = q.LoadRowset(r.Data);
            if (!err.empty()) {
                std::fprintf(stderr, "load failed: %s\n", err.c_str());
                return 1;
            }
            count = q.RecordCount();
            auto t2 = Clock::now();
            // t0 to t1 covers inflating the whole message, and t1 to t2 covers parsing the
            // document. The total also includes destruction at the end of the scope, which is the
            // "freeing the rest" line.
            inflatePart = std::min(inflatePart, seconds(t0, t1));
            loadPart = std::min(loadPart, seconds(t1, t2));
        }
        ours = std::min(ours, seconds(t0, Clock::now()));
    }
    std::printf("  bare inflate + pugixml parse: %.3f s\n", bare);
    // count comes from the two-step loop, which read the same message, so it also serves for the
    // streamed rows per second.
    std::printf("  message to dataset:           %.3f s  (%.0f rows/s, %.1f MB/s of XML, ratio %.2fx)\n", streamed,
                count / streamed, doc.size() / 1e6 / streamed, streamed / bare);
    std::printf("  the same in two steps:        %.3f s  (ratio %.2fx)\n", ours, ours / bare);
    std::printf("    of which inflating %.3f s, loading %.3f s, freeing the rest\n", inflatePart, loadPart);

    // Request of 1 MB: a statement with a large text parameter.
    std::string big(1 << 20, 'a');
    // Every seventh byte cycles through the alphabet, so the parameter is not one repeated letter.
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 26);
    double req = 1e9;
    size_t msgSize = 0;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = Clock::now();
        TVereriVedQuery q;
        q.SQL.Add("insert into bigtext(txt) values(:t)");
        q.ParamByName("t").setValue(Variant(big));
        TRemoteCommand c;
        c.CommandCode = cmdExecute;
        c.Data = q.WriteRequest();
        std::string m;
        c.SaveToStream(m);
        msgSize = m.size();
        req = std::min(req, seconds(t0, Clock::now()));
    }
    // The parameter is 1 MiB, so 1.0 / req is given as MB per second.
    std::printf("request of 1 MB: %.4f s (%.1f MB/s), message %.2f MB\n", req, 1.0 / req, msgSize / 1e6);
    std::printf("peak memory: %ld MB (%ld MB before loading)\n", peakRssMb(), rssBefore);
    return 0;
}
