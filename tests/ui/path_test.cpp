/*
 * Checks that QelPath turns drawing calls into exact SVG path text, and that its current point
 * moves as moves, arcs, lines and closes are added. The first test builds a fresh path for each
 * table row through a std::function and compares svgPathData() with the expected string, naming
 * the row on failure. The second test walks one path through each kind of element, then copies it
 * to show that a copy and the original change independently.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numbers>

#include "velmora/path.h"

namespace velmora {
namespace {

using std::numbers::pi;

TEST(PathTest, SvgPathData) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(QelPath&)> build;
        std::string svg;
    };
    const Case cases[] = {
        {"empty", [](QelPath&) {}, ""},
        {"whole circle in quarter turns",
         [](QelPath& p) {
             // A full turn starting at angle 0 comes out as four quarter-turn A commands, each
             // ending at (10·cos θ, 10·sin θ) for θ = π/2, π, 3π/2, 2π; with the last argument
             // false the sweep flag is 1.
             p.addArc({0, 0}, 10, 0, 2 * pi, false);
         },
         "M10 0 A10 10 0 0 1 0 10 A10 10 0 0 1 -10 0 A10 10 0 0 1 0 -10 A10 10 0 0 1 10 0"},
        {"more than a turn is one turn",
         [](QelPath& p) {
             // A sweep of 5π is cut to a single turn, so the text equals the 2π row.
             p.addArc({0, 0}, 10, 0, 5 * pi, false);
         },
         "M10 0 A10 10 0 0 1 0 10 A10 10 0 0 1 -10 0 A10 10 0 0 1 0 -10 A10 10 0 0 1 10 0"},
        {"clockwise quarter",
         [](QelPath& p) {
             // With the last argument true, going from π/2 down to 0 is one quarter with sweep
             // flag 0.
             p.addArc({0, 0}, 10, pi / 2, 0, true);
         },
         "M0 10 A10 10 0 0 0 10 0"},
        {"clockwise the long way round",
         [](QelPath& p) {
             // Going clockwise from 0 up to π/2 takes three quarters, through (0,-10) and (-10,0),
             // before ending at (0,10).
             p.addArc({0, 0}, 10, 0, pi / 2, true);
         },
         "M10 0 A10 10 0 0 0 0 -10 A10 10 0 0 0 -10 0 A10 10 0 0 0 0 10"},
        {"arc joined by a line",
         [](QelPath& p) {
             p.moveToPoint({0, 0});
             // The arc starts at (20 + 5·cos π, 0) = (15, 0), so an L joins it to the current
             // point before the A. It ends at angle 3π/2, which is (20, -5).
             p.addArc({20, 0}, 5, pi, 3 * pi / 2, false);
         },
         "M0 0 L15 0 A5 5 0 0 1 20 -5"},
        {"no turn draws only the join",
         [](QelPath& p) {
             p.moveToPoint({0, 0});
             // Equal angles add no A, but the line to the arc's start still appears: (10·cos 1,
             // 10·sin 1) ≈ (5.403023, 8.414710), printed without the trailing zero.
             p.addArc({0, 0}, 10, 1, 1, false);
         },
         "M0 0 L5.403023 8.41471"},
        {"close returns to the subpath start",
         [](QelPath& p) {
             p.moveToPoint({0, 0});
             p.addLineToPoint({10, 0});
             p.addLineToPoint({10, 10});
             p.closeSubpath();
             // After Z the current point is the subpath start (0,0), so this line continues from
             // there without a new M.
             p.addLineToPoint({20, 20});
         },
         "M0 0 L10 0 L10 10 Z L20 20"},
        {"line without a current point starts a subpath",
         [](QelPath& p) {
             // With no current point, the first line becomes an M.
             p.addLineToPoint({5, 5});
             p.addLineToPoint({6, 6});
         },
         "M5 5 L6 6"},
        {"six decimals at most",
         [](QelPath& p) {
             // Values are rounded to six decimals, -0.0000001 prints as 0 rather than -0, and 1e6
             // prints without an exponent.
             p.moveToPoint({0.1234567, -0.0000001});
             p.addLineToPoint({1e6, 2.5});
         },
         "M0.123457 0 L1000000 2.5"},
        {"not a number",
         [](QelPath& p) {
             p.moveToPoint({nan, 0});
         },
         ""},
        {"infinite centre",
         [](QelPath& p) {
             p.moveToPoint({0, 0});
             // One non-finite value empties the whole output, even though a finite move came
             // before it.
             p.addArc({inf, 0}, 1, 0, 1, false);
         },
         ""},
        {"negative radius",
         [](QelPath& p) {
             // A negative radius also gives empty output.
             p.addArc({0, 0}, -1, 0, 1, false);
         },
         ""},
    };
    for (const Case& c : cases) {
        // Each row gets its own path, so no row inherits another row's current point.
        QelPath path;
        c.build(path);
        EXPECT_EQ(path.svgPathData(), c.svg) << c.name;
    }
}

TEST(PathTest, CurrentPointFollowsTheDrawingRules) {
    QelPath path;
    EXPECT_FALSE(path.currentPoint());
    EXPECT_TRUE(path.isEmpty());

    // Centre (10,10) with radius 10 from π to 3π/2 starts at (0,10) and ends at (10,0). The
    // tolerance absorbs rounding in cos and sin.
    path.addArc({10, 10}, 10, pi, 3 * pi / 2, false);
    ASSERT_TRUE(path.currentPoint());
    EXPECT_NEAR(path.currentPoint()->x, 10, 1e-12);
    EXPECT_NEAR(path.currentPoint()->y, 0, 1e-12);

    path.addLineToPoint({30, 0});
    // The arc opened the subpath, so closing returns to (0,10).
    path.closeSubpath();  // back to the arc's start
    EXPECT_NEAR(path.currentPoint()->x, 0, 1e-12);
    EXPECT_NEAR(path.currentPoint()->y, 10, 1e-12);

    path.moveToPoint({5, 6});
    EXPECT_EQ(path.currentPoint(), (QelPoint{5, 6}));
    // The elements are arc, line, close and move, so the line sits at index 1.
    EXPECT_EQ(path.elements().size(), 4u);
    EXPECT_EQ(path.elements()[1], QelPathElement(QelPathLine{{30, 0}}));

    // A copy is independent of the original.
    QelPath copy = path;
    // Adding to the copy must leave the original's four elements untouched.
    copy.addLineToPoint({1, 1});
    EXPECT_EQ(path.elements().size(), 4u);
    EXPECT_NE(copy, path);
}

}  // namespace
}  // namespace velmora
