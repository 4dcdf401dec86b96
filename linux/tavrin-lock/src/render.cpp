/*
 * Draws the lock panel into a BGRX pixel buffer from unhinted FreeType outlines. Font wraps one
 * FreeType library and one face, and keeps the font bytes alive when they came from a file. Canvas
 * holds the pixels and offers rounded rectangles, per-pixel blending and text. render_panel lays
 * out the background, card, text and buttons with the same card_geometry used for clicks.
 * load_font tries a file named by an environment variable and falls back to the built-in face.
 */
#include "tavrin/lock/render.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <utility>
#include <unistd.h>

#include "tavrin/lock/text.hpp"

namespace tavrin::lock::render {

// ---- Font -------------------------------------------------------------------

std::expected<Font, std::string> Font::parse(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  // The data pointer is taken before the shared_ptr is moved; moving it leaves the vector in
  // place, so the pointer stays valid inside parse_raw.
  const std::uint8_t* data = bytes->data();
  const std::size_t size = bytes->size();
  return parse_raw(data, size, std::move(bytes));
}

std::expected<Font, std::string> Font::parse(std::span<const std::uint8_t> static_bytes) {
  return parse_raw(static_bytes.data(), static_bytes.size(), nullptr);
}

// Each Font gets its own FreeType library. On an early return, the destructor of f frees whatever
// handles were already stored in it.
std::expected<Font, std::string> Font::parse_raw(const std::uint8_t* data, std::size_t size,
                                                 std::shared_ptr<const std::vector<std::uint8_t>> keep) {
  Font f;
  f.bytes_ = std::move(keep);
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return std::unexpected(std::string("cannot start the font reader"));
  f.library_ = lib;
  FT_Face face = nullptr;
  if (size == 0 || FT_New_Memory_Face(lib, data, static_cast<FT_Long>(size), 0, &face) != 0) {
    return std::unexpected(std::string("not a TrueType or OpenType face"));
  }
  f.face_ = face;
  if (!FT_IS_SCALABLE(face)) return std::unexpected(std::string("not a scalable outline face"));
  // The horizontal header's ascender and descender define the size.
  int asc = face->ascender;
  int desc = face->descender;
  if (auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA))) {
    asc = hhea->Ascender;
    desc = hhea->Descender;
  }
  // A zero or negative ascender-to-descender span is refused here so that later sizing never works
  // from it.
  if (asc - desc <= 0) return std::unexpected(std::string("face has no usable ascender/descender"));
  f.ascender_ = asc;
  f.descender_ = desc;
  return f;
}

// The source's handles are set to null, so only one destructor frees them.
Font::Font(Font&& o) noexcept
    : bytes_(std::move(o.bytes_)),
      library_(std::exchange(o.library_, nullptr)),
      face_(std::exchange(o.face_, nullptr)),
      ascender_(o.ascender_),
      descender_(o.descender_) {}

// Destroys this object, then builds it again in place from o, which reuses the move constructor's
// hand-over of the handles.
Font& Font::operator=(Font&& o) noexcept {
  if (this != &o) {
    this->~Font();
    new (this) Font(std::move(o));
  }
  return *this;
}

Font::~Font() {
  if (face_) FT_Done_Face(static_cast<FT_Face>(face_));
  if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

std::uint32_t Font::glyph(char32_t c) const {
  return FT_Get_Char_Index(static_cast<FT_Face>(face_), static_cast<FT_ULong>(c));
}

// Gives the advance in unscaled font units; on failure it gives 0, so that glyph takes no room.
double Font::advance(std::uint32_t glyph) const {
  FT_Fixed adv = 0;
  if (FT_Get_Advance(static_cast<FT_Face>(face_), glyph,
                     FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP, &adv) != 0) {
    return 0.0;
  }
  return static_cast<double>(adv);
}

// Gives 0 when the face has no kerning data or the lookup fails; the value is unscaled, and
// callers multiply it by the scale.
double Font::kerning(std::uint32_t left, std::uint32_t right) const {
  auto* face = static_cast<FT_Face>(face_);
  if (!FT_HAS_KERNING(face)) return 0.0;
  FT_Vector k{0, 0};
  if (FT_Get_Kerning(face, left, right, FT_KERNING_UNSCALED, &k) != 0) return 0.0;
  return static_cast<double>(k.x);
}

// ---- Canvas -----------------------------------------------------------------

Canvas::Canvas(std::uint16_t w, std::uint16_t h)
    : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {}

// Clips to the canvas and limits the radius to half the smaller side. dx and dy measure how far a
// pixel lies beyond the rectangle shrunk by r, and the pixel is filled when that distance is
// within r. With r=16, the top-left pixel has dx=dy=-16 and is skipped, while the pixel 16 along
// the top row has dx=0 and is filled.
void Canvas::fill_round_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                             std::int32_t radius, std::uint32_t colour) {
  const std::int64_t X = x, Y = y, Wd = w, Ht = h;
  const std::int64_t y_begin = std::max<std::int64_t>(Y, 0);
  const std::int64_t y_end = std::min<std::int64_t>(height, Y + Ht);
  const std::int64_t x_begin = std::max<std::int64_t>(X, 0);
  const std::int64_t x_end = std::min<std::int64_t>(width, X + Wd);
  if (y_begin >= y_end || x_begin >= x_end) return;
  std::int64_t r = std::min<std::int64_t>({radius, Wd / 2, Ht / 2});
  if (r < 0) r = 0;
  const auto b = static_cast<std::uint8_t>(colour & 0xFF);
  const auto g = static_cast<std::uint8_t>((colour >> 8) & 0xFF);
  const auto rd = static_cast<std::uint8_t>((colour >> 16) & 0xFF);
  for (std::int64_t py = y_begin; py < y_end; ++py) {
    const std::int64_t dy = std::min<std::int64_t>(py - (Y + r), 0) + std::max<std::int64_t>(py - (Y + Ht - r - 1), 0);
    for (std::int64_t px = x_begin; px < x_end; ++px) {
      const std::int64_t dx =
          std::min<std::int64_t>(px - (X + r), 0) + std::max<std::int64_t>(px - (X + Wd - r - 1), 0);
      if (dx * dx + dy * dy <= r * r) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)) * 4];
        p[0] = b;
        p[1] = g;
        // The fourth byte of each pixel is left as it was.
        p[2] = rd;
      }
    }
  }
}

