// The component stream of a command description (statement, parameters,
// options) as the server reads it from a request.
#include "vererived/compstream.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        vv::CommandDescription d = vv::readCommandDescription(std::string_view(reinterpret_cast<const char *>(data), size));
        (void)d;
    } catch (const vv::StreamError &) {
    }
    return 0;
}
