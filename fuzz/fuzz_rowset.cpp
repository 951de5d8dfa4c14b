// Rowset documents: a reply's rows and a client's change document, under
// the limits the server applies; what loads is written back out again.
#include "vererived/rowset.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    vv::RowsetLimits limits;
    limits.maxColumns = 1024;
    limits.maxRows = 100000;
    limits.maxCells = 1000000;
    vv::Rowset r;
    const std::string error = r.load(std::string_view(reinterpret_cast<const char *>(data), size), limits);
    if (error.empty()) {
        std::string kinds;
        (void)r.saveXml();
        (void)r.buildDelta(kinds);
    }
    return 0;
}
