// The dialect translation of a client's statement. Besides not crashing, the
// translated text must stay within a constant factor of the input: the
// translation refuses anything longer, and that refusal must never happen.
#include "server/sqldialect.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        vvs::Translation t = vvs::translateToSqlite(std::string_view(reinterpret_cast<const char *>(data), size));
        (void)t;
    } catch (const vvs::DialectError &e) {
        if (std::strstr(e.what(), "becomes too long in translation"))
            std::abort();
    }
    return 0;
}
