#pragma once
// A failure of a database statement, in the server's error codes (see
// session.h), whichever database it came from.

#include <string>

namespace vvs {

struct DbError {
    int code;
    std::string text;
};

} // namespace vvs
