/*
 * Pays each slip line from the family account up to the balance left, and recompute replays the
 * lines from the starting balance so the totals match the list as it now stands.
 */
#include "client/settlement/slipstate.h"

namespace qlnb::settlement {

Money linePayment(Money balance, Money amount)
{
    if (balance <= Money{})
        return Money{};
    return balance > amount ? amount : balance;
}

void SlipState::start(Money balance, Money yearPaid)
{
    InitialBalance = AccountBalance = balance;
    YearAccountPaid = yearPaid;
    SlipTotal = SlipAccountPayment = Money{};
}

Money SlipState::addLine(Money amount)
{
    const Money payment = linePayment(AccountBalance, amount);
    // With a balance of 30 and a line of 50, the line pays 30 and the balance goes to −20, so
    // every later line pays 0.
    AccountBalance -= amount;
    SlipTotal += amount;
    SlipAccountPayment += payment;
    return payment;
}

std::vector<Money> SlipState::recompute(const std::vector<Money> &amounts)
{
    AccountBalance = InitialBalance;
    SlipTotal = SlipAccountPayment = Money{};
    std::vector<Money> payments;
    payments.reserve(amounts.size());
    for (Money a : amounts)
        payments.push_back(addLine(a));
    return payments;
}

} // namespace qlnb::settlement
