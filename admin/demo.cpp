/*
 * Fills an empty database with a generated demo county and reports what it wrote; it can also add
 * bulk load slips and render the report as text. fillDemo creates the database, refuses tables
 * that already hold rows, and runs DemoBuilder inside one transaction. The builder's steps share
 * in-memory lists: villages feed institutions, institutions and families feed the charge slips,
 * and the catalogue feeds slips and deliveries, so their order is fixed. Everything except the
 * login passwords comes from one seeded generator. After commit, the previous year's slips are
 * archived. addLoadSlips reads existing people, institutions and catalogue rows and inserts many
 * one-line slips from its own seeded generator.
 */
#include "admin/demo.h"

#include "admin/archive.h"
#include "admin/demodata.h"
#include "admin/schema.h"
#include "admin/settings.h"
#include "common/passwordhash.h"
#include "common/regioncode.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <set>

namespace vvadmin {

namespace {

using demodata::ItemKind;

// Deterministic random numbers from the seed (the same on every platform,
// unlike the standard distributions).
class Random {
public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}
    // Maps a raw 32-bit draw into the closed range lo..hi by remainder. For example, between(8,
    // 12) takes the draw mod 5, giving 0..4, then adds 8.
    int between(int lo, int hi) { return lo + static_cast<int>(engine_() % static_cast<std::uint32_t>(hi - lo + 1)); }
    // Dividing by 2^32 keeps the result in [0, 1), so chance(1.0) is always true and chance(0.0)
    // never is.
    double unit() { return static_cast<double>(engine_()) / 4294967296.0; }
    bool chance(double p) { return unit() < p; }
    // Returns a uniformly indexed element and expects a non-empty vector, since the index range is
    // 0..size-1.
    template <typename T>
    const T &pick(const std::vector<T> &v) { return v[static_cast<std::size_t>(between(0, static_cast<int>(v.size()) - 1))]; }
    // Builds n decimal digits one draw per digit, so leading zeros are kept; digits(3) may give
    // "007".
    std::string digits(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back(static_cast<char>('0' + between(0, 9)));
        return s;
    }

private:
    std::mt19937 engine_;
};

// Rounds to cents so that sums stay comparable with stored amounts: 3.456 becomes round(345.6) =
// 346, then 3.46.
double round2(double v)
{
    return std::round(v * 100.0) / 100.0;
}

// Zero-pads on the left to at least width digits; pad(7, 3) gives "007" and pad(1234, 2) stays
// "1234".
std::string pad(int value, int width)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    return buf;
}

// Whole-day OLE serial of a date, so the day loops below can step by adding 1; fromDayNumber is
// its inverse.
int dayNumber(const common::Date &d)
{
    return static_cast<int>(common::toOleDate(common::DateTime{d}));
}

common::Date fromDayNumber(int n)
{
    return common::fromOleDate(n).date;
}

std::string dateText(int day)
{
    return common::formatDate(fromDayNumber(day));
}

// localtime_r fills tm with years counted from 1900 and months from 0, hence the two corrections.
common::Date localToday()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Passwords come from the system's random generator, not from the seed.
std::string randomPassword()
{
    // 31 symbols, so each of the 8 random bytes is reduced mod 31; sizeof counts the terminating
    // zero, hence the -1.
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    unsigned char bytes[8];
    // Failure of the system generator aborts the whole demo rather than falling back to weaker
    // passwords.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw AdminError("no random bytes for the demo passwords");
    std::string s;
    for (unsigned char b : bytes)
        s.push_back(alphabet[b % (sizeof alphabet - 1)]);
    return s;
}

// Code is the township code plus pad(200 + index, 3); township and index are the 1-based positions
// in the demodata lists and are used to find each village's source entry again.
struct VillageRow {
    std::string code, townshipCode, name;
    int township = 0, index = 0;
    std::string surname;
};

// Role is the login type "0".."3" and level is 1 for the office, the delivery centre and township
// hospitals and 0 for village clinics; village and township hold codes, not names.
struct Institution {
    std::string code, name, village, township;
    int level = 0;
    std::string role;
};

// nhzh and grbh start empty and are set in families() once the member's position in the household
// is known.
struct Member {
    std::string nhzh, grbh, name, sex, relation;
    bool disabled = false;
};

// village points into villages_, which is not resized after areas(), so the pointer stays valid.
// The "Prev" pair drives slips dated last year and the other pair drives slips dated this year.
struct FamilyRow {
    std::string jtxh, jtbh;
    const VillageRow *village = nullptr;
    std::vector<Member> members;
    double carryPrev = 0, paidPrev = 0; // the previous year's account
    double carry = 0, paid = 0;         // this year's account
    bool usedThisYear = false;
};

// basePrice drives the generated prices, while limit is what is stored as the price cap, so a row
// can have a price but no cap.
struct CatalogueRow {
    std::string bm, name, py, gg, unit, form;
    double limit = 0;        // stored price limit, 0 = none
    double basePrice = 0;    // the usual price
    bool village = false;
    ItemKind kind = ItemKind::Western;
};

