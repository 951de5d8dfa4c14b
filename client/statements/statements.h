#pragma once
// Every SQL statement the clinic client sends. Each is made by a pure
// function of the choices of the page that sends it (its mode, the boxes
// ticked, the rows of a slip, the year's table), so that the whole set can
// be listed: everyStatement() goes through every choice, and qlnb-shapes
// writes the shapes of that list as the server's list of the statements the
// clinic program sends (server/qlnb-statements.txt). Plain C++: no Qt, no
// database; pages put the lines into their queries and bind the values.

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qlnb::sql {

/// A statement as the lines a page puts into its query.
struct Statement {
    std::vector<std::string> lines;
    /// The text as the query sends it: every line followed by CR LF.
    std::string text() const;
};

// --- Shared by several pages ---------------------------------------------------

/// The settings row (login, main window, about box, notice).
Statement settingsRow();
/// The server's date as yyyy-MM-dd in the column "datetime".
Statement serverDate();
/// The members of a family (:jtdm), with their usable flag.
Statement familyMembers();

// --- Login and password --------------------------------------------------------

namespace login {
/// The institution that logs in (:bm). The server answers its dlmm with a
/// challenge, never the stored password.
Statement institution();
/// The proof of the typed password for that challenge (:bm, :proof); the
/// server answers the institution's row when it holds.
Statement proof();
} // namespace login

namespace password {
/// The institution's row (:bm); its dlmm is a fresh challenge, answered
/// with login::proof() for the old password before a change.
Statement institution();
/// The new password's hash (:mm) for the institution (:bm).
Statement change();
} // namespace password

// --- Settlement and posting ----------------------------------------------------

namespace settlement {
/// Whether the institution (:bm) may settle and is usable.
Statement institutionState();
/// The family of a card (:ckbh).
Statement familyOfCard();
/// A family's account (:jtbh).
Statement familyAccount();
/// The catalogue search (:t1, :t2, :t3, each the typed prefix); village
/// clinics see only the essential list.
Statement catalogueSearch(bool essentialListOnly);
/// The township of a village (:dm).
Statement townshipOfVillage();
/// Whether a slip (:sfid) of the institution (:czybm) is stored: asked
/// after the answer to a commit was lost.
Statement slipStored();

/// Rows of one many-row insert of slip lines.
inline constexpr std::size_t kMaxLinesPerInsert = 40;
/// The columns of a slip line in the order of the insert's parameters;
/// row i's parameters are the column names followed by i.
inline constexpr std::array<const char *, 24> kSlipLineColumns = {
    "sfid", "nhzh", "jtxh", "ypmc", "ypbm", "ypgg", "ypsl", "ypdw", "ypzje", "ypbcje", "ypdj", "sfrq",
    "czybm", "sfnd", "tfbj", "grxh", "sscbm", "sszbm", "xm", "xb", "grndlj", "jtndlj", "qt1", "qt3"};
/// Posting a slip: the counter raised and read, the lines, the summary and
/// the family account's payment, in one transaction.
Statement raiseSlipCounter();
Statement slipCounter();
/// rows lines of a slip in one statement, 1 to kMaxLinesPerInsert (else
/// std::invalid_argument).
Statement insertSlipLines(std::size_t rows);
Statement insertSlipSummary();
/// The slip's payment (:je) added to the family account (:jtbh).
Statement addAccountPayment();
} // namespace settlement

// --- Refund and reprint --------------------------------------------------------

namespace refund {
/// A refund takes only slips of the server's day; a reprint any slip.
enum class Mode { Refund, Reprint };
inline constexpr Mode kAllModes[] = {Mode::Refund, Mode::Reprint};
static_assert(std::size(kAllModes) == static_cast<std::size_t>(Mode::Reprint) + 1);

/// The slip's summary (:nhzh, :sfid, :czybm, :tfbj; a refund also :sfrq).
Statement slipSummary(Mode mode);
/// The slip's lines, with the same parameters.
Statement slipLines(Mode mode);
/// The slip of today that is being refunded, whole.
Statement slipToRefund();
/// The slip marked refunded (:tfbj) while it is not yet (:sfid, :czybm).
Statement markRefunded();
/// The slip's payment (:je) taken back from the family account (:jtbh).
Statement takeBackAccountPayment();
} // namespace refund

// --- Card mapping --------------------------------------------------------------

namespace cards {
/// Families that have a card (not ckbh = :bh) or have none (ckbh = :bh).
enum class Listed { Mapped, Unmapped };
inline constexpr Listed kAllListed[] = {Listed::Mapped, Listed::Unmapped};
static_assert(std::size(kAllListed) == static_cast<std::size_t>(Listed::Unmapped) + 1);

/// Cards with the head of each family (:jtgx).
Statement headsOfFamilies();
Statement families(Listed listed);
/// Whether a card number (:ckbh) is taken.
Statement cardInUse();
/// A card (:ckbh) given to a family (:jtxh).
Statement mapCard();
} // namespace cards

// --- Drug delivery -------------------------------------------------------------

namespace delivery {
/// The request page's catalogue search (:t1, :t2, :t3); village clinics
/// see only the essential list.
Statement catalogueSearch(bool essentialListOnly);

// Saving a request: the counter locked, read and stored, one insert a line.
Statement lockDeliveryCounter();
Statement deliveryCounter();
Statement storeDeliveryCounter();
Statement insertRequestLine();
/// Whether a request (:psdh) of the institution (:jgdm) is stored: asked
/// after the answer to a commit was lost.
Statement requestStored();

// The review page.
Statement openRequests();
/// The items of a request (:psdh) approved or not (:bj).
Statement requestItems();
/// Approval of a request (:psdh) not yet approved, with its date and time.
Statement approve();
/// An approved request by number (:psdh).
Statement approvedRequest();

/// The delivery list: every request, only the delivered or only the
/// waiting ones.
enum class State { All, Delivered, NotDelivered };
inline constexpr State kAllStates[] = {State::All, State::Delivered, State::NotDelivered};
static_assert(std::size(kAllStates) == static_cast<std::size_t>(State::NotDelivered) + 1);
/// Requested since :since; filters by number (:psdh), institution (:jgdm)
/// and drug (:ypbm).
Statement deliveryList(State state, bool byNumber, bool byInstitution, bool byDrug);

/// Quantities delivered to or dispensed by the institutions.
enum class Consumption { Delivered, Dispensed };
inline constexpr Consumption kAllConsumptions[] = {Consumption::Delivered, Consumption::Dispensed};
static_assert(std::size(kAllConsumptions) == static_cast<std::size_t>(Consumption::Dispensed) + 1);
/// Between :date1 and :date2; filters by institution (:jg) and drug (:bm).
Statement consumption(Consumption kind, bool byInstitution, bool byDrug);
} // namespace delivery

// --- The institution's fee query ------------------------------------------------

namespace institutionQuery {
/// The institution's own slips, one participant's, one family's, or those
/// of the hospital's township.
enum class Mode { All, Person, Family, Township };
inline constexpr Mode kAllModes[] = {Mode::All, Mode::Person, Mode::Family, Mode::Township};
static_assert(std::size(kAllModes) == static_cast<std::size_t>(Mode::Township) + 1);

/// Whether the institution (:bm) is usable.
Statement institutionUsable();
/// The township of a village (:sscbm).
Statement townshipOfVillage();
/// The list, the visits and the sums between :date1 and :date2 (:tfbj and
/// the mode's :czybm, :nhzh, :jtxh or :sszbm).
Statement list(Mode mode);
Statement visits(Mode mode);
Statement sums(Mode mode);
/// The lines of a slip (:nhzh, :sfid).
Statement slipItems();
} // namespace institutionQuery

// --- The institution's item and request query ------------------------------------

namespace itemQuery {
enum class Mode { AllItems, OneItem, Requests };
inline constexpr Mode kAllModes[] = {Mode::AllItems, Mode::OneItem, Mode::Requests};
static_assert(std::size(kAllModes) == static_cast<std::size_t>(Mode::Requests) + 1);

/// Items dispensed (:czybm, :date1, :date2; :tfbj and for one item :bm) or
/// the requests made.
Statement result(Mode mode);
/// The deliveries of a row of the result shown in that mode: of a request
/// (:psdh) or of an item (:bm, :bj, :jgdm).
Statement deliveries(Mode shown);
} // namespace itemQuery

// --- The scheme office's query ---------------------------------------------------

namespace schemeQuery {
enum class Mode { All, Person, Family, Township, Institution, TownshipLevel, VillageLevel, AllStatistics, PerTownship };
inline constexpr Mode kAllModes[] = {Mode::All,          Mode::Person,        Mode::Family,
                                     Mode::Township,     Mode::Institution,   Mode::TownshipLevel,
                                     Mode::VillageLevel, Mode::AllStatistics, Mode::PerTownship};
static_assert(std::size(kAllModes) == static_cast<std::size_t>(Mode::PerTownship) + 1);

/// This year's slip summaries.
inline constexpr std::string_view kCurrentTable = "mzhzxx";
/// An earlier year's archive of slip summaries: "mzhzxx" and the four
/// digits of the year; std::invalid_argument for anything else (the name
/// goes into the statement's text).
std::string archiveTable(std::string_view year);

// The statements below take kCurrentTable or an archiveTable() name
// (std::invalid_argument for any other).

/// The list between :date1 and :date2 (:tfbj and the mode's :nhzh, :jtxh,
/// :sszbm or :czybm).
Statement list(Mode mode, std::string_view table);
/// Visits, families, persons and sums, with the list's parameters.
Statement figures(Mode mode, std::string_view table);
/// Fails when the archive table does not exist.
Statement archiveProbe(std::string_view table);
/// The lines of a slip (:sfid) and their sums.
Statement slipItems();
Statement slipItemSums();
} // namespace schemeQuery

// --- Search-as-you-type boxes ----------------------------------------------------

namespace lookup {
/// The drug catalogue; the institutions; the scheme office's townships and
/// institutions.
enum class Kind { Drug, Institution, SchemeTownship, SchemeInstitution };
inline constexpr Kind kAllKinds[] = {Kind::Drug, Kind::Institution, Kind::SchemeTownship, Kind::SchemeInstitution};
static_assert(std::size(kAllKinds) == static_cast<std::size_t>(Kind::SchemeInstitution) + 1);

/// A prefix search; every parameter (:t1, :t2, ...) takes the typed prefix.
Statement search(Kind kind);
} // namespace lookup

// --- The whole list --------------------------------------------------------------

/// Who may send a statement: the role types of the institutions whose
/// pages send it ("0" scheme office, "1" township hospital, "2" village
/// clinic, "3" drug-delivery management; empty for any, logged in or not:
/// the login's own statements), and the parameters whose value is the
/// sender's institution code (a name also stands for itself followed by
/// a row number, as in the rows of a many-row insert).
struct Rights {
    std::string roles;
    std::vector<std::string> own;
};

/// A statement of everyStatement(): the page and statement it comes from
/// ("delivery list", ...), the statement for one set of choices, and who
/// may send it.
struct ListedStatement {
    std::string what;
    Statement statement;
    Rights rights;
};

/// Every statement the client can send, one for each set of choices of
/// its page (an archive year stands for them all: their tables share a
/// shape). A statement made by several sets of choices is listed as often.
std::vector<ListedStatement> everyStatement();
/// The texts of everyStatement().
std::vector<std::string> everyStatementText();

} // namespace qlnb::sql
