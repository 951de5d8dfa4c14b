/*
 * Reads QVCONFIG.ini into a ClientConfig. A missing file or a bad port returns only an error
 * message; every other key falls back to a default or to empty.
 */
#include "client/shell/clientconfig.h"

#include "common/format.h"
#include "common/inifile.h"
#include "common/regioncode.h"

namespace qlnb::shell {

ConfigResult readClientConfig(const std::string &path)
{
    ConfigResult r;
    common::IniFile ini;
    if (!ini.load(path)) {
        r.error = "找不到配置文件 " + path + "，或无法读取。\n请在程序所在的文件夹中放置配置文件 QVCONFIG.ini，"
                  "在 [Database] 节中填写服务器地址（ServerName）和端口（Password）。";
        return r;
    }
    const std::string portText = ini.readString("Database", "Password");
    if (portText.empty()) {
        r.error = "配置文件 " + path + " 的 [Database] 节中没有服务器端口（Password 项），无法连接服务器。";
        return r;
    }
    // The port has no default, so it must be present. Text such as "abc" gives no number, and
    // "70000" fails the range check.
    const auto port = common::parseInt(portText);
    if (!port || *port < 1 || *port > 65535) {
        r.error = "配置文件 " + path + " 的 [Database] 节中服务器端口（Password 项）为“" + portText
                  + "”，不是 1 到 65535 之间的整数，无法连接服务器。";
        return r;
    }
    ClientConfig c;
    c.serverName = ini.readString("Database", "ServerName");
    c.port = *port;
    c.databaseName = ini.readString("Database", "DatabaseName");
    c.regionKey = ini.readString("Client", "RegionKey", common::kDefaultRegionKey);
    // A key written with an empty value also falls back to the default.
    if (c.regionKey.empty())
        c.regionKey = common::kDefaultRegionKey;
    c.makerSite = ini.readString("Client", "MakerSite", kDefaultMakerSite);
    if (c.makerSite.empty())
        c.makerSite = kDefaultMakerSite;
    c.noticePage = ini.readString("Client", "NoticePage");
    // Trimmed, so that a value of only spaces counts as empty, which means no PDF copies.
    c.pdfFolder = common::trimmed(ini.readString("Print", "PdfFolder"));
    r.config = std::move(c);
    return r;
}

} // namespace qlnb::shell
