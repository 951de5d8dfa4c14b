#pragma once
// QVCONFIG.ini, the configuration file beside the client's executable:
//
//   [Database]
//   ServerName=127.0.0.1     server address (empty: 127.0.0.1)
//   Password=8008            the server's TCP port (the key's name is historic)
//   DatabaseName=dori_qlnb   server-side connection name
//
//   [Client]                 optional; every key has a built-in default
//   RegionKey=...            key of the scrambled region code in the settings row
//   MakerSite=...            where the upgrade message sends people for a new version
//   NoticePage=...           address the notice window loads in its hidden panel
//
//   [Print]                  optional
//   PdfFolder=DIR            every print the client prepares also goes into a PDF
//                            in this folder (relative: beside the configuration file)
//
// Sections and keys are matched without regard to letter case.

#include <optional>
#include <string>
#include <string_view>

namespace qlnb::shell {

inline constexpr std::string_view kConfigFileName = "QVCONFIG.ini";
inline constexpr std::string_view kDefaultMakerSite = "门诊统筹收费系统服务网站（http://www.example.com/qlnb/）";

struct ClientConfig {
    std::string serverName;   ///< empty: the connection keeps 127.0.0.1
    int port = 8008;
    std::string databaseName;
    std::string regionKey;
    std::string makerSite;
    std::string noticePage;
    std::string pdfFolder; ///< empty: no PDF copies of prints
};

struct ConfigResult {
    std::optional<ClientConfig> config;
    /// Why there is no configuration: a message for the person at the desk.
    std::string error;
};

/// Reads the file. A missing file, or a port that is missing, not a whole
/// number or outside 1 to 65535, gives an error and no configuration.
ConfigResult readClientConfig(const std::string &path);

} // namespace qlnb::shell
