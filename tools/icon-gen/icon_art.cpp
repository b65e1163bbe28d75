/*
 * Renders the application icon with Cairo at any square size and returns it as straight RGBA.
 * draw_icon makes an ARGB32 surface and scales the context so that draw's 256-unit picture fills
 * it. It then converts Cairo's premultiplied pixels. draw paints in a fixed order — tile, offset
 * shadow, paper, glyph, bars — and each fill covers what came before. rounded_rect and
 * receipt_path only build paths; the caller sets the source and fills.
 */
#include "icon_art.hpp"

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestro::icon {
namespace {

// All geometry is on a 256-unit canvas and scaled to the requested size.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  const double pi = 3.14159265358979323846;
  cairo_new_sub_path(cr);
  // The corners run clockwise from the top right. new_sub_path means no line joins the previous
  // path, so several rectangles can share one fill.
  cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
  cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// The paper strip, with a torn (zigzag) bottom edge.
void receipt_path(cairo_t* cr, double dx, double dy) {
  const double left = 68 + dx, right = 188 + dx, top = 36 + dy, bottom = 206 + dy;
  const int teeth = 6;
  // 120 / 6 = 20 units per tooth.
  const double tooth = (right - left) / teeth;
  cairo_move_to(cr, left, top);
  cairo_line_to(cr, right, top);
  cairo_line_to(cr, right, bottom);
  // Each tooth rises 12 units to its midpoint and drops back, going from right to left, and ends
  // at (left, bottom). close_path then returns to the top left.
  for (int i = 0; i < teeth; ++i) {
    const double x = right - i * tooth;
    cairo_line_to(cr, x - tooth / 2, bottom - 12);
    cairo_line_to(cr, x - tooth, bottom);
  }
  cairo_close_path(cr);
}

void draw(cairo_t* cr) {
  // Tile.
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 8, 0, 248);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0x12 / 255.0, 0xa5 / 255.0, 0x9c / 255.0);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0x0b / 255.0, 0x5e / 255.0, 0x5a / 255.0);
  rounded_rect(cr, 8, 8, 240, 240, 52);
  cairo_set_source(cr, tile);
  cairo_fill(cr);
  cairo_pattern_destroy(tile);

  // Shadow, then the paper.
  receipt_path(cr, 6, 8);
  // The shadow is the paper's path moved by (6, 8) at 22% black and filled first, so the paper
  // covers all of it but the offset edge.
  cairo_set_source_rgba(cr, 0, 0, 0, 0.22);
  cairo_fill(cr);
  receipt_path(cr, 0, 0);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);

  // A bold K as the printed heading.
  const double kx = 104, ky = 56, kh = 64;
  cairo_set_source_rgb(cr, 0x0b / 255.0, 0x5e / 255.0, 0x5a / 255.0);
  // The K's stem is 15 by 64 units; the polygon that follows draws both arms as one shape.
  cairo_rectangle(cr, kx, ky, 15, kh);
  cairo_fill(cr);
  cairo_move_to(cr, kx + 15, ky + 34);
  cairo_line_to(cr, kx + 36, ky);
  cairo_line_to(cr, kx + 54, ky);
  cairo_line_to(cr, kx + 29, ky + 36);
  cairo_line_to(cr, kx + 56, ky + kh);
  cairo_line_to(cr, kx + 37, ky + kh);
  cairo_line_to(cr, kx + 15, ky + 42);
  cairo_close_path(cr);
  cairo_fill(cr);

  // Printed lines and the total.
  cairo_set_source_rgb(cr, 0x9c / 255.0, 0xa8 / 255.0, 0xaf / 255.0);
  rounded_rect(cr, 86, 136, 84, 9, 4.5);
  rounded_rect(cr, 86, 154, 62, 9, 4.5);
  // A single fill paints both bars, which share one path.
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0xf5 / 255.0, 0x9e / 255.0, 0x0b / 255.0);
  rounded_rect(cr, 124, 174, 46, 11, 5.5);
  cairo_fill(cr);
}

}  // namespace

Rgba draw_icon(unsigned size) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size), static_cast<int>(size));
  cairo_t* cr = cairo_create(surface);
  // At size 32 the scale is 0.125, so the 240-unit tile becomes 30 pixels.
  cairo_scale(cr, size / 256.0, size / 256.0);
  draw(cr);
  cairo_destroy(cr);
  // Flushing finishes Cairo's drawing before its buffer is read directly.
  cairo_surface_flush(surface);

  // Cairo keeps premultiplied native-endian ARGB; un-premultiply the way its
  // PNG writer does, so the .ico and the 256 PNG hold the same pixels.
  Rgba image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (unsigned y = 0; y < size; ++y) {
    for (unsigned x = 0; x < size; ++x) {
      std::uint32_t argb;
      std::memcpy(&argb, data + std::size_t(y) * stride + x * 4, 4);
      const unsigned a = argb >> 24;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * size + x) * 4];
      p[3] = static_cast<std::uint8_t>(a);
      // Fully transparent pixels get zero colour, which also avoids dividing by a=0.
      if (a == 0) {
        p[0] = p[1] = p[2] = 0;
        continue;
      }
      const unsigned c[3] = {(argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff};
      // Rounds to nearest. For a=255 every c comes back unchanged, and for c=100, a=128 it gives
      // (25500+64)/128 = 199.
      for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>((c[i] * 255 + a / 2) / a);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace kestro::icon
