/*
 * Drives the in-memory table through gtest: tests declare fields, open the table, then use Insert,
 * Append or Edit with SetFieldValue and Post or Cancel, and check the rows, the current row, the
 * state and any thrown message. The fixture gives each TEST_F an open table with five string
 * columns, and tests that loop over cases empty it first because that table is shared across
 * iterations. The helpers walk the rows with First, Eof and Next, which moves the cursor, so
 * checks on the current row come before a walk. Expected error messages are compared in full and
 * begin with the table's name.
 */
#include "memtable/dxmemtable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using vv::EDatabaseError;
using vv::FieldType;
using vv::MemTableState;
using vv::TDxMemTable;
using vv::Variant;
using vv::VarType;

namespace {

// The item lines of a visit: string fields with their byte sizes.
void declareItemFields(TDxMemTable &t)
{
    // Sizes count bytes, not characters, so a 20-byte field holds at most 10 double-byte
    // characters.
    t.addStringField("药品编码", 20);
    t.addStringField("药品名称", 30);
    t.addStringField("单价", 10);
    t.addStringField("数量", 10);
    t.addStringField("金额", 10);
}

// The name is set through the field object only when one is given. An empty name leaves that field
// unassigned, so it reads null after Post rather than as empty text.
void addItem(TDxMemTable &t, const std::string &code, const std::string &name = {})
{
    t.Insert();
    t.SetFieldValue("药品编码", code);
    if (!name.empty())
        t.FieldByName("药品名称").setAsString(name);
    t.Post();
}

/// Codes of all rows in storage order, read by walking the table.
std::vector<std::string> codesByWalking(TDxMemTable &t)
{
    std::vector<std::string> out;
    for (t.First(); !t.Eof(); t.Next())
        out.push_back(t.FieldByName("药品编码").AsString());
    return out;
}

// During an insert or edit this returns the pending value, not the stored one.
std::string currentCode(const TDxMemTable &t)
{
    return t.FieldValues("药品编码").toString();
}

/// Runs f, expecting it to throw E with exactly the given message.
template <typename E, typename F>
void expectThrowWithMessage(F &&f, const std::string &message)
{
    // A call that returns normally records a failure but lets the test go on. An exception of
    // another type is not caught here and reaches gtest as an error.
    try {
        f();
        ADD_FAILURE() << "expected an exception: " << message;
    } catch (const E &e) {
        EXPECT_EQ(e.what(), message);
    }
}

// A count of zero or less gives an empty string. The tests use it to build text of a known GBK
// length; for example, 15 copies of a double-byte character make 30 bytes.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class MemTableTest : public ::testing::Test {
protected:
    // Fields have to be declared before Open, because adding a field to an open table throws.
    void SetUp() override
    {
        declareItemFields(t);
        t.Open();
    }
    // Each post goes to the end, so storage order matches the order of the vector.
    void fill(const std::vector<std::string> &codes)
    {
        for (const auto &c : codes)
            addItem(t, c);
    }
    // The expected error messages begin with this name.
    TDxMemTable t{"dxmtbl1"};
};

// --- Field sizes ------------------------------------------------------------

