// Report templates as read from a file: the byte-preserving XML reader and
// the template model built on it.
#include "report/fr3document.h"
#include "report/template.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        report::Template t = report::Template::fromBytes(std::string(reinterpret_cast<const char *>(data), size), "fuzz.fr3");
        (void)t;
    } catch (const report::ReportError &) {
    }
    return 0;
}
