// Rowset documents: a reply's rows and a client's change document, under
// the limits the server applies; what loads is written back out again. The
// same document given in pieces (cut where its first byte says) must load
// as it does whole, or make the piecewise loader stop.
#include "vererived/rowset.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    vv::RowsetLimits limits;
    limits.maxColumns = 1024;
    limits.maxRows = 100000;
    limits.maxCells = 1000000;
    const std::string_view doc(reinterpret_cast<const char *>(data), size);
    vv::Rowset r;
    const std::string error = r.load(doc, limits);
    std::string saved;
    if (error.empty()) {
        std::string kinds;
        saved = r.saveXml();
        (void)r.buildDelta(kinds);
    }
    const std::size_t step = size ? data[0] % 97 + 1 : 1;
    vv::RowsetLoader loader(limits);
    bool fed = true;
    for (std::size_t at = 0; at < size && fed; at += step)
        fed = loader.feed(doc.substr(at, step));
    vv::Rowset pieces;
    if (fed && loader.finish(pieces)) {
        // What the piecewise loader reads, the whole-document path reads alike.
        if (!error.empty() || pieces.saveXml() != saved)
            std::abort();
    }
    return 0;
}
