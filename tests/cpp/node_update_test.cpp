// The node update merge: incoming values replace stored ones, absent fields never erase.
#include "node_update.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorel {
namespace {

TEST(NodeUpdateTest, NewRecordHasEveryFieldAbsent) {
    const NodeUpdate update;
    EXPECT_FALSE(update.label());
    EXPECT_FALSE(update.size());
    EXPECT_FALSE(update.url());
    EXPECT_FALSE(update.red());
    EXPECT_FALSE(update.green());
    EXPECT_FALSE(update.blue());
    EXPECT_FALSE(update.show_label());
}

TEST(NodeUpdateTest, MergeTakesIncomingValuesAndKeepsTheRest) {
    NodeUpdate stored = make_update({.label = "L1"});
    stored.set_red(10);
    NodeUpdate incoming;
    incoming.set_red(20);
    incoming.set_url("U");
    stored.add_assign(std::move(incoming));

    EXPECT_EQ(stored.label(), "L1");
    EXPECT_EQ(stored.url(), "U");
    EXPECT_EQ(stored.red(), 20);
    EXPECT_FALSE(stored.size());
    EXPECT_FALSE(stored.green());
    EXPECT_FALSE(stored.blue());
    EXPECT_FALSE(stored.show_label());
}

TEST(NodeUpdateTest, EmptyIncomingChangesNothing) {
    NodeUpdate stored = make_update({.label = "keep"});
    stored.set_size(2.5f);
    stored.set_show_label(true);
    stored.add_assign(NodeUpdate{});
    EXPECT_EQ(stored.label(), "keep");
    EXPECT_EQ(stored.size(), 2.5f);
    EXPECT_EQ(stored.show_label(), true);
}

// "Falsy" values are values: each one must replace what is stored, not be taken for absence.
TEST(NodeUpdateTest, ZeroLikeValuesReplaceStoredOnes) {
    NodeUpdate stored = make_update({.label = "old"});
    stored.set_size(7.0f);
    stored.set_red(200);
    stored.set_show_label(true);

    NodeUpdate incoming = make_update({.label = ""});
    incoming.set_size(0.0f);
    incoming.set_red(0);
    incoming.set_show_label(false);
    stored.add_assign(std::move(incoming));

    EXPECT_EQ(stored.label(), "");
    EXPECT_EQ(stored.size(), 0.0f);
    EXPECT_EQ(stored.red(), 0);
    EXPECT_EQ(stored.show_label(), false);
}

TEST(NodeUpdateTest, AbsentStoredFieldTakesIncomingValue) {
    NodeUpdate stored;
    NodeUpdate incoming;
    incoming.set_green(9);
    incoming.set_blue(100);
    incoming.set_show_label(false);
    stored.add_assign(std::move(incoming));
    EXPECT_EQ(stored.green(), 9);
    EXPECT_EQ(stored.blue(), 100);
    EXPECT_EQ(stored.show_label(), false);
}

// Texts up to 15 bytes are kept inline, longer ones on the heap: both sides of that line, and
// moves and replacements between the two forms, must keep every byte.
TEST(NodeUpdateTest, TextsKeepTheirBytesInEitherForm) {
    const std::string texts[] = {"",
                                 std::string("a\0b", 3),
                                 std::string(15, 'x'),
                                 std::string(16, 'y'),
                                 std::string(100000, 'z'),
                                 "\xc3\xa9t\xc3\xa9"};
    for (const std::string& first : texts) {
        for (const std::string& second : texts) {
            NodeUpdate stored = make_update({.label = first});
            stored.set_url(second);
            NodeUpdate moved = std::move(stored);
            EXPECT_EQ(moved.label(), first);
            EXPECT_EQ(moved.url(), second);
            moved.add_assign(make_update({.label = second}));
            EXPECT_EQ(moved.label(), second);
            EXPECT_EQ(moved.url(), second);
        }
    }
}

}  // namespace
}  // namespace vorel
