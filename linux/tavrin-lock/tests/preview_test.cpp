// The preview frame: the program renders one panel into a raw file; the
// checks read pixels and text geometry back from it.
#include <gtest/gtest.h>

#include <cmath>

#include "tavrin/lock/lock_ui.hpp"
#include "tavrin/lock/panel.hpp"
#include "tavrin/lock/render.hpp"
#include "test_util.hpp"

namespace tavrin::lock {
namespace {

// Every preview frame is 1920x1200 at four bytes per pixel, so 1920 * 1200 * 4 = 9,216,000 bytes,
// the size the tests assert before reading pixels.
constexpr int W = 1920, H = 1200;
using Px = std::array<std::uint8_t, 4>;
// Expected pixels in frame byte order, compared as whole four-byte values; the fourth byte is
// always 0, matching the check in check_frame that no pixel sets it.
constexpr Px kBg{0x14, 0x0F, 0x0F, 0x00};
constexpr Px kBorder{0x48, 0x3C, 0x3C, 0x00};
constexpr Px kBody{0x2A, 0x20, 0x20, 0x00};
constexpr Px kAsk{0xCF, 0x6A, 0x5A, 0x00};
constexpr Px kButton{0xEA, 0xE6, 0xE6, 0x00};

// A read-only view of a raw dump stored row by row, four bytes per pixel, `width` pixels per row.
struct Frame {
  std::vector<std::uint8_t> bytes;
  int width = W;
  Px at(int x, int y) const {
    // y is widened to size_t before multiplying so the offset cannot overflow int; e.g. (960, 377)
    // gives (377 * 1920 + 960) * 4 = 2,899,200. There is no bounds check, so callers keep x and y
    // inside the frame.
    const auto* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Columns of the row band whose pixels differ from `base`, within [x_from, x_to).
std::optional<std::pair<int, int>> ink_columns(const Frame& f, int x_from, int x_to, int y_from, int y_to, Px base) {
  // lo starts above and hi below any column, so hi < 0 after the scan means no pixel differed;
  // otherwise lo and hi are the leftmost and rightmost differing columns, both inclusive.
  int lo = INT32_MAX, hi = -1;
  for (int y = y_from; y < y_to; ++y) {
    for (int x = x_from; x < x_to; ++x) {
      if (f.at(x, y) != base) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    }
  }
  if (hi < 0) return std::nullopt;
  return std::pair{lo, hi};
}

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::string title;
  // Expected number of rendered detail lines. The cases show blank entries are not counted and the
  // count stops at 7: the malformed case feeds eleven entries, one blank, and expects 7.
  std::size_t lines;
  // Whether the ask button is expected; the malformed case sets TAVRIN_LOCK_CAN_ASK to "true" and
  // expects none, so only "1" turns it on.
  bool ask;
  // The title's advance width and ink extent relative to the pen start, from
  // tests/data/font_metrics.py over DejaVu Sans Bold at 32.
  double width, ink_left, ink_right;
};

// The second and third cases pass title and detail as arguments; in the third the title follows
// "--" and "--resting" is expected to be taken as text, not rejected as an option.
const std::vector<Case> kCases = {
    {"locked for the day, with the ask button",
     {{"TAVRIN_LOCK_TITLE", "Done for today"},
      {"TAVRIN_LOCK_DETAIL", "You used all of today's screen time."},
      {"TAVRIN_LOCK_LINES", "Used today: 2h 0m\nBack tomorrow at 07:00\nAsk if you need more"},
      {"TAVRIN_LOCK_CAN_ASK", "1"}},
     {}, "Done for today", 3, true, 230.791946309, 2.523489933, 230.295302013},
    {"outside allowed hours, no ask button",
     {{"TAVRIN_LOCK_LINES", "Allowed: 07:00–20:00\n\n"}},
     {"Outside allowed hours", "The computer is resting now."}, "Outside allowed hours", 1, false, 347.275167785,
     1.369127517, 345.973154362},
    {"title and a dashed detail after --", {{"TAVRIN_LOCK_LINES", "Allowed: 07:00–20:00"}},
     {"--", "Outside allowed hours", "--resting"}, "Outside allowed hours", 1, false, 347.275167785,
     1.369127517, 345.973154362},
    {"malformed rules: fallbacks, seven lines, a switch that is not exactly 1",
     {{"TAVRIN_LOCK_TITLE", "Rules could not be read"},
      {"TAVRIN_LOCK_DETAIL", "   "},
      {"TAVRIN_LOCK_LINES", "a\r\nb\n  \nc\nd\ne\nf\ng\nh\ni\nj"},
      {"TAVRIN_LOCK_CAN_ASK", "true"}},
     {}, "Rules could not be read", 7, false, 367.651006711, 2.523489933, 365.342281879},
    {"defaults, ask without a user still shows in the preview",
     {{"TAVRIN_LOCK_CAN_ASK", "1"}}, {}, "Time's up for now", 0, true, 276.456375839, 0.134228188, 275.503355705},
};

// Derives the card rectangle from lock_ui::card_geometry with the same line count and ask flag,
// then probes fixed offsets from it. The card is 680 wide (x0 + 679 is its last column), and its
// exact corner pixels are expected to stay background.
void check_frame(const Frame& f, std::size_t lines, bool ask, const std::string& what, bool buttons = true) {
  SCOPED_TRACE(what);
  const auto card = lock_ui::card_geometry(W, H, lines, ask);
  const int x0 = card.x0, y0 = card.y0, h = card.height;
  // Background, corners, border and body.
  EXPECT_EQ(f.at(0, 0), kBg);
  EXPECT_EQ(f.at(x0, y0), kBg);
  EXPECT_EQ(f.at(x0 + 679, y0 + h - 1), kBg);
  // Column 960 is the frame's horizontal centre; border on rows y0 and y0 + h - 1 with body on y0
  // + 1 means the border is one pixel thick there.
  EXPECT_EQ(f.at(960, y0), kBorder);
  EXPECT_EQ(f.at(960, y0 + h - 1), kBorder);
  EXPECT_EQ(f.at(x0, y0 + h / 2), kBorder);
  EXPECT_EQ(f.at(960, y0 + 1), kBody);
  EXPECT_EQ(f.at(960, y0 - 1), kBg);
  // Nothing outside the card differs from the background; the 4th byte is 0.
  std::size_t outside_bad = 0, fourth = 0;
  // Full-frame scan; the card's bounding box is [x0, x0 + 680) by [y0, y0 + h).
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const Px p = f.at(x, y);
      if (p[3] != 0) ++fourth;
      const bool in_card = x >= x0 && x < x0 + 680 && y >= y0 && y < y0 + h;
      if (!in_card && p != kBg) ++outside_bad;
    }
  }
  EXPECT_EQ(outside_bad, 0u);
  EXPECT_EQ(fourth, 0u);
  // One band of ink per line and none after the last.
  for (std::size_t i = 0; i <= lines; ++i) {
    // Detail baselines start 182 below the card top and step 26; each band runs from 14 above to 4
    // below its baseline. i == lines probes the empty slot after the last line.
    const int base = y0 + 182 + 26 * static_cast<int>(i);
    const bool ink = ink_columns(f, x0 + 1, x0 + 679, base - 14, base + 4, kBody).has_value();
    if (i < lines) {
      EXPECT_TRUE(ink) << "line " << i;
    } else if (base + 4 < card.bottom() - 84 - (ask ? 68 : 0)) {
      EXPECT_FALSE(ink) << "after the last line";
    }
  }
  // Buttons: fills, edges of the row, and the ask button above it or none.
  const int row = card.bottom() - 84;
  // Without buttons the whole band from 20 above to 48 below the row top must carry no ink.
  if (!buttons) {
    EXPECT_FALSE(ink_columns(f, x0 + 1, x0 + 679, row - 20, row + 48, kBody)) << "no buttons";
    return;
  }
  // Three buttons 180 wide and 48 tall at x0 + 50, + 250 and + 450: bx - 1, bx + 180, row - 1 and
  // row + 48 fall just outside each, and the pixel at (bx, row) stays body because the corner is
  // rounded.
  for (int bx : {x0 + 50, x0 + 250, x0 + 450}) {
    EXPECT_EQ(f.at(bx + 5, row + 24), kButton) << bx;
    EXPECT_EQ(f.at(bx + 90, row), kButton) << bx;
    EXPECT_EQ(f.at(bx + 90, row - 1), kBody) << bx;
    EXPECT_EQ(f.at(bx + 90, row + 47), kButton) << bx;
    EXPECT_EQ(f.at(bx + 90, row + 48), kBody) << bx;
    EXPECT_EQ(f.at(bx - 1, row + 24), kBody) << bx;
    EXPECT_EQ(f.at(bx + 180, row + 24), kBody) << bx;
    EXPECT_EQ(f.at(bx, row), kBody) << "rounded corner " << bx;
  }
  // The ask button spans at least x0 + 55 to x0 + 625 on the row 44 above the button row.
  EXPECT_EQ(f.at(x0 + 55, row - 44), ask ? kAsk : kBody);
  EXPECT_EQ(f.at(x0 + 625, row - 44), ask ? kAsk : kBody);
  // Labels: ink inside every button.
  EXPECT_TRUE(ink_columns(f, x0 + 50, x0 + 230, row + 10, row + 40, kButton));
  if (ask) {
    EXPECT_TRUE(ink_columns(f, x0 + 50, x0 + 630, row - 58, row - 28, kAsk));
  }
}

TEST(Preview, RendersTheStartUpPanelForEachInput) {
  testing::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto env = c.env;
    env["TAVRIN_LOCK_RENDER_TO"] = dir / "frame.raw";
    std::vector<std::string> argv{TAVRIN_LOCK_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run(argv, testing::child_env(env));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "tavrin-lock: preview 1920x1200 BGRX -> " + (dir / "frame.raw") + "\n");
    Frame f{testing::read_bytes(dir / "frame.raw")};
    ASSERT_EQ(f.bytes.size(), 9'216'000u);
    check_frame(f, c.lines, c.ask, c.what);

    // The title: centred on x = 960 and as wide as the font's tables say.
    const auto card = lock_ui::card_geometry(W, H, c.lines, c.ask);
    // Pen start is the centred advance width truncated toward zero. With x0 = 620, as in the
    // reference test, case one gives (680 - 230.79) * 0.5 = 224.6 -> 224, so ink is expected from
    // floor(844 + 2.52) = 846 to floor(844 + 230.30) = 1074.
    const int pen = card.x0 + static_cast<int>((680.0 - c.width) * 0.5);
    // Title baseline sits 92 below the card top; the band covers 36 above to 10 below it.
    const int base = card.y0 + 92;
    auto ink = ink_columns(f, card.x0 + 1, card.x0 + 679, base - 36, base + 10, kBody);
    ASSERT_TRUE(ink);
    EXPECT_NEAR(ink->first, std::floor(pen + c.ink_left), 1.0);
    EXPECT_NEAR(ink->second, std::floor(pen + c.ink_right), 1.0);
    // hi is inclusive, so +1 gives the midpoint of [lo, hi + 1); for 846..1074 that is 960.5,
    // within the 2-pixel tolerance.
    EXPECT_NEAR((ink->first + ink->second + 1) / 2.0, 960.0, 2.0);
  }
}