// Pixels outside the canvas are ignored. c is coverage from 0 to 1, and each of blue, green and
// red moves that far toward the colour, rounded and clamped.
void Canvas::blend(std::int32_t x, std::int32_t y, std::uint32_t colour, double c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
  for (int i = 0; i < 3; ++i) {
    const double src = static_cast<double>((colour >> (8 * i)) & 0xFF);
    const double v = std::round(src * c + static_cast<double>(p[i]) * (1.0 - c));
    p[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  }
}

namespace {

struct SpanTarget {
  Canvas* canvas;
  std::uint32_t colour;
};

// FreeType calls this once per scanline with runs of equal coverage, and every pixel in a run is
// blended at that run's coverage divided by 255.
void span_cb(int y, int count, const FT_Span* spans, void* user) {
  auto* t = static_cast<SpanTarget*>(user);
  for (int i = 0; i < count; ++i) {
    const double c = spans[i].coverage / 255.0;
    for (int k = 0; k < spans[i].len; ++k) t->canvas->blend(spans[i].x + k, y, t->colour, c);
  }
}

}  // namespace

// Kerning is added before each glyph except the first, and the advance after every glyph,
// including ones with no outline such as a space. Each outline is loaded unscaled, transformed and
// moved to the caret and baseline in 26.6 units, then rendered straight onto the canvas through
// span_cb.
void Canvas::draw_text(const Font& font, std::int32_t x, std::int32_t baseline, std::uint32_t colour,
                       std::string_view text, double size) {
  if (text.empty()) return;
  auto* face = static_cast<FT_Face>(font.ft_face());
  const double s = font.scale(size);
  double caret = x;
  std::uint32_t prev = 0;
  bool first = true;
  // Font units to 26.6 pixels, y flipped so that it grows downwards.
  const auto fixed = static_cast<FT_Fixed>(std::lround(s * 64.0 * 65536.0));
  const FT_Matrix m{fixed, 0, 0, -fixed};
  for (char32_t ch : utf8_decode(text)) {
    const std::uint32_t gid = font.glyph(ch);
    if (!first) caret += font.kerning(prev, gid) * s;
    first = false;
    if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0) {
      FT_Outline* outline = &face->glyph->outline;
      FT_Outline_Transform(outline, &m);
      FT_Outline_Translate(outline, static_cast<FT_Pos>(std::lround(caret * 64.0)),
                           static_cast<FT_Pos>(baseline) * 64);
      SpanTarget target{this, colour};
      FT_Raster_Params params{};
      params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT;
      params.gray_spans = span_cb;
      params.user = &target;
      FT_Outline_Render(static_cast<FT_Library>(face->glyph->library), outline, &params);
    }
    caret += font.advance(gid) * s;
    prev = gid;
  }
}

// Uses the same caret steps as draw_text, without drawing, so centring matches what is drawn.
double text_width(const Font& font, std::string_view text, double size) {
  const double s = font.scale(size);
  double w = 0.0;
  std::uint32_t prev = 0;
  bool first = true;
  for (char32_t ch : utf8_decode(text)) {
    const std::uint32_t gid = font.glyph(ch);
    if (!first) w += font.kerning(prev, gid) * s;
    first = false;
    w += font.advance(gid) * s;
    prev = gid;
  }
  return w;
}

