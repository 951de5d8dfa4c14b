// A request or reply message as it comes off the wire: the header, the zlib
// body and the fields it declares. Any input ends in a message or in the
// layer's own exception, within the size the reader is given.
#include "vererived/protocol.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    vv::TRemoteCommand c;
    try {
        c.LoadFromStream(std::string_view(reinterpret_cast<const char *>(data), size), 16u << 20);
        std::string again;
        c.SaveToStream(again);
    } catch (const vv::Error &) {
    }
    return 0;
}