TEST(Preview, ThreeLinesWithAskMatchTheReferencePixels) {
  testing::TempDir dir;
  // Reference geometry: three lines with ask give a card at y0 = 377, height 446, so (1200 - 446)
  // / 2 = 377 and x0 = 620.
  const auto r = testing::run({TAVRIN_LOCK_EXE},
                              testing::child_env({{"TAVRIN_LOCK_RENDER_TO", dir / "p.raw"},
                                                  {"TAVRIN_LOCK_CAN_ASK", "1"},
                                                  {"TAVRIN_LOCK_LINES", "one\ntwo\nthree"}}));
  ASSERT_EQ(r.status, 0) << r.output;
  Frame f{testing::read_bytes(dir / "p.raw")};
  ASSERT_EQ(f.bytes.size(), 9'216'000u);
  EXPECT_EQ(f.at(0, 0), kBg);
  EXPECT_EQ(f.at(620, 377), kBg);
  EXPECT_EQ(f.at(960, 377), kBorder);
  EXPECT_EQ(f.at(960, 378), kBody);
  // Button row = 823 - 84 = 739: the ask button is probed at row - 44 = 695 and the first button
  // at row + 24 = 763, both at x0 + 55 = 675.
  EXPECT_EQ(f.at(675, 695), kAsk);
  EXPECT_EQ(f.at(675, 763), kButton);
  EXPECT_EQ(f.at(960, 376), kBg);
  EXPECT_EQ(f.at(960, 822), kBorder);  // bottom edge: 377 + 446 - 1
  EXPECT_EQ(f.at(960, 823), kBg);
}