class DemoBuilder {
public:
    // today_ is a day number; year_ is its calendar year, which splits slips into last-year and
    // this-year accounts.
    DemoBuilder(Database &db, const DemoOptions &o, std::string region)
        : db_(db), rnd_(o.seed), region_(std::move(region))
    {
        today_ = dayNumber(o.today ? *o.today : localToday());
        year_ = fromDayNumber(today_).year;
        summary_.regionCode = region_;
    }

    DemoSummary build();

private:
    void areas();
    void institutions();
    void families();
    void catalogue();
    void slips();
    void deliveries();
    void settings();

    // The given name has one syllable from the list, and a second one is added in 70% of cases.
    std::string personName(const std::string &surname, bool male, bool young)
    {
        std::string n = surname + std::string(rnd_.pick(demodata::givenNames(male, young)));
        if (rnd_.chance(0.7))
            n += std::string(rnd_.pick(demodata::givenNames(male, young)));
        return n;
    }
    // Villages with a common surname use it for 60% of households; the rest draw from the general
    // list.
    std::string surname(const VillageRow &v)
    {
        if (!v.surname.empty() && rnd_.chance(0.6))
            return v.surname;
        return std::string(rnd_.pick(demodata::surnames()));
    }

    Database &db_;
    Random rnd_;
    std::string region_;
    int today_ = 0, year_ = 0;
    DemoSummary summary_;
    std::vector<VillageRow> villages_;
    std::vector<Institution> institutions_;
    // Lookups from a village code to its clinic and from a township code to its hospital; they
    // point into institutions_ and are filled only after that vector is complete.
    std::map<std::string, const Institution *> clinicOfVillage_, hospitalOfTownship_;
    std::vector<FamilyRow> families_;
    std::vector<CatalogueRow> catalogue_;
};

// The order matters: each step reads lists built by the steps before it, and settings() only
// updates the xtsz row.
DemoSummary DemoBuilder::build()
{
    areas();
    institutions();
    families();
    catalogue();
    slips();
    deliveries();
    settings();
    return summary_;
}

// Township codes are the region plus pad(100 + t, 3), so the first township gets region + "101",
// and its first village appends "201". The two statements are rebound and rerun for each row.
void DemoBuilder::areas()
{
    auto town = db_.prepare("INSERT INTO qhzhen (dm, mc, py) VALUES (?1, ?2, ?3)");
    auto vill = db_.prepare("INSERT INTO qhcun (qhdm, ssz, mc, py) VALUES (?1, ?2, ?3, ?4)");
    int t = 0;
    for (const auto &tw : demodata::townships()) {
        ++t;
        std::string dm = region_ + pad(100 + t, 3);
        town.bind(1, dm).bind(2, tw.name).bind(3, tw.py);
        town.run();
        ++summary_.townships;
        int v = 0;
        for (const auto &vg : tw.villages) {
            ++v;
            VillageRow row{dm + pad(200 + v, 3), dm, std::string(vg.name), t, v, std::string(vg.surname)};
            vill.bind(1, row.code).bind(2, dm).bind(3, vg.name).bind(4, vg.py);
            vill.run();
            villages_.push_back(row);
            ++summary_.villages;
        }
    }
}

void DemoBuilder::institutions()
{
    const auto &tws = demodata::townships();
    // Expects at least one village; the office and the delivery centre are placed in the first
    // village created.
    const VillageRow &seat = villages_.front(); // the county seat's first village
    struct Role {
        const char *type, *name;
    };
    const Role roles[] = {{"0", "scheme office"}, {"1", "township hospital"}, {"2", "village clinic"}, {"3", "drug delivery"}};
    // One password per role type, shared by every institution of that role. Only its hash goes to
    // the database; the plain text is kept solely in the summary for the printed login list.
    std::map<std::string, std::string> passwords, hashes;
    for (const auto &r : roles) {
        passwords[r.type] = randomPassword();
        hashes[r.type] = common::hashPassword(passwords[r.type]);
        summary_.logins.push_back({r.type, r.name, {}, passwords[r.type]});
    }

    // Appends to institutions_ before inserting, stores the role's hash as the login secret and
    // the level in qt1, then lists the code under the matching login. Each call prepares its own
    // statement.
    auto add = [&](std::string code, std::string name, std::string py, const VillageRow &v, int level, const char *role) {
        institutions_.push_back({code, name, v.code, v.townshipCode, level, role});
        auto st = db_.prepare("INSERT INTO czyxx (czybm, dlmm, ddmc, ssc, qt1, qt4, qt5, ddlx, kyxbj, czypym) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, '1', ?6, ?7, '1', ?8)");
        st.bind(1, code).bind(2, hashes[role]).bind(3, name).bind(4, v.code).bind(5, level);
        st.bind(6, "6228" + rnd_.digits(15)).bind(7, role).bind(8, py);
        st.run();
        for (auto &l : summary_.logins)
            if (l.roleType == role)
                l.codes.push_back(code);
        ++summary_.institutions;
    };

    add("0001", "柘岭县新农合管理办公室", "ZLXXNHGLBGS", seat, 1, "0");
    add("0002", "柘岭县药品配送中心", "ZLXYPPSZX", seat, 1, "3");
    // Township hospital codes are the 1-based township number padded to two digits plus "00", so
    // the first township gives "0100".
    for (std::size_t t = 0; t < tws.size(); ++t) {
        const VillageRow *first = nullptr;
        // Index 1 is unique within a township, so this finds that township's first village to
        // house the hospital.
        for (const auto &v : villages_)
            if (v.township == static_cast<int>(t) + 1 && v.index == 1)
                first = &v;
        add(pad(static_cast<int>(t) + 1, 2) + "00", std::string(tws[t].name) + "卫生院",
            std::string(tws[t].py) + "WSY", *first, 1, "1");
    }
    // Clinic codes join the padded township and village numbers, so village 3 of township 2 gets
    // "0203"; they cannot clash with the "xx00" hospital codes because village indexes start at 1.
    for (const auto &v : villages_) {
        const auto &vg = tws[static_cast<std::size_t>(v.township - 1)].villages[static_cast<std::size_t>(v.index - 1)];
        add(pad(v.township, 2) + pad(v.index, 2), v.name + "卫生室", std::string(vg.py) + "WSS", v, 0, "2");
    }
    // The maps are filled only now, after the last push_back, so reallocation can no longer move
    // the pointed-to elements.
    for (const auto &i : institutions_) {
        if (i.role == "2")
            clinicOfVillage_[i.village] = &i;
        if (i.role == "1")
            hospitalOfTownship_[i.township] = &i;
    }
}