// NaN gives 0, values past the int32 range saturate, and the rest are truncated toward zero.
std::int32_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

namespace {

// Text wider than the box starts at the box's left edge instead of spilling out to the left.
std::int32_t centred(std::int32_t left, double box, double w) {
  return to_pixel(static_cast<double>(left) + std::max((box - w) * 0.5, 0.0));
}

}  // namespace

Canvas render_panel(std::uint16_t width, std::uint16_t height, const LockText& text,
                    const std::vector<lock_ui::Button>& buttons, const Font& bold, const Font& regular,
                    const std::vector<std::uint8_t>* snapshot) {
  Canvas cv(width, height);
  // A snapshot is used only when its size matches exactly, and each colour byte is darkened to
  // 30%: 200 becomes 60.
  if (snapshot != nullptr && snapshot->size() == cv.pixels.size()) {
    cv.pixels = *snapshot;
    for (std::size_t i = 0; i < cv.pixels.size(); i += 4) {
      for (std::size_t k = 0; k < 3; ++k) cv.pixels[i + k] = static_cast<std::uint8_t>(cv.pixels[i + k] * 3 / 10);
    }
  } else {
    for (std::size_t i = 0; i < cv.pixels.size(); i += 4) {
      cv.pixels[i] = colour::kBackground & 0xFF;
      cv.pixels[i + 1] = (colour::kBackground >> 8) & 0xFF;
      cv.pixels[i + 2] = (colour::kBackground >> 16) & 0xFF;
    }
  }
  // Whether the ask row is there is inferred from the buttons, so the card height matches the
  // layout that button_layout made.
  const bool with_ask = std::any_of(buttons.begin(), buttons.end(), [](const lock_ui::Button& b) {
    return b.action == lock_ui::Action::AskMoreTime;
  });
  const lock_ui::Card card = lock_ui::card_geometry(width, height, text.lines.size(), with_ask);
  const std::int32_t x0 = card.x0, y0 = card.y0;
  cv.fill_round_rect(x0, y0, lock_ui::kCardWidth, card.height, 16, colour::kCardBorder);
  // The body is inset by one pixel with radius 15, leaving a one-pixel border from the first fill.
  cv.fill_round_rect(x0 + 1, y0 + 1, lock_ui::kCardWidth - 2, card.height - 2, 15, colour::kCardBody);

  const double cw = lock_ui::kCardWidth;
  cv.draw_text(bold, centred(x0, cw, text_width(bold, text.title, 32)), y0 + 92, colour::kTitle, text.title, 32);
  cv.draw_text(regular, centred(x0, cw, text_width(regular, text.detail, 19)), y0 + 138, colour::kText,
               text.detail, 19);
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const auto& line = text.lines[i];
    // Extra lines start at y0+182 and step 26 pixels each, the same step card_geometry adds per
    // line.
    const auto baseline = static_cast<std::int32_t>(y0 + 182 + 26 * static_cast<std::int64_t>(i));
    cv.draw_text(regular, centred(x0, cw, text_width(regular, line, 18)), baseline, colour::kText, line, 18);
  }
  for (const auto& b : buttons) {
    const bool ask = b.action == lock_ui::Action::AskMoreTime;
    cv.fill_round_rect(b.x, b.y, b.width, b.height, 9, ask ? colour::kAskFill : colour::kButtonFill);
    const double lw = text_width(regular, b.label, 18);
    // The label baseline sits at two-thirds of the button height: 32 pixels down on a 48-pixel
    // button.
    cv.draw_text(regular, centred(b.x, b.width, lw), b.y + (2 * static_cast<std::int32_t>(b.height)) / 3,
                 ask ? colour::kAskLabel : colour::kButtonLabel, b.label, 18);
  }
  return cv;
}

}  // namespace tavrin::lock::render

namespace tavrin::lock {

namespace {

// Reads in 64 KiB pieces until end of file and retries on EINTR; a failed open or read gives
// nullopt.
std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

// A path in the variable is tried first. An unreadable file falls back without a log line, while
// an unparsable one is logged. Only a failure to parse the built-in face is returned as an error.
std::expected<render::Font, std::string> load_font(const char* variable,
                                                   std::span<const std::uint8_t> builtin,
                                                   const EnvLookup& env,
                                                   const std::function<void(const std::string&)>& log) {
  if (auto path = env(variable)) {
    if (auto bytes = read_whole(*path)) {
      auto keep = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
      if (auto f = render::Font::parse(std::move(keep))) return std::move(*f);
      log(std::string("tavrin-lock: ") + variable + "=" + *path + " unusable — using the vendored face");
    }
  }
  auto f = render::Font::parse(builtin);
  if (!f) return std::unexpected("built-in font: " + f.error());
  return std::move(*f);
}

}  // namespace tavrin::lock
