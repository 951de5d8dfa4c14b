// Writes the seed inputs of the harnesses that need encoded ones: messages,
// command descriptions and whole requests as the client sends them, and the
// statements of the dialect translation. Run by scripts/fuzz.sh:
//   make_seeds OUTDIR
#include "vererived/compstream.h"
#include "vererived/protocol.h"
#include "vererived/rowset.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Creates the directory on every call so each corpus subdirectory exists before its first file.
// The temporary stream is closed at the end of the statement, and binary mode keeps the bytes
// unchanged.
void write(const fs::path &dir, const std::string &name, const std::string &bytes)
{
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Statements of the shapes the client sends.
const std::vector<std::string> kStatements = {
    "select qt9 from xtsz",
    "select czybm, ddmc from czyxx where czybm=:czybm",
    "update xtsz set sfid=sfid+1",
    "select top 10 sfid, ypzje from mzhzxx where sfrq between :date1 and :date2 and tfbj=:tfbj order by sfid",
    "select ISNULL(sum(ypzje),0) as je, count(DISTINCT czybm) as n from mzhzxx where sfrq>=CONVERT(varchar(10), getdate(), 120)",
    "select ddmc from czyxx where ddmc like :name + '%' and qt1=1",
    "select dateadd(month, 1, sfrq), datediff(day, sfrq, getdate()), right(sfid, 4), space(2) + 'x' from mzhzxx",
    "insert into czyxx (czybm, ddmc, qt1) values (:bm, N'新卫生室', 0)",
    "select [sfid], CAST(ypzje AS decimal(10,2)) from mzhzxx (NOLOCK) where sfid like '0101[_]%'",
};

// Every description carries the same single parameter czybm, a four-byte string "0101", whether or
// not the statement names it. A CommandTimeout of 0 is passed as is.
vv::CommandDescription describe(const std::string &sql)
{
    vv::CommandDescription d;
    d.CommandText = sql;
    d.CommandTimeout = 0;
    vv::ParameterDesc p;
    p.Name = "czybm";
    p.DataType = vv::FieldType::ftString;
    p.Size = 4;
    p.Value = vv::Variant(std::string("0101"));
    d.Parameters.push_back(p);
    return d;
}

// Wraps data in a remote command with the given code and a fixed connection name, and returns the
// bytes SaveToStream writes.
std::string message(std::int16_t code, const std::string &data)
{
    vv::TRemoteCommand c;
    c.CommandCode = code;
    c.Data = data;
    c.ConnectionName = "dori_qlnb";
    std::string out;
    c.SaveToStream(out);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // Exits with 2 when the output directory is not the only argument.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTDIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    int n = 0;
    // Each statement yields four seeds under the same name; ++n makes the first one seed1.
    for (const std::string &sql : kStatements) {
        const std::string name = "seed" + std::to_string(++n);
        write(out / "dialect", name, sql);
        std::string desc;
        vv::writeCommandDescription(describe(sql), desc);
        write(out / "compstream", name, desc);
        // rfind with position 0 is a prefix test, and it matches lowercase only. "select qt9 from
        // xtsz" becomes cmdOpen; the update and insert statements become cmdExecute.
        const std::int16_t code = sql.rfind("select", 0) == 0 ? vv::cmdOpen : vv::cmdExecute;
        write(out / "message", name, message(code, desc));
        // The message and request corpora receive identical bytes for each statement.
        write(out / "request", name, message(code, desc));
    }
    // Transaction commands carry no data. Each file is named from the numeric value of its code,
    // as "tx" followed by that number.
    for (std::int16_t code : {vv::cmdBeginTrans, vv::cmdCommitTrans, vv::cmdRollbackTrans})
        write(out / "request", "tx" + std::to_string(code), message(code, std::string()));
    // A change document: an inserted and an updated row of czyxx.
    vv::Rowset r;
    // The schema makes czybm a four-character key column and ddmc a nullable column of 40. The
    // data holds one plain row and one row inside rs:insert.
    const std::string doc =
        "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
        "xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'><s:Schema id='RowsetSchema'>"
        "<s:ElementType name='row' content='eltOnly' rs:updatable='true'>"
        "<s:AttributeType name='czybm' rs:number='1' rs:basetable='czyxx' rs:basecolumn='czybm' rs:keycolumn='true'>"
        "<s:datatype dt:type='string' dt:maxLength='4'/></s:AttributeType>"
        "<s:AttributeType name='ddmc' rs:number='2' rs:nullable='true' rs:basetable='czyxx' rs:basecolumn='ddmc'>"
        "<s:datatype dt:type='string' dt:maxLength='40'/></s:AttributeType><s:extends type='rs:rowbase'/>"
        "</s:ElementType></s:Schema><rs:data><z:row czybm='0101' ddmc='a'/><rs:insert><z:row czybm='0300' ddmc='b'/>"
        "</rs:insert></rs:data></xml>";
    write(out / "rowset", "change", doc);
    // The same document is also sent as the data of an apply-updates request.
    write(out / "request", "change", message(vv::cmdApplyUpdates, doc));
    return 0;
}
