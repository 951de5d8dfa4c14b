#include "client/settlement/slipstate.h"

namespace qlnb::settlement {

double linePayment(double balance, double amount)
{
    if (balance <= 0)
        return 0;
    return balance > amount ? amount : balance;
}

void SlipState::start(double balance, double yearPaid)
{
    InitialBalance = AccountBalance = balance;
    YearAccountPaid = yearPaid;
    SlipTotal = SlipAccountPayment = 0;
}

double SlipState::addLine(double amount)
{
    const double payment = linePayment(AccountBalance, amount);
    AccountBalance -= amount;
    SlipTotal += amount;
    SlipAccountPayment += payment;
    return payment;
}

std::vector<double> SlipState::recompute(const std::vector<double> &amounts)
{
    AccountBalance = InitialBalance;
    SlipTotal = SlipAccountPayment = 0;
    std::vector<double> payments;
    payments.reserve(amounts.size());
    for (double a : amounts)
        payments.push_back(addLine(a));
    return payments;
}

} // namespace qlnb::settlement
