#pragma once
// The panel's pixels: the frame, fonts, text and shapes.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/lock/inputs.hpp"
#include "tavrin/lock/lock_ui.hpp"

namespace tavrin::lock::render {

namespace colour {
inline constexpr std::uint32_t kBackground = 0x0F0F14;
inline constexpr std::uint32_t kCardBorder = 0x3C3C48;
inline constexpr std::uint32_t kCardBody = 0x20202A;
inline constexpr std::uint32_t kTitle = 0xF2F2F5;
inline constexpr std::uint32_t kText = 0xB4B4BE;
inline constexpr std::uint32_t kAskFill = 0x5A6ACF;
inline constexpr std::uint32_t kAskLabel = 0xF4F4F8;
inline constexpr std::uint32_t kButtonFill = 0xE6E6EA;
inline constexpr std::uint32_t kButtonLabel = 0x16161C;
}  // namespace colour

// A parsed TrueType/OpenType face. The bytes it was parsed from are kept
// alive with it.
class Font {
 public:
  // The first face of the bytes, or a description of why they do not parse.
  static std::expected<Font, std::string> parse(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  static std::expected<Font, std::string> parse(std::span<const std::uint8_t> static_bytes);

  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;
  ~Font();

  // Pixels per font unit for a size (the ascender-to-descender height).
  double scale(double size) const { return size / static_cast<double>(ascender_ - descender_); }
  std::uint32_t glyph(char32_t c) const;
  // Advance and pair kerning in font units.
  double advance(std::uint32_t glyph) const;
  double kerning(std::uint32_t left, std::uint32_t right) const;
  int ascender() const { return ascender_; }
  int descender() const { return descender_; }
  void* ft_face() const { return face_; }

 private:
  Font() = default;
  static std::expected<Font, std::string> parse_raw(const std::uint8_t* data, std::size_t size,
                                                    std::shared_ptr<const std::vector<std::uint8_t>> keep);
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  int ascender_ = 0;
  int descender_ = 0;
};

// The frame being drawn: rows top to bottom, pixels as blue, green, red and a
// fourth byte that drawing never changes.
struct Canvas {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> pixels;

  Canvas(std::uint16_t w, std::uint16_t h);

  void fill_round_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                       std::int32_t radius, std::uint32_t colour);
  void blend(std::int32_t x, std::int32_t y, std::uint32_t colour, double coverage);
  void draw_text(const Font& font, std::int32_t x, std::int32_t baseline, std::uint32_t colour,
                 std::string_view text, double size);
};

// Advance width in pixels (advances plus pair kerning, scaled).
double text_width(const Font& font, std::string_view text, double size);

// Floating point to a whole pixel: truncation, NaN is 0, saturating.
std::int32_t to_pixel(double v);

Canvas render_panel(std::uint16_t width, std::uint16_t height, const LockText& text,
                    const std::vector<lock_ui::Button>& buttons, const Font& bold, const Font& regular,
                    const std::vector<std::uint8_t>* snapshot);

}  // namespace tavrin::lock::render

namespace tavrin::lock {

// The built-in faces.
std::span<const std::uint8_t> builtin_regular_face();
std::span<const std::uint8_t> builtin_bold_face();

// The face named by the variable, else the built-in one. `log` receives the
// message about a file that does not parse.
std::expected<render::Font, std::string> load_font(const char* variable,
                                                   std::span<const std::uint8_t> builtin,
                                                   const EnvLookup& env,
                                                   const std::function<void(const std::string&)>& log);

}  // namespace tavrin::lock