TEST(Preview, FailuresEndWithStatusOne) {
  testing::TempDir dir;
  // Writing into a directory that does not exist must fail with the OS error text and status 1.
  const auto r = testing::run({TAVRIN_LOCK_EXE},
                              testing::child_env({{"TAVRIN_LOCK_RENDER_TO", dir / "missing/dir/p.raw"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "tavrin-lock: preview: No such file or directory (os error 2)\n");

  // A font file that does not parse: the message, then the built-in face.
  testing::write_file(dir / "bad.ttf", "hello\n");
  // An unparsable font is not fatal: a warning is printed and the preview still renders, status 0.
  const auto r2 = testing::run({TAVRIN_LOCK_EXE}, testing::child_env({{"TAVRIN_LOCK_RENDER_TO", dir / "p.raw"},
                                                                      {"TAVRIN_LOCK_FONT", dir / "bad.ttf"}}));
  EXPECT_EQ(r2.status, 0);
  EXPECT_EQ(r2.output, "tavrin-lock: TAVRIN_LOCK_FONT=" + (dir / "bad.ttf") +
                           " unusable — using the vendored face\ntavrin-lock: preview 1920x1200 BGRX -> " +
                           (dir / "p.raw") + "\n");

  // No display and no preview: the connection error, status 1.
  const auto r3 = testing::run({TAVRIN_LOCK_EXE}, testing::child_env({}));
  EXPECT_EQ(r3.status, 1);
  EXPECT_EQ(r3.output.rfind("tavrin-lock: ", 0), 0u) << r3.output;
  EXPECT_NE(r3.output.find("DISPLAY"), std::string::npos) << r3.output;
}

// The unlock panel with its code field, rendered in-process: no buttons, the
// entry line centred under the instructions.
TEST(UnlockPanelRendering, CodeFieldWithoutButtons) {
  // The in-process path: the panel is rendered straight from LockText, without spawning the
  // program.
  auto bold = render::Font::parse(builtin_bold_face());
  auto regular = render::Font::parse(builtin_regular_face());
  ASSERT_TRUE(bold && regular);
  auto st = UnlockState::from_values("K7QX", "24681357");
  ASSERT_TRUE(st);
  st->entered = "5";
  st->status = 1;
  const LockText text = unlock_panel_text(*st, Instant{});
  ASSERT_EQ(text.lines.size(), 4u);
  // The entry line has eight slots, the first holding the entered "5".
  EXPECT_EQ(text.lines[2], "5 _ _ _ _ _ _ _");
  const render::Canvas c = render::render_panel(W, H, text, {}, *bold, *regular, nullptr);
  Frame f{c.pixels};
  const auto card = lock_ui::card_geometry(W, H, 4, false);
  // Compared with 446 for three lines with ask in the reference test, this matches 26 per extra
  // line and 68 for the ask button.
  EXPECT_EQ(card.height, 404);
  // buttons is false: the unlock panel draws no button row at all.
  check_frame(f, 4, false, "unlock panel", false);
  // Title ink from the font tables ("Unlock code: K7QX").
  const int pen = card.x0 + static_cast<int>((680.0 - 293.409395973) * 0.5);
  // Same band as the title check: baseline y0 + 92, from 36 above to 10 below.
  auto ink = ink_columns(f, card.x0 + 1, card.x0 + 679, card.y0 + 56, card.y0 + 102, kBody);
  ASSERT_TRUE(ink);
  EXPECT_NEAR(ink->first, std::floor(pen + 2.523489933), 1.0);
  EXPECT_NEAR(ink->second, std::floor(pen + 292.859060403), 1.0);
  // The entry line ("5 _ _ _ _ _ _ _" at 18: width 98.365771812, ink 1.19 .. 98.52).
  const int base = card.y0 + 182 + 26 * 2;
  const int epen = card.x0 + static_cast<int>((680.0 - 98.365771812) * 0.5);
  auto eink = ink_columns(f, card.x0 + 1, card.x0 + 679, base - 14, base + 4, kBody);
  ASSERT_TRUE(eink);
  EXPECT_NEAR(eink->first, std::floor(epen + 1.192953020), 1.0);
  EXPECT_NEAR(eink->second, std::floor(epen + 98.516778523), 1.0);
}

// A snapshot of the right size is darkened to 30 %; the fourth byte is kept.
TEST(SnapshotRendering, DarkensTheDesktop) {
  auto bold = render::Font::parse(builtin_bold_face());
  auto regular = render::Font::parse(builtin_regular_face());
  ASSERT_TRUE(bold && regular);
  // 64x48 snapshot, every pixel 255, 100, 9, 0xAB.
  std::vector<std::uint8_t> snap(64 * 48 * 4);
  for (std::size_t i = 0; i < snap.size(); i += 4) {
    snap[i] = 255, snap[i + 1] = 100, snap[i + 2] = 9, snap[i + 3] = 0xAB;
  }
  LockText t{"T", "D", {}};
  auto c = render::render_panel(64, 48, t, {}, *bold, *regular, &snap);
  // Darkening to 30 % truncates: 255 * 0.3 = 76.5 -> 76, 100 -> 30, 9 * 0.3 = 2.7 -> 2, and 0xAB
  // passes through unchanged.
  EXPECT_EQ((std::vector<std::uint8_t>(c.pixels.begin(), c.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{76, 30, 2, 0xAB}));
  // One byte short no longer matches 64 * 48 * 4, so the snapshot is ignored and the pixel equals
  // kBg.
  snap.pop_back();  // wrong size: the plain background
  c = render::render_panel(64, 48, t, {}, *bold, *regular, &snap);
  EXPECT_EQ((std::vector<std::uint8_t>(c.pixels.begin(), c.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{0x14, 0x0F, 0x0F, 0x00}));
}

}  // namespace
}  // namespace tavrin::lock
