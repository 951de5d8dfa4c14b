#pragma once
// The money of the visit being settled: what the family account still
// holds for this slip, the running totals, and the rule that pays each line
// from the account as far as it reaches.

#include <vector>

namespace qlnb::settlement {

struct SlipState {
    /// The balance when the participant was chosen (carry-over + allotment
    /// − already paid this year); the lines are paid from it in order.
    double InitialBalance = 0;
    /// Money still available to this slip; falls by every line's whole
    /// amount, so it can run below 0.
    double AccountBalance = 0;
    double SlipTotal = 0;
    double SlipAccountPayment = 0;
    /// Paid from the family account earlier this year.
    double YearAccountPaid = 0;

    /// A new slip for a participant.
    void start(double balance, double yearPaid);
    /// Pays a line of this amount: the account pays all of it while the
    /// balance exceeds it, else what the balance still holds, nothing once
    /// the balance is used up. Returns the line's account payment.
    double addLine(double amount);
    /// Applies the adding rule afresh to the line amounts, in order, from
    /// the initial balance; returns each line's payment.
    std::vector<double> recompute(const std::vector<double> &amounts);
};

/// The account payment of a line of amount when the balance stands at
/// balance.
double linePayment(double balance, double amount);

} // namespace qlnb::settlement
