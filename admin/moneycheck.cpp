/*
 * Compares each family's yearly account usage with the sum of its slips' payments, and finds
 * stored amounts that are not whole fen, optionally rounding them. checkMoney first runs
 * findResidues over every place from placesToCheck, repairing as it goes. It then sums the slips
 * per family from mzhzxx and walks chfyjzxx against those sums. printMoneyCheck only formats the
 * MoneyCheck that checkMoney returns. Values come back as text on PostgreSQL and as doubles on
 * SQLite, so most steps branch on db.postgres().
 */
#include "admin/moneycheck.h"

#include "admin/schema.h"
#include "common/format.h"
#include "common/money.h"

#include <map>

namespace vvadmin {

namespace {

using common::Money;

// A money value of a result column: PostgreSQL hands numeric over as exact
// text, SQLite as a double.
struct Stored {
    std::string text;
    std::optional<Money> money;
};

// The text keeps the stored form for reports; on SQLite it is the shortest decimal that reads back
// to the same double. money is empty when the value does not convert to Money.
Stored storedAt(Database &db, Statement &st, int column)
{
    if (db.postgres()) {
        std::string t = st.text(column);
        return {t, Money::parse(t)};
    }
    const double v = st.real(column);
    return {common::shortestDecimal(v), Money::fromDouble(v)};
}

struct Place {
    std::string table, column, keySql, keyLabel;
    bool text = false; ///< a number written as text (grndlj, jtndlj)
};

// The list holds the two account columns, then the two float columns and the two text running
// totals for each of mzhzxx, every archive table and mzsfxx. With one archive table that makes 2 +
// 4 × 3 = 14 places.
std::vector<Place> placesToCheck(Database &db)
{
    std::vector<Place> places{{"chfyjzxx", "bndzfy", "jtbh", "family"}, {"chfyjzxx", "jzzfy", "jtbh", "family"}};
    auto slipTable = [&](const std::string &t, const std::string &keySql, const std::string &label) {
        for (const char *c : {"ypzje", "ypbcje"})
            places.push_back({t, c, keySql, label});
        for (const char *c : {"grndlj", "jtndlj"})
            places.push_back({t, c, keySql, label, true});
    };
    slipTable("mzhzxx", "sfid", "slip");
    for (const auto &a : archiveTables(db))
        slipTable(a, "sfid", "slip");
    // Charge lines are named by slip and drug code together; coalesce stops a NULL ypbm from
    // making the whole label NULL.
    slipTable("mzsfxx", "sfid || ' ' || coalesce(ypbm, '')", "slip line");
    return places;
}

// Rows of one place whose value is not whole fen.
void findResidues(Database &db, const Place &p, bool repair, MoneyCheck &out, const std::function<void()> &beforeRepair)
{
    const bool pg = db.postgres();
    // Rows are addressed by their physical row id, so a repair reaches exactly the row that was
    // read, even in mzsfxx, which has no primary key.
    const std::string row = pg ? "ctid::text" : "rowid";
    const std::string quoted = "\"" + p.table + "\"";
    std::string where;
    if (p.text)
        // Only texts with three decimals or more, or an exponent, can be
        // off the fen; the rest is not read.
        where = p.column + " LIKE '%.___%' OR " + p.column + (pg ? " ILIKE '%e%'" : " LIKE '%e%'");
    else if (pg)
        where = p.column + " IS NOT NULL AND " + p.column + "::numeric <> round(" + p.column + "::numeric, 2)";
    else
        where = p.column + " IS NOT NULL AND " + p.column + " <> round(" + p.column + ", 2)";
    // PostgreSQL numeric is read as text to keep it exact; SQLite floats are read as doubles.
    const std::string value = pg && !p.text ? p.column + "::text" : p.column;
    auto st = db.prepare("SELECT " + row + ", " + p.keySql + ", " + value + " FROM " + quoted + " WHERE " + where);

    struct Found {
        std::string row;
        std::int64_t rowid = 0;
        double old = 0;
        Residue residue;
    };
    std::vector<Found> found;
    while (st.step()) {
        Found f;
        f.residue.table = p.table;
        f.residue.column = p.column;
        f.residue.key = p.keyLabel + " " + st.text(1);
        if (pg)
            f.row = st.text(0);
        else
            f.rowid = st.integer(0);
        std::optional<Money> rounded;
        // The SQL filter only narrows the rows: a text such as 12.500 matches the LIKE, so
        // wholeFen decides here whether it is really off the fen.
        if (p.text || pg) {
            f.residue.stored = st.text(2);
            if (common::wholeFen(f.residue.stored))
                continue;
            rounded = Money::parse(f.residue.stored);
            if (!rounded)
                continue; // not a number at all: nothing a rounding mends
            f.residue.rounded = rounded->general();
        } else {
            f.old = st.real(2);
            rounded = Money::fromDouble(f.old);
            if (!rounded || rounded->toDouble() == f.old)
                continue; // the nearest double of a whole fen is no residue
            f.residue.stored = common::shortestDecimal(f.old);
            f.residue.rounded = rounded->general();
        }
        found.push_back(std::move(f));
    }
    // When repair is off or nothing was found, nothing is written and beforeRepair is not called.
    if (repair && !found.empty()) {
        if (beforeRepair)
            beforeRepair();
        Transaction tx(db);
        // Each row is changed only while it holds what was read.
        auto up = db.prepare(pg ? "UPDATE " + quoted + " SET " + p.column + " = ?1 WHERE ctid = CAST(?2 AS tid) AND " +
                                      p.column + "::text = ?3"
                                : "UPDATE " + quoted + " SET " + p.column + " = ?1 WHERE rowid = ?2 AND " + p.column +
                                      " = ?3");
        for (Found &f : found) {
            // Texts, and numbers on PostgreSQL, go as text; a SQLite float
            // as the double nearest to the fen.
            if (pg || p.text)
                up.bind(1, f.residue.rounded);
            else
                up.bind(1, Money::parse(f.residue.rounded)->toDouble());
            // The row id and the old value are bound in the same type they were read in, so the
            // WHERE compares like with like.
            if (pg)
                up.bind(2, f.row);
            else
                up.bind(2, f.rowid);
            if (pg || p.text)
                up.bind(3, f.residue.stored);
            else
                up.bind(3, f.old);
            up.run();
            // A change count other than one means the row no longer held the value that was read.
            // The residue then stays unrepaired, and printMoneyCheck reports it as changed
            // meanwhile.
            if (db.changes() == 1)
                f.residue.repaired = true;
            else
                ++out.changedMeanwhile;
        }
        tx.commit();
    }
    // Every residue found is reported, whether it was repaired or not.
    for (Found &f : found)
        out.residues.push_back(std::move(f.residue));
}

} // namespace

MoneyCheck checkMoney(Database &db, int year, bool repair, const std::function<void()> &beforeRepair)
{
    if (year < 1000 || year > 9999)
        throw AdminError("the year must have four digits, not " + std::to_string(year));
    MoneyCheck out;
    out.year = year;
    const bool pg = db.postgres();

    // Residues first: a repair makes the accounts below comparable to the fen.
    for (const Place &p : placesToCheck(db))
        findResidues(db, p, repair, out, beforeRepair);

    struct Slips {
        long long count = 0;
        Stored paid;
    };
    std::map<std::string, Slips> slips;
    // Only slips not refunded (tfbj NULL or 0) whose sfrq starts with the year are counted; for
    // 2023 the pattern is '2023-%'. Each payment is rounded to the fen before summing, so stored
    // residues do not shift the comparison.
    auto st = db.prepare(std::string("SELECT jtxh, count(*), sum(round(") + (pg ? "ypbcje::numeric" : "ypbcje") +
                         ", 2)) FROM mzhzxx WHERE coalesce(tfbj, 0) = 0 AND sfrq LIKE ?1 GROUP BY jtxh");
    st.bind(1, std::to_string(year) + "-%");
    while (st.step()) {
        Slips &s = slips[st.text(0)];
        s.count = st.integer(1);
        // If all of a family's slips have NULL ypbcje, the sum is NULL, which is treated as
        // nothing paid.
        s.paid = st.isNull(2) ? Stored{"0", Money{}} : storedAt(db, st, 2);
        out.slips += s.count;
    }

    auto accounts = db.prepare("SELECT jtbh, bndzfy FROM chfyjzxx ORDER BY jtbh");
    while (accounts.step()) {
        ++out.families;
        const std::string family = accounts.text(0);
        std::optional<Stored> stored;
        if (!accounts.isNull(1))
            stored = storedAt(db, accounts, 1);
        // A NULL bndzfy counts as zero. A value that does not convert becomes the limit amount,
        // and the second test below reports it in any case.
        const Money have = stored ? stored->money.value_or(Money::fromFen(Money::kLimitFen)) : Money{};
        auto it = slips.find(family);
        const Money paid = it == slips.end() ? Money{} : it->second.paid.money.value_or(Money{});
        if (have != paid || (stored && !stored->money))
            out.differences.push_back({family, stored ? std::optional<std::string>(stored->text) : std::nullopt, false,
                                       paid.general(), it == slips.end() ? 0 : it->second.count});
        // Matched families are erased, so whatever stays in slips after the loop has slips but no
        // account row.
        if (it != slips.end())
            slips.erase(it);
    }
    for (const auto &[family, s] : slips)
        out.differences.push_back({family, std::nullopt, true, s.paid.money.value_or(Money{}).general(), s.count});
    return out;
}

void printMoneyCheck(const MoneyCheck &c, bool repair, std::ostream &out)
{
    // The summary line comes first, so the reader sees the totals even when there are no findings.
    out << "year " << c.year << ": " << c.families << " family accounts, " << c.slips
        << " slips not refunded\n";
    for (const auto &d : c.differences) {
        if (d.accountMissing)
            out << "family " << d.family << ": " << d.slips << " slip(s) paid " << d.slipsPaid
                << " from the account this year, but the family has no account row\n";
        else
            out << "family " << d.family << ": the account shows " << (d.stored ? *d.stored : std::string("nothing"))
                << " paid this year, its slips " << d.slipsPaid << " (" << d.slips << " slip(s))\n";
    }
    long long repaired = 0;
    for (const auto &r : c.residues) {
        out << r.table << "." << r.column << ", " << r.key << ": " << r.stored;
        if (r.repaired) {
            out << " rounded to " << r.rounded << "\n";
            ++repaired;
        } else {
            // Without repair, every residue lands here. With repair, only residues whose row
            // changed before the update reached it land here.
            out << " is not whole fen (" << r.rounded << (repair ? "; changed meanwhile, left alone" : "") << ")\n";
        }
    }
    if (c.differences.empty() && c.residues.empty()) {
        out << "every account agrees with its slips and every amount is whole fen\n";
        return;
    }
    out << c.differences.size() << " account(s) differ from their slips; " << c.residues.size()
        << " stored amount(s) not whole fen";
    // The repair count comes from the printed residues flagged repaired, not from
    // changedMeanwhile.
    if (repair)
        out << ", " << repaired << " rounded";
    else if (!c.residues.empty())
        out << " (\"vvadmin check DB --repair\" rounds them)";
    out << "\n";
}

} // namespace vvadmin
