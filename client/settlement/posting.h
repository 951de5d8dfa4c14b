#pragma once
// Posting a slip: the charge lines, the slip summary and the family
// account's yearly usage written in one server transaction, with the slip
// number drawn inside it.

#include "common/money.h"
#include "vererived/connection.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace qlnb::settlement {

struct PostingLine {
    std::string code, name, packSize, unit;
    int quantity = 0;
    double price = 0;     ///< as typed
    common::Money amount; ///< as the line list holds it ("0.00")
    common::Money payment;
};

struct PostingInput {
    std::string institutionCode;
    int institutionLevel = 0;
    std::string villageCode, townshipCode;
    std::string serverDate; ///< yyyy-MM-dd
    std::string certificate, family, person, name, sex;
    std::string balanceLeft;  ///< text written to grndlj
    std::string yearPaidText; ///< text written to jtndlj
    common::Money slipTotal;
    common::Money slipPayment;
    std::vector<PostingLine> lines;
};

/// The commit was sent but its answer did not arrive: the slip may or may
/// not be stored; the caller asks the database before posting again.
struct CommitUnconfirmed : std::runtime_error {
    CommitUnconfirmed(const std::string &what, std::string number)
        : std::runtime_error(what), slipNumber(std::move(number))
    {
    }
    std::string slipNumber;
};

/// Writes the slip and returns its number (institution code + counter of
/// at least seven digits). On any failure the transaction is rolled back
/// and the error is thrown: nothing of the slip is stored and no number is
/// used up.
std::string postSlip(vv::TVereriVedConnection &connection, const PostingInput &in);

struct RefundInput {
    std::string institutionCode;
    std::string certificate, slipNumber;
    std::string serverDate; ///< today on the server, yyyy-MM-dd: only a slip of today is refunded
};

enum class RefundResult {
    Refunded,
    NoSuchSlip,      ///< no unrefunded slip of today with that certificate and number
    AlreadyRefunded, ///< another desk refunded it first
    NoAccount,       ///< the family's account row is gone
    NothingPaid,     ///< the account has no payment recorded to take back from
};

/// Marks the slip refunded and takes its account payment back from the
/// family's account as it stands, in one server transaction; nothing is
/// written unless the result is Refunded. Server errors are thrown (after
/// a rollback).
RefundResult refundSlip(vv::TVereriVedConnection &connection, const RefundInput &in);

/// The slip number for a counter value: "0101" and 123 give "01010000123".
std::string slipNumberOf(const std::string &institutionCode, long long counter);

} // namespace qlnb::settlement