void DemoBuilder::families()
{
    auto person = db_.prepare("INSERT INTO chgrxx (nhzh, grbh, xm, xb, jtgx, jtbh, kyxbj) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    auto card = db_.prepare("INSERT INTO ckdzxx (ckbh, jtxh, qt2) VALUES (?1, ?2, ?3)");
    std::set<std::string> cards;
    for (const auto &v : villages_) {
        // Each village gets 8 to 12 families, numbered from 1 within the village.
        int count = rnd_.between(8, 12);
        for (int f = 1; f <= count; ++f) {
            FamilyRow fam;
            fam.village = &v;
            // For township 1, village 2, family 7 this gives "101" + "202" + "0007" =
            // "1012020007"; jtbh adds the region in front.
            fam.jtxh = pad(100 + v.township, 3) + pad(200 + v.index, 3) + pad(f, 4);
            fam.jtbh = region_ + fam.jtxh;
            std::string sur = surname(v);
            auto member = [&](std::string name, bool male, const char *relation) {
                fam.members.push_back({"", "", std::move(name), male ? "男" : "女", relation, false});
            };
            // Household shapes: young family, three generations, single parent, old person alone.
            double shape = rnd_.unit();
            // The shapes take unit() below 0.55, below 0.8, below 0.92 and the rest, which is
            // about 55%, 25%, 12% and 8% of households.
            if (shape < 0.55) {
                // A female head, chosen in 8% of young families, gets a surname from the general
                // list, while the children still carry the household surname.
                bool male = rnd_.chance(0.92);
                member(personName(male ? sur : std::string(rnd_.pick(demodata::surnames())), male, false), male, "本人或户主");
                if (rnd_.chance(0.9))
                    member(personName(std::string(rnd_.pick(demodata::surnames())), !male, false), !male, "配偶");
                int children = rnd_.between(0, 3);
                for (int c = 0; c < children; ++c) {
                    bool son = rnd_.chance(0.5);
                    member(personName(sur, son, true), son, son ? "子" : "女");
                }
                if (rnd_.chance(0.25))
                    member(personName(sur, true, false), true, "父亲");
                if (rnd_.chance(0.3))
                    member(personName(std::string(rnd_.pick(demodata::surnames())), false, false), false, "母亲");
            } else if (shape < 0.8) {
                member(personName(sur, true, false), true, "本人或户主");
                member(personName(std::string(rnd_.pick(demodata::surnames())), false, false), false, "配偶");
                member(personName(sur, true, false), true, "子");
                if (rnd_.chance(0.85))
                    member(personName(std::string(rnd_.pick(demodata::surnames())), false, false), false, "儿媳");
                int grand = rnd_.between(0, 2);
                for (int c = 0; c < grand; ++c) {
                    bool boy = rnd_.chance(0.5);
                    member(personName(sur, boy, true), boy, boy ? "孙子" : "孙女");
                }
            } else if (shape < 0.92) {
                bool male = rnd_.chance(0.5);
                member(personName(male ? sur : std::string(rnd_.pick(demodata::surnames())), male, false), male, "本人或户主");
                int children = rnd_.between(1, 2);
                for (int c = 0; c < children; ++c) {
                    bool son = rnd_.chance(0.5);
                    member(personName(sur, son, true), son, son ? "子" : "女");
                }
            } else {
                bool male = rnd_.chance(0.5);
                member(personName(male ? sur : std::string(rnd_.pick(demodata::surnames())), male, false), male, "本人或户主");
            }

            // A member's nhzh is the family number plus its 1-based position, e.g. "101202000701"
            // for the head. The head (position 0) is never marked disabled, so each household
            // keeps at least one active member.
            for (std::size_t m = 0; m < fam.members.size(); ++m) {
                Member &mb = fam.members[m];
                mb.nhzh = fam.jtxh + pad(static_cast<int>(m) + 1, 2);
                mb.grbh = region_ + mb.nhzh;
                mb.disabled = m > 0 && rnd_.chance(0.015);
                person.bind(1, mb.nhzh).bind(2, mb.grbh).bind(3, mb.name).bind(4, mb.sex).bind(5, mb.relation);
                person.bind(6, fam.jtbh).bind(7, mb.disabled ? "1" : "0");
                person.run();
                ++summary_.participants;
            }

            std::string cardNo = "0";
            // Nine in ten families get a card number that the set makes unique within the run; the
            // others are stored with the card number "0".
            if (rnd_.chance(0.9)) {
                do
                    cardNo = "30" + rnd_.digits(6);
                while (!cards.insert(cardNo).second);
                ++summary_.mappedCards;
            }
            card.bind(1, cardNo).bind(2, fam.jtxh).bind(3, fam.jtbh);
            card.run();

            // Last year's opening carry-over is a random 0.00 to 60.00; this year's carry is
            // derived later in slips().
            fam.carryPrev = round2(rnd_.between(0, 6000) / 100.0);
            families_.push_back(std::move(fam));
            ++summary_.families;
        }
    }
}

void DemoBuilder::catalogue()
{
    auto st = db_.prepare("INSERT INTO ypml (bm, mc1, gg, dw, jx, py, xj, djbm) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    std::map<ItemKind, int> seq;
    // Each kind gets its own code prefix and its own sequence, so the first western drug is
    // "100001" and the first herb is "300001".
    auto prefix = [](ItemKind k) {
        switch (k) {
        case ItemKind::Western: return "1";
        case ItemKind::Patent: return "2";
        case ItemKind::Herb: return "3";
        case ItemKind::Service: return "9";
        }
        return "8";
    };
    for (const auto &e : demodata::catalogue()) {
        // Each size of an entry becomes its own catalogue row with its own code.
        for (const auto &s : e.sizes) {
            CatalogueRow r;
            r.bm = prefix(e.kind) + pad(++seq[e.kind], 5);
            r.name = e.name;
            r.py = e.py;
            r.gg = s.gg;
            r.unit = e.unit;
            r.form = e.form;
            r.basePrice = s.limit;
            // Services only township hospitals perform carry no price limit.
            r.limit = (e.kind == ItemKind::Service && !e.villageClinics) ? 0.0 : s.limit;
            r.village = e.villageClinics;
            r.kind = e.kind;
            st.bind(1, r.bm).bind(2, r.name);
            // An empty specification is stored as NULL rather than an empty string; slips and
            // deliveries repeat this rule.
            if (r.gg.empty())
                st.bindNull(3);
            else
                st.bind(3, r.gg);
            st.bind(4, r.unit).bind(5, r.form).bind(6, r.py).bind(7, r.limit).bind(8, r.village ? 1 : 0);
            st.run();
            catalogue_.push_back(std::move(r));
            ++summary_.catalogueRows;
        }
    }
}

void DemoBuilder::slips()
{
    // The yearly amount per member added to each family account. settings() writes the same 20 to
    // xtsz.jtndfdbl, so the two must change together.
    const double allotment = 20.0; // xtsz.jtndfdbl of the demo
    auto line = db_.prepare(
        "INSERT INTO mzsfxx (sfid, nhzh, jtxh, ypmc, ypbm, ypgg, ypsl, ypdw, ypzje, ypbcje, ypdj, sfrq, czybm, sfnd, tfbj, "
        "grxh, sscbm, sszbm, xm, xb, grndlj, jtndlj, qt1, qt3, ypjl) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)");
    auto summary = db_.prepare(
        "INSERT INTO mzhzxx (sfid, nhzh, jtxh, ypzje, ypbcje, sfrq, czybm, tfbj, grxh, sscbm, sszbm, qt1, qt3, xm, xb, "
        "jtndlj, grndlj) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");

    // Clinic slips draw only from rows flagged for village use; hospital slips may use the whole
    // catalogue.
    std::vector<const CatalogueRow *> villageDrugs, allDrugs, villageServices, allServices;
    for (const auto &c : catalogue_) {
        bool service = c.kind == ItemKind::Service;
        (service ? allServices : allDrugs).push_back(&c);
        if (c.village)
            (service ? villageServices : villageDrugs).push_back(&c);
    }

    // Slips are generated from 1 October of last year up to the day before today.
    int start = dayNumber({year_ - 1, 10, 1});
    int counter = 0;

    for (int day = start; day < today_; ++day) {
        common::Date date = fromDayNumber(day);
        // Example: carryPrev 30.00, four members and paidPrev 50.00 give carry 30 + 80 - 50 =
        // 60.00 for the new year.
        if (date.year == year_ && date.month == 1 && date.day == 1) {
            // New year: what was left of last year's account is carried over.
            for (auto &f : families_)
                f.carry = round2(f.carryPrev + allotment * static_cast<double>(f.members.size()) - f.paidPrev);
        }
        bool thisYear = date.year == year_;
        for (FamilyRow &fam : families_) {
            // A visit becomes likelier with household size: four members give a 1.8% chance on any
            // day.
            if (!rnd_.chance(0.0045 * static_cast<double>(fam.members.size())))
                continue;
            const Member &m = fam.members[static_cast<std::size_t>(rnd_.between(0, static_cast<int>(fam.members.size()) - 1))];
            if (m.disabled)
                continue;
            // References into the family, so the payment added at the end of the slip lands in
            // last year's or this year's account to match the slip date.
            double &carry = thisYear ? fam.carry : fam.carryPrev;
            double &paid = thisYear ? fam.paid : fam.paidPrev;
            // The remaining balance is the carry plus this year's allotment minus what was already
            // paid; a family at or below zero gets no slip.
            double balance = round2(carry + allotment * static_cast<double>(fam.members.size()) - paid);
            if (balance <= 0)
                continue; // the client refuses a family whose account is used up

            // 70% of visits go to the village's own clinic and the rest to the township hospital;
            // at() requires the maps from institutions() to hold every village and township.
            bool atClinic = rnd_.chance(0.7);
            const Institution &inst =
                atClinic ? *clinicOfVillage_.at(fam.village->code) : *hospitalOfTownship_.at(fam.village->townshipCode);
            const auto &drugs = atClinic ? villageDrugs : allDrugs;
            const auto &services = atClinic ? villageServices : allServices;

            ++counter;
            // The counter runs across all institutions, so sfid stays unique even though the
            // institution prefix varies, e.g. "0203" + "0000015".
            std::string sfid = inst.code + pad(counter, 7);
            std::string qt3 = inst.code + sfid;
            std::string sfrq = common::formatDate(date);
            double paidBefore = paid, total = 0, payment = 0;

            struct Line {
                const CatalogueRow *item;
                int qty;
                double price, amount, pay;
            };
            std::vector<Line> lines;
            // Picks that repeat an item are skipped, so a slip can end up with fewer drug lines
            // than drawn.
            int drugCount = rnd_.between(1, atClinic ? 3 : 4);
            std::set<const CatalogueRow *> used;
            for (int i = 0; i < drugCount; ++i) {
                const CatalogueRow *item = rnd_.pick(drugs);
                if (!used.insert(item).second)
                    continue;
                // Herbs are charged in 9 to 45 units, injections in 1 to 6 and other forms in 1 to
                // 3.
                int qty = item->kind == ItemKind::Herb ? rnd_.between(9, 45)
                          : item->form == "注射剂"       ? rnd_.between(1, 6)
                                                          : rnd_.between(1, 3);
                lines.push_back({item, qty, 0, 0, 0});
            }
            if (rnd_.chance(0.45))
                lines.push_back({rnd_.pick(services), 1, 0, 0, 0});

            for (auto &l : lines) {
                // Clinics charge 80% to 100% of the base price and then at most the stored limit;
                // hospitals charge 90% to 115% with no cap.
                double factor = atClinic ? 0.8 + 0.2 * rnd_.unit() : 0.9 + 0.25 * rnd_.unit();
                l.price = round2(l.item->basePrice * factor);
                if (atClinic && l.item->limit > 0)
                    l.price = std::min(l.price, l.item->limit);
                if (l.price <= 0)
                    l.price = 0.01;
                l.amount = round2(l.price * l.qty);
                // Lines are paid in order until the balance runs out. With balance 10.00 and
                // amounts 6.00 and 8.00, the first pays 6.00 (balance 4.00) and the second pays
                // 4.00 (balance -4.00); any later line pays nothing.
                l.pay = balance > 0 ? std::min(l.amount, balance) : 0.0;
                balance = round2(balance - l.amount);
                total = round2(total + l.amount);
                payment = round2(payment + l.pay);
            }
            // grndlj is the balance after this slip and can be negative; jtndlj is the account's
            // total paid including this slip.
            std::string grndlj = common::formatGeneral(balance);
            std::string jtndlj = common::formatGeneral(round2(payment + paidBefore));
            const Member &mb = m;
            for (const auto &l : lines) {
                line.bind(1, sfid).bind(2, mb.nhzh).bind(3, fam.jtbh).bind(4, l.item->name).bind(5, l.item->bm);
                if (l.item->gg.empty())
                    line.bindNull(6);
                else
                    line.bind(6, l.item->gg);
                line.bind(7, l.qty).bind(8, l.item->unit).bind(9, l.amount).bind(10, l.pay).bind(11, l.price);
                line.bind(12, sfrq).bind(13, inst.code).bind(14, std::to_string(date.year)).bind(15, mb.grbh);
                line.bind(16, inst.village).bind(17, inst.township).bind(18, mb.name).bind(19, mb.sex);
                line.bind(20, grndlj).bind(21, jtndlj).bind(22, inst.level).bind(23, qt3);
                std::string dose;
                switch (l.item->kind) {
                case ItemKind::Herb: dose = "水煎服"; break;
                case ItemKind::Service: break;
                default: dose = l.item->form == "注射剂" ? "遵医嘱" : "每日3次";
                }
                if (dose.empty())
                    line.bindNull(24);
                else
                    line.bind(24, dose);
                line.run();
                ++summary_.chargeLines;
            }
            // About 4% of slips are stored as refunded; their payment is not added to the account,
            // so the balance they used is available again.
            bool refunded = rnd_.chance(0.04);
            summary.bind(1, sfid).bind(2, mb.nhzh).bind(3, fam.jtbh).bind(4, total).bind(5, payment).bind(6, sfrq);
            summary.bind(7, inst.code).bind(8, refunded ? 1 : 0).bind(9, mb.grbh).bind(10, inst.village);
            summary.bind(11, inst.township).bind(12, inst.level).bind(13, qt3).bind(14, mb.name).bind(15, mb.sex);
            summary.bind(16, jtndlj).bind(17, grndlj);
            summary.run();
            ++summary_.slips;
            if (thisYear)
                fam.usedThisYear = true;
            // A refund on the same day gives the account payment back.
            if (!refunded)
                paid = round2(paid + payment);
            else
                ++summary_.refundedSlips;
        }
    }
    // The day loop stops before today, so if today is 1 January the carry-over step has not run
    // yet; since the loop starts in October of last year, every other date in the current year
    // already passed it.
    if (fromDayNumber(today_).month == 1 && fromDayNumber(today_).day == 1)
        for (auto &f : families_)
            f.carry = round2(f.carryPrev + allotment * static_cast<double>(f.members.size()) - f.paidPrev);

    // One account row per family: jzzfy is this year's carry, and bndzfy is this year's paid total
    // or NULL for about half of the families without slips this year.
    auto acc = db_.prepare("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES (?1, ?2, ?3)");
    for (const auto &f : families_) {
        acc.bind(1, f.jtbh).bind(2, f.carry);
        if (f.usedThisYear || rnd_.chance(0.5))
            acc.bind(3, f.paid);
        else
            acc.bindNull(3); // no payment yet this year
        acc.run();
    }
    // Stores the last slip number used, so later numbering can continue from it.
    auto st = db_.prepare("UPDATE xtsz SET sfid = ?1");
    st.bind(1, counter);
    st.run();
}

void DemoBuilder::deliveries()
{
    struct Request {
        int day;
        std::string time;
        const Institution *inst;
    };
    std::vector<Request> requests;
    int start = dayNumber({year_ - 1, 10, 1});
    // Only township hospitals and village clinics request deliveries: each starts 0 to 20 days
    // after 1 October and repeats every 18 to 40 days until before today.
    for (const auto &i : institutions_) {
        if (i.role != "1" && i.role != "2")
            continue;
        for (int day = start + rnd_.between(0, 20); day < today_; day += rnd_.between(18, 40))
            requests.push_back({day, pad(rnd_.between(8, 17), 2) + ":" + pad(rnd_.between(0, 59), 2) + ":" + pad(rnd_.between(0, 59), 2), &i});
    }
    // Times are zero-padded "hh:mm:ss", so comparing them as text orders them correctly within a
    // day.
    std::sort(requests.begin(), requests.end(),
              [](const Request &a, const Request &b) { return a.day != b.day ? a.day < b.day : a.time < b.time; });

    std::vector<const CatalogueRow *> villageDrugs, allDrugs;
    for (const auto &c : catalogue_) {
        if (c.kind == ItemKind::Service)
            continue;
        allDrugs.push_back(&c);
        // Clinics may request only village-flagged, non-herb drugs; hospitals may request any
        // drug. Services are never delivered.
        if (c.village && c.kind != ItemKind::Herb)
            villageDrugs.push_back(&c);
    }

    auto st = db_.prepare("INSERT INTO ypps (psdh, ypmc, ypbm, ypgg, ypdw, ypsl, ypje, ypdj, yppym, sqrq, sqsj, jgdm, shbj, "
                          "shrq, shsj, qt1) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 0, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    std::string last = "000000000000";
    int lastDay = -1, serial = 0;
    for (const auto &r : requests) {
        // The serial restarts at 1 on each new day because requests are sorted by day. A request
        // number is the date as yyyymmdd plus a four-digit serial, e.g. the third request of a day
        // ends in "0003".
        serial = r.day == lastDay ? serial + 1 : 1;
        lastDay = r.day;
        common::Date d = fromDayNumber(r.day);
        std::string psdh = pad(d.year, 4) + pad(d.month, 2) + pad(d.day, 2) + pad(serial, 4);
        last = psdh;
        // Requests from the last three days before today stay pending; older ones are approved in
        // 93% of cases.
        bool approved = r.day <= today_ - 4 && rnd_.chance(0.93);
        // Approval falls 0 to 3 days after the request but never on or after today.
        int approvalDay = std::min(r.day + rnd_.between(0, 3), today_ - 1);
        std::string approvalTime = pad(rnd_.between(8, 17), 2) + ":" + pad(rnd_.between(0, 59), 2) + ":" + pad(rnd_.between(0, 59), 2);
        // A same-day approval drawn before the request time is moved to the request time so that
        // it never precedes the request.
        if (approvalDay == r.day && approvalTime < r.time)
            approvalTime = r.time;
        const auto &pool = r.inst->role == "2" ? villageDrugs : allDrugs;
        int count = rnd_.between(2, 6);
        for (int i = 0; i < count; ++i) {
            const CatalogueRow *item = rnd_.pick(pool);
            // Herbs are requested in hundreds (500 to 2000) and other drugs in multiples of 5 (5
            // to 50); unlike slips, the same item may appear twice in one request.
            int qty = item->kind == ItemKind::Herb ? rnd_.between(5, 20) * 100 : rnd_.between(1, 10) * 5;
            st.bind(1, psdh).bind(2, item->name).bind(3, item->bm);
            if (item->gg.empty())
                st.bindNull(4);
            else
                st.bind(4, item->gg);
            st.bind(5, item->unit).bind(6, qty).bind(7, item->py).bind(8, dateText(r.day)).bind(9, r.time);
            st.bind(10, r.inst->code).bind(11, approved ? 1 : 0);
            if (approved) {
                st.bind(12, dateText(approvalDay)).bind(13, approvalTime);
            } else {
                st.bindNull(12).bindNull(13);
            }
            st.bind(14, item->form);
            st.run();
            ++summary_.deliveryLines;
        }
        ++summary_.deliveryRequests;
    }
    // Records the last request number written, for numbering later requests.
    auto set = db_.prepare("UPDATE xtsz SET psdh = ?1");
    set.bind(1, last);
    set.run();
}

void DemoBuilder::settings()
{
    // jtndfdbl is set to the same 20 that slips() used as the allotment, and the notice text gbnr
    // is stored together with the client version.
    auto st = db_.prepare("UPDATE xtsz SET qt9 = ?1, qt6 = '0', jtndfdbl = 20, qt1 = '', qt2 = ?2, qt3 = ?3, "
                          "sygb = '0', gbnr = ?4");
    st.bind(1, kClientVersion).bind(2, "123456789").bind(3, "0745-0000000");
    st.bind(4, "各定点医疗机构：本年度门诊统筹家庭账户按每人每年20元划拨，结余可结转下年使用。"
               "请严格执行药品限价，村卫生室只能使用村级目录内药品。柘岭县新农合管理办公室");
    st.run();
}

} // namespace

DemoSummary fillDemo(Database &db, const DemoOptions &options)
{
    // An empty key falls back to the default region key for both initialization and region lookup.
    std::string key = options.key.empty() ? std::string(common::kDefaultRegionKey) : options.key;
    initDatabase(db, kDefaultRegionCode, key);
    // Any row in these tables stops the demo before anything is written by the builder, because
    // generated codes and numbers assume empty tables.
    for (const char *table : {"czyxx", "chgrxx", "chfyjzxx", "ckdzxx", "ypml", "mzhzxx", "mzsfxx", "ypps", "qhzhen", "qhcun"})
        if (db.count(table) > 0)
            throw AdminError(std::string("the database already holds data (table ") + table
                             + " is not empty); the demo needs a new database");
    std::string region = requireRegionCode(db, key);

    DemoSummary summary;
    {
        // All builder inserts share one transaction, and commit is reached only if build() returns
        // without throwing.
        Transaction tx(db);
        DemoBuilder builder(db, options, region);
        summary = builder.build();
        tx.commit();
    }
    // Recomputes the same date the builder used, so the archive covers the year before the
    // builder's year_.
    common::Date today = options.today ? *options.today : localToday();
    // Archiving runs after the commit and outside the builder's transaction; its target table and
    // copied count go into the summary.
    ArchiveResult archived = archiveYear(db, today.year - 1);
    summary.archiveTable = archived.table;
    summary.archivedSlips = archived.copied;
    return summary;
}

// Two summary lines, then one line per role with its password and the codes of every institution
// that logs in with it.
std::string describeDemo(const DemoSummary &s)
{
    std::string out;
    out += "Demo county, region code " + s.regionCode + ": " + std::to_string(s.townships) + " townships, "
           + std::to_string(s.villages) + " villages, " + std::to_string(s.institutions) + " institutions, "
           + std::to_string(s.families) + " families (" + std::to_string(s.mappedCards) + " with a card), "
           + std::to_string(s.participants) + " participants, " + std::to_string(s.catalogueRows) + " catalogue rows.\n";
    out += "Slips: " + std::to_string(s.slips) + " (" + std::to_string(s.refundedSlips) + " refunded) with "
           + std::to_string(s.chargeLines) + " charge lines; delivery requests: " + std::to_string(s.deliveryRequests)
           + " (" + std::to_string(s.deliveryLines) + " lines); " + std::to_string(s.archivedSlips)
           + " slips of last year copied to " + s.archiveTable + ".\n";
    out += "Logins (institution codes and the password of each role):\n";
    for (const auto &l : s.logins) {
        std::string codes;
        for (const auto &c : l.codes)
            codes += (codes.empty() ? "" : " ") + c;
        char head[64];
        // The role name and its colon are left-aligned in 18 columns; snprintf truncates anything
        // past the 64-byte buffer.
        std::snprintf(head, sizeof head, "  role %s %-18s", l.roleType.c_str(), (l.roleName + ":").c_str());
        out += std::string(head) + " password " + l.password + "  codes " + codes + "\n";
    }
    return out;
}

std::int64_t addLoadSlips(Database &db, std::int64_t count, std::uint32_t seed, const std::optional<common::Date> &when)
{
    const common::Date today = when ? *when : localToday();
    struct Person {
        std::string nhzh, jtbh, grbh, xm, xb;
    };
    struct Place {
        std::string code, village, township;
        std::int64_t level;
    };
    std::vector<Person> people;
    // Only members whose kyxbj is not '1' are chosen, matching the disabled flag the demo writes.
    for (auto st = db.prepare("SELECT nhzh, jtbh, grbh, xm, ifnull(xb, '') FROM chgrxx WHERE kyxbj <> '1'"); st.step();)
        people.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4)});
    std::vector<Place> places;
    // Only hospitals and clinics are used, and the join with qhcun supplies the township of each
    // institution's village.
    for (auto st = db.prepare("SELECT c.czybm, c.ssc, q.ssz, c.qt1 FROM czyxx c JOIN qhcun q ON q.qhdm = c.ssc "
                              "WHERE c.ddlx IN ('1', '2')");
         st.step();)
        places.push_back({st.text(0), st.text(1), st.text(2), st.integer(3)});
    if (people.empty() || places.empty())
        throw AdminError("the database has no participants or institutions to settle: run \"vvadmin demo\" first");
    std::vector<std::pair<std::string, std::string>> items;
    for (auto st = db.prepare("SELECT bm, mc1 FROM ypml"); st.step();)
        items.emplace_back(st.text(0), st.text(1));
    // With an empty catalogue, every load line uses this single built-in item.
    if (items.empty())
        items.emplace_back("100001", "阿莫西林胶囊");

    Transaction tx(db);
    auto summary = db.prepare(
        "INSERT INTO mzhzxx (sfid, nhzh, jtxh, ypzje, ypbcje, sfrq, czybm, tfbj, grxh, sscbm, sszbm, qt1, qt3, xm, xb, "
        "jtndlj, grndlj) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10, ?11, ?12, ?13, ?14, '0', '0')");
    auto line = db.prepare(
        "INSERT INTO mzsfxx (sfid, nhzh, jtxh, ypmc, ypbm, ypsl, ypzje, ypbcje, ypdj, sfrq, czybm, sfnd, tfbj, grxh, "
        "sscbm, sszbm, xm, xb, qt1, qt3) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?6, ?8, ?9, ?10, 0, ?11, ?12, ?13, ?14, "
        "?15, ?16, ?17)");
    // A 64-bit linear congruential generator seeded from the 32-bit seed, so the same seed always
    // gives the same slips.
    std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Each call advances the state and reduces its top 31 bits mod n, giving an index in 0..n-1.
    auto next = [&state](std::uint64_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((state >> 33) % n);
    };
    const common::DateTime jan1{{today.year, 1, 1}};
    // Counts the days from 1 January to the given date inclusive, at least 1, so every slip falls
    // within this year up to that date.
    const int days = std::max(1, static_cast<int>(common::toOleDate({today}) - common::toOleDate(jan1)) + 1);
    const std::string year = std::to_string(today.year);
    for (std::int64_t i = 0; i < count; ++i) {
        const Person &p = people[next(people.size())];
        const Place &at = places[next(places.size())];
        const auto &item = items[next(items.size())];
        const std::string date = common::formatDate(common::fromOleDate(common::toOleDate(jan1) + static_cast<double>(next(static_cast<std::uint64_t>(days)))).date);
        // The "L" separates load slip numbers from the builder's all-digit numbers, which continue
        // from the same institution codes.
        const std::string sfid = at.code + "L" + std::to_string(i + 1);
        const std::string qt3 = at.code + sfid;
        // Amounts run from 0.50 to 50.49 in cents.
        const double amount = static_cast<double>(50 + next(5000)) / 100.0;
        // The payment is 80% of the amount truncated to cents: 12.34 gives 987.2, then 987, then
        // 9.87.
        const double payment = static_cast<double>(static_cast<std::int64_t>(amount * 80)) / 100.0;
        // Load slips are never refunded and carry '0' for both running account totals, so they do
        // not follow any family balance.
        summary.bind(1, sfid).bind(2, p.nhzh).bind(3, p.jtbh).bind(4, amount).bind(5, payment).bind(6, date);
        summary.bind(7, at.code).bind(8, p.grbh).bind(9, at.village).bind(10, at.township).bind(11, at.level);
        summary.bind(12, qt3).bind(13, p.xm).bind(14, p.xb);
        summary.run();
        // Each slip has one line with quantity 1 and unit price equal to the amount, since ?6 is
        // bound to both columns.
        line.bind(1, sfid).bind(2, p.nhzh).bind(3, p.jtbh).bind(4, item.second).bind(5, item.first).bind(6, amount);
        line.bind(7, payment).bind(8, date).bind(9, at.code).bind(10, year).bind(11, p.grbh).bind(12, at.village);
        line.bind(13, at.township).bind(14, p.xm).bind(15, p.xb).bind(16, at.level).bind(17, qt3);
        line.run();
    }
    tx.commit();
    // Returns the requested count, as every iteration inserts exactly one slip and one line.
    return count;
}

} // namespace vvadmin
