#pragma once
// The money of the visit being settled: what the family account still
// holds for this slip, the running totals, and the rule that pays each line
// from the account as far as it reaches. Every amount is whole fen, so a
// balance used up is exactly 0.

#include "common/money.h"

#include <vector>

namespace qlnb::settlement {

using common::Money;

struct SlipState {
    /// The balance when the participant was chosen (carry-over + allotment
    /// − already paid this year); the lines are paid from it in order.
    Money InitialBalance;
    /// Money still available to this slip; falls by every line's whole
    /// amount, so it can run below 0.
    Money AccountBalance;
    Money SlipTotal;
    Money SlipAccountPayment;
    /// Paid from the family account earlier this year.
    Money YearAccountPaid;

    /// A new slip for a participant.
    void start(Money balance, Money yearPaid);
    /// Pays a line of this amount: the account pays all of it while the
    /// balance exceeds it, else what the balance still holds, nothing once
    /// the balance is used up. Returns the line's account payment.
    Money addLine(Money amount);
    /// Applies the adding rule afresh to the line amounts, in order, from
    /// the initial balance; returns each line's payment.
    std::vector<Money> recompute(const std::vector<Money> &amounts);
};

/// The account payment of a line of amount when the balance stands at
/// balance.
Money linePayment(Money balance, Money amount);

} // namespace qlnb::settlement
