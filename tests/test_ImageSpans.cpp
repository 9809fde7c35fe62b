/*
 * Checks that piece and myline hand back four and three ints exactly as given, neither sorted nor
 * clamped, after construction and after their setters.
 */
#include "ImageSpans.h"

#include <gtest/gtest.h>

TEST(Piece, EdgesAreStoredAsGivenWithoutReordering) {
    piece p(5, 2, 9, 1);
    EXPECT_EQ(p.readz(), 5);
    EXPECT_EQ(p.ready(), 2);
    EXPECT_EQ(p.reads(), 9);
    EXPECT_EQ(p.readx(), 1);

    const piece copy = p;
    // Negative values and 300 come back unchanged, so callers must do their own range checks.
    p.setpiece(-4, -8, 300, -1);
    EXPECT_EQ(p.readz(), -4);
    EXPECT_EQ(p.ready(), -8);
    EXPECT_EQ(p.reads(), 300);
    EXPECT_EQ(p.readx(), -1);
    EXPECT_EQ(copy.readz(), 5) << "a copy is independent of its source";
    EXPECT_EQ(copy.readx(), 1);
}

TEST(Myline, RunIsStoredAsGiven) {
    myline l(10, 2, 0);
    EXPECT_EQ(l.reads(), 10);
    EXPECT_EQ(l.reade(), 2);
    EXPECT_EQ(l.readc(), 0);

    const myline copy = l;
    l.setline(-3, 7, 255);
    EXPECT_EQ(l.reads(), -3);
    EXPECT_EQ(l.reade(), 7);
    EXPECT_EQ(l.readc(), 255);
    EXPECT_EQ(copy.reads(), 10);
    EXPECT_EQ(copy.readc(), 0);
}
