#pragma once
// Saving a delivery request: a new delivery number drawn inside the
// request's transaction and one ypps row per line, not yet approved.

#include "vererived/connection.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace qlnb::delivery {

struct RequestLine {
    std::string code, name, packSize, unit, form, pinyin;
    int quantity = 0;
};

/// Refused before anything is written (an empty list, a day's numbers used up).
struct RequestRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The commit was sent but its answer did not arrive: the request may or
/// may not be stored; the caller asks the database (requestStored) before
/// saying anything.
struct RequestUnconfirmed : std::runtime_error {
    RequestUnconfirmed(const std::string &what, std::string number)
        : std::runtime_error(what), requestNumber(std::move(number))
    {
    }
    std::string requestNumber;
};

/// Whether the request of that number is stored for the institution;
/// throws when the database cannot be asked.
bool requestStored(vv::TVereriVedConnection &connection, const std::string &number, const std::string &institutionCode);

/// The delivery number after last for a request made on day (yyyyMMdd):
/// day + "0001" when last is of an earlier day, else last + 1. Throws
/// RequestRefused when the day's 9999 numbers are used up.
std::string nextDeliveryNumber(const std::string &last, const std::string &day);

/// Stores the request and returns its delivery number. The number is drawn
/// inside the transaction (two institutions saving at once never share one)
/// and a failed save leaves neither rows nor a used number. date is
/// yyyy-MM-dd, time HH:mm:ss.
std::string saveRequest(vv::TVereriVedConnection &connection, const std::string &institutionCode,
                        const std::vector<RequestLine> &lines, const std::string &date, const std::string &time);

} // namespace qlnb::delivery