TEST(MemTableFieldSize, AssignedTextIsCutToTheFieldsGbkByteSize)
{
    const std::string drug16 = repeat("阿", 16); // 32 GBK bytes
    struct Case {
        const char *what;
        int size; // 0: declared without a size
        Variant assigned;
        std::string expected;
    };
    // Worked cases: 16 characters are 32 bytes, so the 30-byte field keeps 15 (30 bytes). In the
    // split case, "a" plus 5 characters is 11 bytes. Ten bytes hold "a" and four characters (9
    // bytes), and the fifth character, which would need bytes 10 and 11, is dropped whole.
    const Case cases[] = {
        {"16 Chinese characters in 30 bytes keep 15", 30, Variant(drug16), repeat("阿", 15)},
        {"11 ASCII characters in 10 bytes keep 10", 10, Variant("12345678901"), "1234567890"},
        {"text that fits exactly is kept", 30, Variant(repeat("阿", 15)), repeat("阿", 15)},
        {"a double-byte character cut in half is left out", 10, Variant("a" + repeat("阿", 5)), "a" + repeat("阿", 4)},
        {"default size is 20 bytes", 0, Variant(std::string(21, 'x')), std::string(20, 'x')},
        {"a number is stored as its text", 10, Variant(12.5), "12.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh table, because the field size differs between cases.
        TDxMemTable t("t");
        if (c.size == 0)
            t.addStringField("f");
        else
            t.addStringField("f", c.size);
        t.Open();
        t.Insert();
        t.SetFieldValue("f", c.assigned);
        // The cut happens when the value is assigned, before Post.
        EXPECT_EQ(t.FieldValues("f").toString(), c.expected) << "pending value";
        t.Post();
        Variant v = t.FieldValues("f");
        EXPECT_EQ(v.type(), VarType::String);
        EXPECT_EQ(v.toString(), c.expected);

        // An edit goes through the same cut.
        t.Edit();
        t.FieldByName("f").setValue(c.assigned);
        t.Post();
        // valueAt reads storage directly at row 0, column 0, not the pending buffer.
        EXPECT_EQ(t.valueAt(0, 0).toString(), c.expected) << "after edit";
    }
}

TEST(MemTableFieldSize, TextOutsideTheCodePageIsRefusedNotAltered)
{
    TDxMemTable t("t");
    t.addStringField("f", 10);
    t.Open();
    t.Insert();
    // The assigned text contains a byte sequence GBK cannot encode. The assignment throws instead
    // of dropping or replacing it, and the field stays null.
    EXPECT_THROW(t.SetFieldValue("f", Variant("a\xF0\x9F\x98\x80" "b")), EDatabaseError);
    EXPECT_TRUE(t.FieldValues("f").isNull());
}

TEST(MemTableFieldSize, NonStringFieldsConvertAssignedValues)
{
    struct Case {
        FieldType type;
        Variant assigned;
        Variant expected;
    };
    // Currency is held scaled by 10000, so 12.34 becomes 123400. Dates count days, so 1899-12-31
    // is 1.0. The memo text is 40 double-byte characters (80 bytes), well beyond the 20-byte
    // string default, and it comes back whole.
    const Case cases[] = {
        {FieldType::ftInteger, Variant("42"), Variant(42)},
        {FieldType::ftLargeint, Variant(7), Variant(7LL)},
        {FieldType::ftFloat, Variant(" 2.5 "), Variant(2.5)},
        {FieldType::ftCurrency, Variant("12.34"), Variant::currency(123400)},
        {FieldType::ftBoolean, Variant("True"), Variant(true)},
        {FieldType::ftDate, Variant("1899-12-31"), Variant::dateTime(1.0)},
        {FieldType::ftMemo, Variant(repeat("长", 40)), Variant(repeat("长", 40))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(vv::fieldTypeName(c.type));
        TDxMemTable t("t");
        // The brace fields are name, type, size and the required flag.
        t.declareField({"f", c.type, 0, false});
        t.Open();
        t.Insert();
        t.SetFieldValue("f", c.assigned);
        t.Post();
        EXPECT_EQ(t.FieldValues("f"), c.expected) << t.FieldValues("f").toString();
    }

    TDxMemTable t("t");
    t.declareField({"n", FieldType::ftInteger, 0, false});
    t.Open();
    t.Insert();
    // Text that is not a whole number is refused, and "1.5" is not rounded. The message quotes the
    // text.
    expectThrowWithMessage<EDatabaseError>([&] { t.SetFieldValue("n", "abc"); },
                                           "t: 'abc' is not a valid integer value");
    expectThrowWithMessage<EDatabaseError>([&] { t.SetFieldValue("n", "1.5"); },
                                           "t: '1.5' is not a valid integer value");
}

// --- Row order, delete, emptying --------------------------------------------

TEST_F(MemTableTest, PostedRowGoesToTheEndAndBecomesCurrentWhateverRowWasCurrent)
{
    struct Case {
        const char *what;
        int startRow; // -1: walked past the end
        bool append;
    };
    const Case cases[] = {
        {"insert at the first row", 0, false},
        {"insert at the middle row", 1, false},
        {"insert at end of table", -1, false},
        {"append at the first row", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's table carries over between iterations, so every case starts from empty.
        t.EmptyTable();
        fill({"A", "B", "C"});
        // A start row of -1 puts the cursor past the last row, where Eof holds.
        if (c.startRow >= 0) {
            ASSERT_TRUE(t.MoveTo(c.startRow));
        } else {
            t.Last();
            t.Next();
            ASSERT_TRUE(t.Eof());
        }
        c.append ? t.Append() : t.Insert();
        t.SetFieldValue("药品编码", "N");
        // For any start row, and for Insert or Append alike, Post puts the new row at index 3, the
        // end, and makes it current.
        t.Post();

        EXPECT_EQ(t.RecordCount(), 4);
        EXPECT_EQ(t.RecNo(), 3);
        EXPECT_FALSE(t.Eof());
        EXPECT_EQ(currentCode(t), "N");
        EXPECT_EQ(codesByWalking(t), (std::vector<std::string>{"A", "B", "C", "N"}));
    }
}

TEST_F(MemTableTest, DeleteMakesTheNextRowCurrentOrTheNewLastRow)
{
    struct Case {
        int deleted;
        std::string current;
        std::vector<std::string> remaining;
    };
    // Deleting row 0 or 1 makes the following row current. Deleting the last row (2) makes B, the
    // new last row, current.
    const Case cases[] = {
        {0, "B", {"B", "C"}},
        {1, "C", {"A", "C"}},
        {2, "B", {"A", "B"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deleted);
        t.EmptyTable();
        fill({"A", "B", "C"});
        ASSERT_TRUE(t.MoveTo(c.deleted));
        t.Delete();
        EXPECT_EQ(t.RecordCount(), 2);
        EXPECT_FALSE(t.Eof());
        EXPECT_EQ(currentCode(t), c.current);
        EXPECT_EQ(codesByWalking(t), c.remaining);
    }
}

TEST_F(MemTableTest, EmptyingLeavesNoRowsAndEndOfTable)
{
    // There are two ways to empty the table, each tried on five rows. The first relies on Delete
    // moving to the next row, so Eof becomes true once the last row is gone.
    const std::pair<const char *, void (*)(TDxMemTable &)> ways[] = {
        {"first, then delete until end of table",
         [](TDxMemTable &m) {
             m.First();
             while (!m.Eof())
                 m.Delete();
         }},
        {"EmptyTable", [](TDxMemTable &m) { m.EmptyTable(); }},
    };
    for (const auto &[what, empty] : ways) {
        SCOPED_TRACE(what);
        fill({"1", "2", "3", "4", "5"});
        ASSERT_EQ(t.RecordCount(), 5);
        empty(t);
        EXPECT_EQ(t.RecordCount(), 0);
        EXPECT_TRUE(t.Eof());
        // An empty table reports its current row as -1.
        EXPECT_EQ(t.RecNo(), -1);
        t.First();
        EXPECT_TRUE(t.Eof());
        // Delete on an empty table throws rather than doing nothing.
        expectThrowWithMessage<EDatabaseError>([&] { t.Delete(); },
                                               "dxmtbl1: Cannot perform this operation on an empty dataset");
        // The table is usable again.
        addItem(t, "X");
        EXPECT_EQ(codesByWalking(t), std::vector<std::string>{"X"});
        // Clears the row added above, so the next way starts from empty again.
        t.EmptyTable();
    }
}

// --- Open and close ---------------------------------------------------------

TEST(MemTableOpen, CloseAndReopenKeepTheRowsAndCreateStorageOnlyOnce)
{
    TDxMemTable t("dxmtbl4");
    t.addStringField("名称", 20);
    t.addStringField("数量", 10);
    t.addStringField("金额", 10);
    int created = 0;
    // Counts how many times storage is created. Reopening must not raise this count again.
    t.OnCreateDataSet = [&] { ++created; };

    t.Open();
    EXPECT_EQ(created, 1);
    for (const char *n : {"挂号费", "诊查费", "注射费"}) {
        t.Insert();
        t.SetFieldValue("名称", n);
        t.Post();
    }
    t.Close();
    EXPECT_FALSE(t.Active());
    // While closed, the table reports no rows, yet it keeps them for the next Open.
    EXPECT_EQ(t.RecordCount(), 0);

    t.Open();
    EXPECT_EQ(created, 1) << "reopening reattaches the kept rows";
    EXPECT_EQ(t.RecordCount(), 3);
    // Reopening puts the cursor on the first row.
    EXPECT_EQ(t.RecNo(), 0);
    std::vector<std::string> names;
    for (t.First(); !t.Eof(); t.Next())
        names.push_back(t.FieldValues("名称").toString());
    EXPECT_EQ(names, (std::vector<std::string>{"挂号费", "诊查费", "注射费"}));
}

TEST(MemTableOpen, OpenWithoutFieldsFailsWithAPlainErrorAndStaysInactive)
{
    TDxMemTable t("dxmtbl3");
    bool created = false;
    t.OnCreateDataSet = [&] { created = true; };
    // Only a plain vv::Error passes. The EDatabaseError handler comes first, so a database error
    // is reported as a failure instead of being accepted by the general handler.
    try {
        t.Open();
        FAIL() << "open without fields succeeded";
    } catch (const EDatabaseError &) {
        FAIL() << "expected a plain error, not a database error";
    } catch (const vv::Error &e) {
        EXPECT_STREQ(e.what(), "请先指定内存表字段");
    }
    EXPECT_FALSE(t.Active());
    // A failed open creates no storage and does not call OnCreateDataSet.
    EXPECT_FALSE(t.HasStorage());
    EXPECT_FALSE(created);

    // Declaring a field afterwards lets it open.
    t.addStringField("1", 6);
    t.Open();
    EXPECT_TRUE(t.Active());
    EXPECT_TRUE(created);
}

TEST(MemTableOpen, FieldDefinitionsAloneDefineTheFields)
{
    TDxMemTable t("t");
    // With no fields declared, Open builds the fields from these definitions. An empty name
    // becomes COLUMN plus the 1-based position (COLUMN2), size 0 becomes the 20-byte default, and
    // a repeated name gets a suffix (a_1).
    t.FieldDefs() = {{"a", FieldType::ftString, 5, false},
                     {"", FieldType::ftString, 0, false},
                     {"a", FieldType::ftString, 5, false}};
    t.Open();
    ASSERT_EQ(t.FieldCount(), 3);
    EXPECT_EQ(t.FieldAt(0).FieldName(), "a");
    EXPECT_EQ(t.FieldAt(1).FieldName(), "COLUMN2");
    EXPECT_EQ(t.FieldAt(1).Size(), 20);
    EXPECT_EQ(t.FieldAt(2).FieldName(), "a_1");
    t.Insert();
    t.SetFieldValue("a_1", "abcdefg");
    t.Post();
    // a_1 keeps the size 5 from its definition, so the seven letters are cut to five.
    EXPECT_EQ(t.FieldValues("a_1").toString(), "abcde");
}

TEST(MemTableOpen, PersistentFieldsReplaceTheFieldDefinitions)
{
    TDxMemTable t("t");
    t.FieldDefs() = {{"old", FieldType::ftString, 5, false}};
    t.addStringField("药品编码", 20);
    // Declared fields take precedence: Open rewrites FieldDefs from them, and the earlier
    // definition is gone.
    t.Open();
    ASSERT_EQ(t.FieldDefs().size(), 1u);
    EXPECT_EQ(t.FieldDefs()[0].name, "药品编码");
    EXPECT_EQ(t.FieldDefs()[0].size, 20);
    EXPECT_EQ(t.FindField("old"), nullptr);
}

TEST(MemTableOpen, FailedOpensLeaveTheTableInactive)
{
    {
        TDxMemTable t("t");
        t.declareField({"x", FieldType::ftADT, 0, false});
        // A field type with no storage mapping makes Open throw and leaves no storage behind.
        expectThrowWithMessage<EDatabaseError>([&] { t.Open(); }, "t: No matching ADO data type for ADT");
        EXPECT_FALSE(t.Active());
        EXPECT_FALSE(t.HasStorage());
    }
    {
        // A field declared while closed has no column in the kept rows.
        TDxMemTable t("t");
        t.addStringField("a");
        t.Open();
        t.Close();
        t.addStringField("b");
        // Field b was declared after the storage for a was created. On reopening, the kept rows
        // have no column for b, so Open fails.
        expectThrowWithMessage<EDatabaseError>([&] { t.Open(); }, "t: Field 'b' not found");
        EXPECT_FALSE(t.Active());
    }
    {
        TDxMemTable t("t");
        t.addStringField("a");
        t.Open();
        expectThrowWithMessage<EDatabaseError>([&] { t.addStringField("b"); },
                                               "t: Cannot perform this operation on an open dataset");
        t.Close();
        // The duplicate check ignores case, so "A" clashes with "a".
        expectThrowWithMessage<EDatabaseError>([&] { t.addStringField("A"); }, "t: Duplicate field name 'A'");
    }
}

// --- Reading and writing fields ---------------------------------------------

TEST_F(MemTableTest, UnassignedFieldOfAPostedRowReadsNull)
{
    t.Insert();
    t.SetFieldValue("药品编码", "001");
    // Assigning empty text counts as assigning a value. Only fields that were never assigned stay
    // null.
    t.SetFieldValue("单价", "");
    EXPECT_TRUE(t.FieldValues("药品名称").isNull()) << "pending row";
    t.Post();

    EXPECT_EQ(t.FieldValues("药品名称").type(), VarType::Null);
    EXPECT_TRUE(t.FieldByName("药品名称").IsNull());
    // AsString of a null field gives empty text, so IsNull is what tells null apart from empty
    // text.
    EXPECT_EQ(t.FieldByName("药品名称").AsString(), "");
    EXPECT_TRUE(t.valueAt(0, t.FieldByName("数量").Index()).isNull());
    // An empty text is a value, not null.
    EXPECT_EQ(t.FieldValues("单价"), Variant(""));

    // Clearing a field in an edit makes it null again.
    t.Edit();
    t.FieldByName("药品编码").Clear();
    t.Post();
    EXPECT_TRUE(t.FieldValues("药品编码").isNull());
}

TEST_F(MemTableTest, WritesAreRefusedOutsideInsertOrEditAndOnReadOnlyFields)
{
    fill({"A"});
    // After fill the table is in browse mode, so a write needs Edit or Insert first.
    expectThrowWithMessage<EDatabaseError>([&] { t.SetFieldValue("药品编码", "B"); },
                                           "dxmtbl1: Dataset not in edit or insert mode");
    t.Close();
    // A closed table refuses writes with the same message, even when the write goes through the
    // field object.
    expectThrowWithMessage<EDatabaseError>([&] { t.FieldByName("药品编码").setAsString("B"); },
                                           "dxmtbl1: Dataset not in edit or insert mode");
    t.Open();
    EXPECT_EQ(currentCode(t), "A");

    vv::Field &name = t.FieldByName("药品名称");
    name.setReadOnly(true);
    name.setDisplayLabel("名称");
    t.Insert();
    // The message uses the display label, not the field name. The refused write leaves the insert
    // in progress and unmodified.
    expectThrowWithMessage<EDatabaseError>([&] { name.setAsString("x"); }, "dxmtbl1: Field '名称' cannot be modified");
    EXPECT_EQ(t.State(), MemTableState::Insert);
    EXPECT_FALSE(t.Modified());
    // Cancel drops the insert, so only the row from fill remains.
    t.Cancel();
    EXPECT_EQ(t.RecordCount(), 1);
}

TEST(MemTableRequired, PostRefusesAMissingRequiredValueAndKeepsTheInsert)
{
    TDxMemTable t("t");
    t.declareField({"code", FieldType::ftString, 10, true});
    t.addStringField("name");
    t.Open();
    t.Insert();
    t.SetFieldValue("name", "x");
    // A required field left null blocks Post. The insert stays pending with its other values, so
    // setting the field and posting again succeeds.
    expectThrowWithMessage<EDatabaseError>([&] { t.Post(); }, "t: Field 'code' must have a value");
    EXPECT_EQ(t.State(), MemTableState::Insert);
    EXPECT_EQ(t.RecordCount(), 0);
    t.SetFieldValue("code", "1");
    t.Post();
    EXPECT_EQ(t.RecordCount(), 1);
    EXPECT_EQ(t.FieldValues("name").toString(), "x");
}

// --- Edit, cancel, pending changes ------------------------------------------

TEST_F(MemTableTest, EditChangesTheRowInPlaceOnPostAndCancelDropsIt)
{
    fill({"A", "B", "C"});
    ASSERT_TRUE(t.MoveTo(1));
    const int col = t.FieldByName("药品编码").Index();

    t.Edit();
    t.SetFieldValue("药品编码", "B2");
    EXPECT_EQ(currentCode(t), "B2") << "the pending value reads back";
    EXPECT_EQ(t.valueAt(1, col).toString(), "B") << "storage is untouched before post";
    // Cancel brings back the stored value.
    t.Cancel();
    EXPECT_EQ(currentCode(t), "B");

    t.Edit();
    t.SetFieldValue("药品编码", "B3");
    t.Post();
    // A posted edit keeps its row position, unlike a posted insert, which goes to the end.
    EXPECT_EQ(t.RecNo(), 1);
    EXPECT_EQ(codesByWalking(t), (std::vector<std::string>{"A", "B3", "C"}));
}

TEST_F(MemTableTest, MovingPostsAChangedPendingRowAndDropsAnUnchangedOne)
{
    fill({"A", "B"});
    t.Insert();
    // Moving off an insert with no assignments drops it instead of posting an empty row.
    t.First();
    EXPECT_EQ(t.RecordCount(), 2) << "an insert without assignments is dropped";

    t.Insert();
    t.SetFieldValue("药品编码", "C");
    // Moving off an insert that has an assignment posts it first and returns to browse.
    t.First();
    EXPECT_EQ(t.State(), MemTableState::Browse);
    EXPECT_EQ(codesByWalking(t), (std::vector<std::string>{"A", "B", "C"}));

    t.First();
    t.Edit();
    t.SetFieldValue("药品编码", "A2");
    // Locate also posts the pending edit before it moves, as the storage read of row 0 shows.
    EXPECT_TRUE(t.Locate("药品编码", Variant("B")));
    EXPECT_EQ(t.RecNo(), 1);
    EXPECT_EQ(t.valueAt(0, 0).toString(), "A2");

    // Closing discards what is pending.
    t.Insert();
    t.SetFieldValue("药品编码", "D");
    t.Close();
    t.Open();
    EXPECT_EQ(t.RecordCount(), 3);
}

TEST_F(MemTableTest, BookmarksFollowTheirRowAcrossDeletes)
{
    fill({"A", "B", "C", "D"});
    ASSERT_TRUE(t.MoveTo(2));
    // Bookmarks compare by row order: C comes before D, giving -1.
    const auto c = t.GetBookmark();
    ASSERT_TRUE(t.MoveTo(3));
    const auto d = t.GetBookmark();
    EXPECT_EQ(t.CompareBookmarks(c, d), -1);
    EXPECT_EQ(t.CompareBookmarks(d, c), 1);
    EXPECT_EQ(t.CompareBookmarks(c, c), 0);

    t.First();
    t.Delete(); // rows shift up
    // With A gone, C is now row 1, and its bookmark still finds it.
    t.GotoBookmark(c);
    EXPECT_EQ(t.RecNo(), 1);
    EXPECT_EQ(currentCode(t), "C");

    // Deletes C, the current row. Its bookmark no longer resolves, while D's still does.
    t.Delete();
    EXPECT_FALSE(t.BookmarkValid(c));
    EXPECT_TRUE(t.BookmarkValid(d));
    expectThrowWithMessage<EDatabaseError>([&] { t.GotoBookmark(c); }, "dxmtbl1: Record not found");
}

// --- Notifications ----------------------------------------------------------

class Recorder : public vv::DatasetObserver {
public:
    // Records each notification as text, in the order it arrives.
    std::vector<std::string> log;
    void datasetReset(vv::Dataset &) override { log.push_back("reset"); }
    void rowsInserted(vv::Dataset &, int first, int count) override
    {
        log.push_back("inserted " + std::to_string(first) + " " + std::to_string(count));
    }
    void rowsRemoved(vv::Dataset &, int first, int count) override
    {
        log.push_back("removed " + std::to_string(first) + " " + std::to_string(count));
    }
    void rowChanged(vv::Dataset &, int row) override { log.push_back("changed " + std::to_string(row)); }
    void currentChanged(vv::Dataset &, int row) override { log.push_back("current " + std::to_string(row)); }
};

TEST(MemTableNotifications, ObserversSeeEachChangeOnce)
{
    TDxMemTable t("t");
    declareItemFields(t);
    Recorder r;
    // The observer is registered before Open, so it sees the reset that Open sends.
    t.addObserver(&r);

    t.Open();
    addItem(t, "A");
    t.Insert();
    t.SetFieldValue("药品编码", "B"); // a row being inserted is not in the grid yet
    t.Post();
    t.First();
    t.Edit();
    t.SetFieldValue("药品编码", "A2");
    t.Post();
    t.Insert();
    t.Cancel();
    t.Delete();
    t.Delete();
    t.Close();

    // Trace: the pending insert of B sends nothing until Post. The edit sends changed once for the
    // assignment and again for the post. Insert followed by Cancel sends nothing. The first delete
    // removes A and makes B current at 0. The second removes B and leaves no current row (-1).
    const std::vector<std::string> expected = {
        "reset",                     // open
        "inserted 0 1", "current 0", // first post
        "inserted 1 1", "current 1", // second post
        "current 0",                 // first
        "changed 0",                 // the edited value shows at once
        "changed 0",                 // edit posted
        "removed 0 1", "current 0",  // delete: B moves up
        "removed 0 1", "current -1", // delete of the last row
        "reset",                     // close
    };
    EXPECT_EQ(r.log, expected);
    // Detaches r before it is destroyed; r is declared after t, so it goes out of scope first.
    t.removeObserver(&r);
}

} // namespace
