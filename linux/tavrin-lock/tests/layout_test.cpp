/*
 * Checks the lock panel's geometry and drawing primitives against fixed expectations: card and
 * button placement from screen size, line count and whether the ask button shows; hit testing over
 * those buttons; round-rectangle fill and per-pixel blending on a four-byte-per-pixel canvas; and
 * text widths from the built-in faces against a table read separately from the font files. The hit
 * tests take button_layout's output as their input, so a change in either shows in both. Font
 * loading is checked for each way a configured font path can fail before it falls back to the
 * built-in face.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tavrin/lock/lock_ui.hpp"
#include "tavrin/lock/render.hpp"
#include "test_util.hpp"

namespace tavrin::lock {
namespace {

using lock_ui::Action;
using lock_ui::Button;

TEST(ButtonLayout, CardAndButtonGeometry) {
  // One screen-and-content combination with the card origin, card height and button-row y it must
  // produce. Across the rows the card is 680 wide and centred, each text line adds 26 to the
  // height, the ask button adds 68, and the row sits 84 above the card's bottom, e.g. 377 + 446 −
  // 84 = 739.
  struct Case {
    const char* what;
    std::uint16_t w, h;
    std::size_t lines;
    bool ask;
    std::int32_t x0, y0, height, row;
  };
  // When the card does not fit, its origin clamps to 0 instead of going negative: 600 − 680 and
  // 300 − 420 are both negative, so x0 is 0 in the fourth row and y0 is 0 in the fifth, while the
  // heights stay 300 and 420.
  const std::vector<Case> cases = {
      {"three lines with ask", 1920, 1200, 3, true, 620, 377, 446, 739},
      {"three lines without ask", 1920, 1200, 3, false, 620, 411, 378, 705},
      {"nine lines without ask", 1920, 1200, 9, false, 620, 333, 534, 783},
      {"narrower than the card", 600, 400, 0, false, 0, 50, 300, 266},
      {"shorter than the card", 1024, 300, 2, true, 172, 0, 420, 336},
  };
  for (const auto& c : cases) {
    const auto card = lock_ui::card_geometry(c.w, c.h, c.lines, c.ask);
    EXPECT_EQ(card.x0, c.x0) << c.what;
    EXPECT_EQ(card.y0, c.y0) << c.what;
    EXPECT_EQ(card.height, c.height) << c.what;
    const auto b = lock_ui::button_layout(c.w, c.h, c.lines, c.ask);
    // Buttons come in list order: the ask button first when offered, then Log out, Shut down and
    // Suspend; i shifts the three row buttons past the ask button.
    ASSERT_EQ(b.size(), c.ask ? 4u : 3u) << c.what;
    std::size_t i = 0;
    if (c.ask) {
      // The ask button spans the whole row (580 = 3 × 180 + 2 × 20) and sits one button height
      // plus a 20-pixel gap above it.
      EXPECT_EQ(b[0], (Button{"Ask for more time", static_cast<std::int16_t>(c.x0 + 50),
                              static_cast<std::int16_t>(c.row - 68), 580, 48, Action::AskMoreTime}))
          << c.what;
      i = 1;
    }
    const auto row = static_cast<std::int16_t>(c.row);
    // Row buttons start 50 in from the card's left and step by 200: a 180-wide button plus a
    // 20-pixel gap.
    EXPECT_EQ(b[i], (Button{"Log out", static_cast<std::int16_t>(c.x0 + 50), row, 180, 48, Action::Logout}));
    EXPECT_EQ(b[i + 1], (Button{"Shut down", static_cast<std::int16_t>(c.x0 + 250), row, 180, 48, Action::Shutdown}));
    EXPECT_EQ(b[i + 2], (Button{"Suspend", static_cast<std::int16_t>(c.x0 + 450), row, 180, 48, Action::Suspend}));
  }
  // Three lines with the ask button on 1920 x 1200: the ask button at (670, 671).
  EXPECT_EQ(lock_ui::button_layout(1920, 1200, 3, true)[0].y, 671);
}

TEST(HitTest, HalfOpenRectanglesInListOrder) {
  // Rectangles are half-open in both axes. In the 1920 × 1200 three-line layout the ask button
  // covers x 670–1249 and y 671–718, and the row covers y 739–786. The 850–869 gap between buttons
  // hits nothing, and an empty list always gives nullopt.
  const auto b = lock_ui::button_layout(1920, 1200, 3, true);
  EXPECT_EQ(lock_ui::hit_test(b, 670, 671), Action::AskMoreTime);       // top-left corner
  EXPECT_EQ(lock_ui::hit_test(b, 1249, 718), Action::AskMoreTime);      // last pixel
  EXPECT_EQ(lock_ui::hit_test(b, 1250, 700), std::nullopt);            // right edge misses
  EXPECT_EQ(lock_ui::hit_test(b, 700, 719), std::nullopt);             // the 20-pixel gap
  EXPECT_EQ(lock_ui::hit_test(b, 670, 739), Action::Logout);
  EXPECT_EQ(lock_ui::hit_test(b, 850, 760), std::nullopt);             // x + width of Log out
  EXPECT_EQ(lock_ui::hit_test(b, 870, 760), Action::Shutdown);
  EXPECT_EQ(lock_ui::hit_test(b, 1249, 786), Action::Suspend);
  EXPECT_EQ(lock_ui::hit_test(b, 1249, 787), std::nullopt);
  EXPECT_EQ(lock_ui::hit_test({}, 700, 700), std::nullopt);
}

// Reads pixel (x, y) from the row-major buffer at four bytes per pixel. There is no bounds check,
// so callers pass on-canvas coordinates only.
std::array<std::uint8_t, 4> px(const render::Canvas& c, int x, int y) {
  const auto* p = &c.pixels[(static_cast<std::size_t>(y) * c.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Canvas, RoundRectClipsLimitsRadiusAndLeavesTheFourthByte) {
  render::Canvas c(40, 30);
  // Marks every fourth byte so the checks can see that filling and blending leave it untouched.
  for (std::size_t i = 3; i < c.pixels.size(); i += 4) c.pixels[i] = 0x77;
  // Radius 16 on a 20-pixel-high rectangle acts as radius 10.
  c.fill_round_rect(5, 5, 30, 20, 16, 0x112233);
  // The colour 0x112233 is stored low byte first, so its bytes read 0x33, 0x22, 0x11, followed by
  // the marked fourth byte.
  const std::array<std::uint8_t, 4> on{0x33, 0x22, 0x11, 0x77}, off{0, 0, 0, 0x77};
  // The filled rectangle covers x 5–34 and y 5–24. With the radius cut to 10, the top edge starts
  // at x 15, so (5, 5) lies in the cut corner.
  EXPECT_EQ(px(c, 5, 5), off);     // corner cut
  EXPECT_EQ(px(c, 15, 5), on);     // top edge after the radius-10 arc
  EXPECT_EQ(px(c, 14, 5), off);    // dx = -1 at dy = -10: outside
  EXPECT_EQ(px(c, 6, 15), on);     // just inside the left arc
  EXPECT_EQ(px(c, 34, 24), off);   // bottom-right corner cut
  EXPECT_EQ(px(c, 20, 24), on);
  EXPECT_EQ(px(c, 20, 25), off);   // below
  // Mostly off-canvas: drawing is clipped, never out of bounds.
  c.fill_round_rect(-100, -100, 130, 110, 0, 0xFFFFFF);
  // This rectangle covers x −100 to 29 and y −100 to 9, so only the canvas's top-left 30 × 10
  // block turns white and column 30 keeps the earlier fill.
  EXPECT_EQ(px(c, 0, 0), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0x77}));
  EXPECT_EQ(px(c, 29, 9), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0x77}));
  EXPECT_EQ(px(c, 30, 9), on);
  // A zero-width rectangle and one wholly past the canvas draw nothing; (10, 10) keeping its
  // earlier colour shows this.
  c.fill_round_rect(10, 10, 0, 5, 3, 0xABCDEF);  // empty
  c.fill_round_rect(60, 60, 5, 5, 3, 0xABCDEF);  // outside
  EXPECT_EQ(px(c, 10, 10), on);
}

TEST(Canvas, BlendRoundsHalvesAwayAndSkipsOutside) {
  render::Canvas c(2, 1);
  // The first pixel checks alpha 0 and 1; the second starts black and checks rounding.
  c.pixels = {10, 20, 30, 5, 0, 0, 0, 9};
  // Alpha 0 leaves the pixel as it was. Alpha 1, below, replaces the three colour bytes, low byte
  // first, and keeps the fourth.
  c.blend(0, 0, 0xFFFFFF, 0.0);
  EXPECT_EQ(px(c, 0, 0), (std::array<std::uint8_t, 4>{10, 20, 30, 5}));
  c.blend(0, 0, 0x0A0B0C, 1.0);
  EXPECT_EQ(px(c, 0, 0), (std::array<std::uint8_t, 4>{0x0C, 0x0B, 0x0A, 5}));
  c.blend(1, 0, 0x010101, 0.5);  // 0.5 -> 1
  EXPECT_EQ(px(c, 1, 0), (std::array<std::uint8_t, 4>{1, 1, 1, 9}));
  // These blends fall off the 2 × 1 canvas at x = −1, x = 2 and y = 1, and must change no byte.
  const auto before = c.pixels;
  c.blend(-1, 0, 0xFFFFFF, 1.0);
  c.blend(2, 0, 0xFFFFFF, 1.0);
  c.blend(0, 1, 0xFFFFFF, 1.0);
  EXPECT_EQ(c.pixels, before);
}

// Advance widths from an independent reading of the TTF tables
// (tests/data/font_metrics.py: hmtx advances + format-0 kern pairs, scaled
// by size / (hhea ascent - descent)).
struct WidthRef {
  bool bold;
  double size;
  const char* text;
  double width;
};
// The same table is checked against the built-in faces here and against the installed font files
// through the reference script below, so both readings must agree within 1e-6.
const std::vector<WidthRef> kWidths = {
    {true, 32, "Time's up for now", 276.456375839},
    {true, 32, "Done for today", 230.791946309},
    {true, 32, "Outside allowed hours", 347.275167785},
    {true, 32, "Rules could not be read", 367.651006711},
    {true, 32, "Unlock code: K7QX", 293.409395973},
    {true, 32, "AVAToWa", 139.838926174},
    {false, 18, "Log out", 57.858221477},
    {false, 18, "Ask for more time", 138.586409396},
    {false, 18, "AVAToWa", 68.609899329},
};

// Parses the built-in bold or regular face and records a parse error as a test failure with its
// text.
render::Font builtin(bool bold) {
  auto f = render::Font::parse(bold ? builtin_bold_face() : builtin_regular_face());
  EXPECT_TRUE(f) << (f ? "" : f.error());
  return std::move(*f);
}

TEST(TextWidth, MatchesTheTablesOfTheFontFile) {
  const auto bold = builtin(true);
  const auto regular = builtin(false);
  // Units per line of the bold face. Widths scale by size divided by this, so 32-pixel bold text
  // uses 32 / 2384 pixels per font unit.
  EXPECT_EQ(bold.ascender() - bold.descender(), 2384);
  for (const auto& r : kWidths) {
    EXPECT_NEAR(render::text_width(r.bold ? bold : regular, r.text, r.size), r.width, 1e-6) << r.text;
  }
  EXPECT_EQ(render::text_width(regular, "", 18), 0.0);
  // A character without a glyph measures as glyph 0.
  EXPECT_NEAR(render::text_width(regular, "\U000F0000", 18), regular.advance(0) * regular.scale(18), 1e-9);
}

TEST(TextWidth, ReferenceTableAgreesWithFontTools) {
  const std::string py = "/usr/bin/python3";
  // Skips when fontTools cannot be imported, so the comparison runs only where the reference
  // script can.
  if (testing::run({py, "-c", "import fontTools"}, testing::child_env({})).status != 0) {
    GTEST_SKIP() << "python3-fonttools is not installed";
  }
  for (const auto& r : kWidths) {
    // Runs the reference script once per row with the face file, size and text. Its output starts
    // with the width, which is read as one double.
    const auto out = testing::run({py, std::string(TAVRIN_TEST_DATA_DIR) + "/font_metrics.py",
                                   r.bold ? TAVRIN_LOCK_FONT_BOLD_FILE : TAVRIN_LOCK_FONT_REGULAR_FILE,
                                   std::to_string(r.size), r.text},
                                  testing::child_env({}));
    ASSERT_EQ(out.status, 0) << out.output;
    std::istringstream in(out.output);
    double w = 0;
    in >> w;
    EXPECT_NEAR(w, r.width, 1e-6) << r.text;
  }
}

TEST(LoadFont, FallsBackToTheBuiltInFace) {
  testing::TempDir dir;
  testing::write_file(dir / "notes.txt", "not a font\n");
  std::vector<std::string> logged;
  const auto log = [&](const std::string& l) { logged.push_back(l); };
  // Builds an EnvLookup that ignores the variable's name and always returns v, so each load_font
  // call sees one chosen value.
  auto env_with = [](std::optional<std::string> v) -> EnvLookup {
    return [v](const char*) { return v; };
  };
  const double builtin_w = render::text_width(builtin(false), "Log out", 18);

  // A file that exists but is not a font gets one log line and falls back to the built-in regular
  // face; the fallback is identified by its width for "Log out".
  auto f = load_font("TAVRIN_LOCK_FONT", builtin_regular_face(), env_with(dir / "notes.txt"), log);
  ASSERT_TRUE(f);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "tavrin-lock: TAVRIN_LOCK_FONT=" + (dir / "notes.txt") + " unusable — using the vendored face");
  EXPECT_DOUBLE_EQ(render::text_width(*f, "Log out", 18), builtin_w);

  logged.clear();
  // A missing path and a directory both fall back without logging anything.
  f = load_font("TAVRIN_LOCK_FONT", builtin_regular_face(), env_with(dir / "missing.ttf"), log);
  ASSERT_TRUE(f);
  EXPECT_TRUE(logged.empty());
  f = load_font("TAVRIN_LOCK_FONT", builtin_regular_face(), env_with(dir.path()), log);  // a directory
  ASSERT_TRUE(f);
  EXPECT_TRUE(logged.empty());

  // A readable font file is used: the bold face through the regular variable.
  f = load_font("TAVRIN_LOCK_FONT", builtin_regular_face(), env_with(std::string(TAVRIN_LOCK_FONT_BOLD_FILE)), log);
  ASSERT_TRUE(f);
  EXPECT_NEAR(render::text_width(*f, "Log out", 18), render::text_width(builtin(true), "Log out", 18), 1e-9);

  // A damaged built-in face is the one error.
  const std::vector<std::uint8_t> junk(100, 0x42);
  // With no variable set, the only way left to fail is a built-in face that does not parse.
  auto bad = load_font("TAVRIN_LOCK_FONT", junk, env_with(std::nullopt), log);
  EXPECT_FALSE(bad);
}

TEST(BuiltinFaces, AreTheDejaVuFiles) {
  // Byte counts of the embedded faces; only the regular face is also compared byte for byte with
  // the installed file.
  EXPECT_EQ(builtin_regular_face().size(), 759720u);
  EXPECT_EQ(builtin_bold_face().size(), 708920u);
  const auto file = testing::read_bytes(TAVRIN_LOCK_FONT_REGULAR_FILE);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), builtin_regular_face().begin(), builtin_regular_face().end()));
}

}  // namespace
}  // namespace tavrin::lock
