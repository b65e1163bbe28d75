#include "receipt_render.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::vprinter {
namespace {

// Cells of font A are 12 x 24 dots, of font B 9 x 17 (escpos_decoder.hpp);
// 6 dots between lines at the default spacing.
constexpr int line_gap = 6;
constexpr int top_margin = 16, bottom_margin = 16, cut_space = 24;
// Cairo cannot make an image taller than 32767 pixels.
constexpr int max_height = 32000;
constexpr const char* font_family = "DejaVu Sans Mono";

struct Cell {
  std::string text;  // one character with any combining marks after it
  Style style;
  int x = 0;                        // from the row's left edge
  const DotBlock* image = nullptr;  // a bit image set into the line instead
  int width() const { return image ? image->width : advance(style); }
  int height() const { return image ? image->height : cell_height(style) * style.height; }
};

struct Row {
  enum class Kind { text, cut, dots } kind = Kind::text;
  Align align = Align::left;
  std::vector<Cell> cells;
  bool partial = false;            // for a cut
  int height = 0;                  // dots the row takes on the paper
  const DotBlock* dots = nullptr;  // for a picture
  int left = 0;                    // the print area: from the left margin,
  int area = 0;                    // this many dots
  int used = 0;                    // dots of it its cells take
  int tallest = 0;                 // of its cells: where they all stand
  bool upside_down = false;
};

bool is_combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
         (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f) || (c >= 0xfe00 && c <= 0xfe0f) ||
         c == 0x200d;
}

// Splits valid UTF-8 into characters, keeping combining marks on their base,
// each at its position, until `limit` cells are there.
void append_cells(std::vector<Cell>& cells, const Span& span, std::size_t limit) {
  if (!span.image.dots.empty()) {
    cells.push_back(Cell{{}, span.style, span.x, &span.image});
    return;
  }
  const std::string& s = span.text;
  std::size_t i = 0;
  int x = span.x;
  bool first = true;
  while (i < s.size() && cells.size() <= limit) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x3f >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3f);
    const std::string piece = s.substr(i, len);
    if (is_combining(c) && !cells.empty() && !first) {
      cells.back().text += piece;
    } else {
      cells.push_back(Cell{piece, span.style, x, nullptr});
      x += advance(span.style);
    }
    first = false;
    i += len;
  }
}

bool stopped(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// Writes the picture as an 8-bit gray PNG at a low compression level: a tall
// picture's compression takes longer than its drawing, and the job after it
// waits for both. A stop ends the writing between rows.
bool write_gray_png(cairo_surface_t* surface, const std::filesystem::path& path,
                    const std::atomic<bool>* cancel) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<png_byte> row(static_cast<std::size_t>(width));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  volatile bool whole = false;  // set past the setjmp, read after a longjmp
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep bytes, png_size_t n) {
          static_cast<std::ofstream*>(png_get_io_ptr(p))
              ->write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
        },
        [](png_structp) {});
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    int y = 0;
    for (; y < height && !(y % 256 == 0 && stopped(cancel)); ++y) {
      const auto* px = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t v = px[x];
        row[static_cast<std::size_t>(x)] = static_cast<png_byte>(
            (((v >> 16) & 0xff) * 299 + ((v >> 8) & 0xff) * 587 + (v & 0xff) * 114) / 1000);
      }
      png_write_row(png, row.data());
    }
    if (y == height) {
      png_write_end(png, nullptr);
      whole = true;
    }
  }
  png_destroy_write_struct(&png, &info);
  out.close();
  return whole && out.good();
}

// The print area of a line or picture: from its left margin, its width or the rest of the paper.
std::pair<int, int> print_area(int left, int width, int paper) {
  left = std::clamp(left, 0, paper);
  const int rest = paper - left;
  return {left, width > 0 ? std::min(width, rest) : rest};
}

// A text row's height: at the default spacing the tallest character and 6
// dots, at least a line; a spacing set by the job is kept unless something is taller.
void finish_row(Row& row, const Line& line) {
  int text = 0, image = 0;
  row.used = 0;
  for (const Cell& c : row.cells) {
    (c.image ? image : text) = std::max(c.image ? image : text, c.height());
    row.used = std::max(row.used, c.x + c.width());
  }
  row.tallest = std::max(text, image);
  row.height = line.spacing_set ? std::max(line.feed, row.tallest)
                                : std::max({line.feed, text > 0 ? text + line_gap : 0, image});
}

// Lays the job out in printed rows, wrapping a line that is wider than its
// print area. Stops a little past what a picture can hold: the rest would not be drawn.
std::vector<Row> layout(const Job& job, int paper) {
  std::vector<Row> rows;
  int height = 0;
  auto push = [&](Row row) {  // false once the rows fill a picture
    height += row.height;
    rows.push_back(std::move(row));
    return height <= max_height;
  };
  const std::size_t max_cells = static_cast<std::size_t>(max_height / (17 + line_gap) + 1) * (paper / 9 + 1);
  for (const Event& e : job.events) {
    if (const auto* cut = std::get_if<Cut>(&e)) {
      Row row{Row::Kind::cut, Align::left, {}, cut->partial, cut_space + cut->feed_dots};
      if (!push(std::move(row))) break;
      continue;
    }
    if (const auto* dots = std::get_if<Dots>(&e)) {
      Row row{Row::Kind::dots, dots->align, {}, false, dots->block.height + dots->gap};
      row.dots = &dots->block;
      std::tie(row.left, row.area) = print_area(dots->left, dots->width, paper);
      row.used = dots->block.width;
      if (!push(std::move(row))) break;
      continue;
    }
    const auto* line = std::get_if<Line>(&e);
    if (!line) continue;
    std::vector<Cell> cells;
    for (const Span& span : line->spans) append_cells(cells, span, max_cells);
    Row row{Row::Kind::text, line->align, {}, false, 0};
    std::tie(row.left, row.area) = print_area(line->left, line->width, paper);
    row.upside_down = line->upside_down;
    const Row blank = row;
    int shift = 0;  // where the row began in the line, once it wrapped
    for (Cell& cell : cells) {
      if (cell.x - shift + cell.width() > row.area && !row.cells.empty()) {
        finish_row(row, *line);
        if (!push(std::move(row))) return rows;
        row = blank;
        shift = cell.x;
      }
      cell.x -= shift;
      row.cells.push_back(std::move(cell));
    }
    finish_row(row, *line);
    if (!push(std::move(row))) break;
  }
  return rows;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
void unref(void* p) { g_object_unref(p); }
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<void, unref>>;
using ContextPtr = std::unique_ptr<PangoContext, Deleter<void, unref>>;
void free_desc(PangoFontDescription* d) { pango_font_description_free(d); }
using DescPtr = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, free_desc>>;

// Pictures must not change with the user's font settings: the family is
// pinned and checked, hinting and antialiasing are fixed.
Status check_font(PangoContext* context, const PangoFontDescription* desc) {
  PangoFont* font = pango_context_load_font(context, desc);
  if (!font) return make_error(std::string("font ") + font_family + " not found (install fonts-dejavu-core)");
  PangoFontDescription* got = pango_font_describe(font);
  const std::string family =
      pango_font_description_get_family(got) ? pango_font_description_get_family(got) : "";
  pango_font_description_free(got);
  g_object_unref(font);
  if (family != font_family) {
    return make_error(std::string("font ") + font_family + " not found (install fonts-dejavu-core); got " +
                      family);
  }
  return {};
}

void set_font_options(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
}

DescPtr font_description(bool bold, bool font_b = false, bool italic = false) {
  DescPtr desc(pango_font_description_new());
  pango_font_description_set_family(desc.get(), font_family);
  // 20 px DejaVu Sans Mono advances 12 px: one font-A cell; 15 px advances 9, font B's.
  pango_font_description_set_absolute_size(desc.get(), (font_b ? 15.0 : 20.0) * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(desc.get(), PANGO_WEIGHT_BOLD);
  if (italic) pango_font_description_set_style(desc.get(), PANGO_STYLE_ITALIC);
  return desc;
}

// The process's one font map, made on the thread that first asks and then
// used by one renderer at a time (Pango's default map is per thread, and each
// new map would set fontconfig up again on Pango's own thread).
struct Fonts {
  std::once_flag once;
  std::mutex drawing;
  PangoFontMap* map = nullptr;  // kept for the life of the process
  Status ready;
};
Fonts& fonts() {
  static Fonts f;
  return f;
}

Status set_fonts_up(Fonts& f) {
  FcInit();
  f.map = pango_cairo_font_map_new();
  ContextPtr context(pango_font_map_create_context(f.map));
  set_font_options(context.get());
  for (bool bold : {false, true}) {
    const DescPtr desc = font_description(bold);
    if (Status font = check_font(context.get(), desc.get()); !font) return font;
    // Shaping once loads the rest of what drawing needs (HarfBuzz, the glyph cache).
    LayoutPtr layout(pango_layout_new(context.get()));
    pango_layout_set_font_description(layout.get(), desc.get());
    pango_layout_set_text(layout.get(), "Kestro \u00f1\u00e1 0123", -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout.get(), &w, &h);
  }
  return {};
}

// Each row's runs of black dots as one rectangle, from `x0`; what is wider than the paper is cut off.
void draw_dots(cairo_t* cr, const DotBlock& block, int x0, double y, int width) {
  for (int r = 0; r < block.height; ++r) {
    const std::uint8_t* row = block.dots.data() + static_cast<std::size_t>(r) * block.width;
    for (int c = 0; c < block.width && x0 + c < width;) {
      if (!row[c]) {
        ++c;
        continue;
      }
      int end = c;
      while (end < block.width && row[end]) ++end;
      cairo_rectangle(cr, x0 + c, y + r, std::min(end, width - x0) - c, 1);
      c = end;
    }
  }
  cairo_fill(cr);
}

// A picture's dots written straight into the image, which is far quicker than
// a rectangle per run for the thousands of runs a column of symbols has.
void put_dots(cairo_surface_t* surface, const DotBlock& block, int x0, int y0) {
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  for (int r = 0; r < block.height && y0 + r < height; ++r) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y0 + r) * stride);
    const std::uint8_t* dots = block.dots.data() + static_cast<std::size_t>(r) * block.width;
    for (int c = 0; c < block.width && x0 + c < width; ++c)
      if (dots[c]) row[x0 + c] = 0;  // black in RGB24
  }
  cairo_surface_mark_dirty(surface);
}

// Where a row's content starts: its margin and its alignment in the print area.
int row_x(const Row& row) {
  const int free = std::max(0, row.area - row.used);
  return row.left + (row.align == Align::left ? 0 : row.align == Align::center ? free / 2 : free);
}

void draw_cut(cairo_t* cr, double y, int width, bool partial) {
  const double dashes[] = {10.0, 6.0};
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
  cairo_set_line_width(cr, 2);
  cairo_set_dash(cr, dashes, 2, 0);
  if (partial) {
    // A partial cut leaves a tab of paper uncut in the middle.
    const double gap = 48;
    cairo_move_to(cr, 0, y);
    cairo_line_to(cr, (width - gap) / 2, y);
    cairo_move_to(cr, (width + gap) / 2, y);
    cairo_line_to(cr, width, y);
  } else {
    cairo_move_to(cr, 0, y);
    cairo_line_to(cr, width, y);
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace

int paper_dots(Paper paper) { return paper == Paper::mm58 ? 384 : 576; }

Result<Paper> parse_paper(std::string_view text) {
  if (text == "80") return Paper::mm80;
  if (text == "58") return Paper::mm58;
  return make_error("paper must be 80 or 58 (mm), not " + std::string(text));
}

Status prepare_fonts() {
  Fonts& f = fonts();
  std::call_once(f.once, [&f] { f.ready = set_fonts_up(f); });
  return f.ready;
}

Result<Picture> render_png(const Job& job, Paper paper, const std::filesystem::path& path,
                           const std::atomic<bool>* cancel) {
  if (Status font = prepare_fonts(); !font) return make_error(font.error());
  const std::lock_guard<std::mutex> drawing(fonts().drawing);
  const int width = paper_dots(paper);
  std::vector<Row> rows = layout(job, width);

  Picture picture{width, top_margin + bottom_margin, false};
  std::size_t shown = 0;
  for (; shown < rows.size(); ++shown) {
    if (picture.height + rows[shown].height > max_height) {
      picture.truncated = true;
      break;
    }
    picture.height += rows[shown].height;
  }

  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, picture.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return make_error("cannot make the picture");
  CairoPtr cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());

  ContextPtr context(pango_font_map_create_context(fonts().map));
  pango_cairo_update_context(cr.get(), context.get());
  set_font_options(context.get());
  LayoutPtr layout_obj(pango_layout_new(context.get()));
  PangoLayout* text_layout = layout_obj.get();
  std::vector<DescPtr> descs;  // by font B, bold, italic
  for (int i = 0; i < 8; ++i) descs.push_back(font_description((i & 2) != 0, (i & 1) != 0, (i & 4) != 0));

  cairo_set_source_rgb(cr.get(), 0, 0, 0);
  double y = top_margin;
  for (std::size_t r = 0; r < shown; ++r) {
    if (stopped(cancel)) return make_error("drawing stopped");
    const Row& row = rows[r];
    if (row.kind == Row::Kind::cut) {
      draw_cut(cr.get(), y + row.height - cut_space / 2.0, width, row.partial);
      cairo_set_source_rgb(cr.get(), 0, 0, 0);
      y += row.height;
      continue;
    }
    if (row.kind == Row::Kind::dots) {
      put_dots(surface.get(), *row.dots, row_x(row), static_cast<int>(y));
      y += row.height;
      continue;
    }
    cairo_save(cr.get());
    if (row.upside_down) {
      // Turned about the middle of its paper.
      cairo_translate(cr.get(), width / 2.0, y + row.height / 2.0);
      cairo_rotate(cr.get(), G_PI);
      cairo_translate(cr.get(), -width / 2.0, -(y + row.height / 2.0));
    }
    const int x0 = row_x(row);
    const double bottom = y + row.tallest;  // characters of all sizes stand on one line
    for (const Cell& c : row.cells) {
      const double x = x0 + c.x;
      if (c.image) {
        draw_dots(cr.get(), *c.image, x0 + c.x, bottom - c.image->height, width);
        continue;
      }
      const double w = c.width(), h = c.height(), top = bottom - h;
      if (c.style.reverse) {
        cairo_rectangle(cr.get(), x, top, w, h);
        cairo_fill(cr.get());
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
      } else if (c.style.underline > 0) {
        cairo_rectangle(cr.get(), x, bottom - c.style.underline, w, c.style.underline);
        cairo_fill(cr.get());
      }
      const PangoFontDescription* desc =
          descs[(c.style.font_b ? 1 : 0) + (c.style.bold ? 2 : 0) + (c.style.italic ? 4 : 0)].get();
      pango_layout_set_font_description(text_layout, desc);
      pango_layout_set_text(text_layout, c.text.data(), static_cast<int>(c.text.size()));
      const double cw = cell_width(c.style), ch = cell_height(c.style);
      cairo_save(cr.get());
      if (c.style.rotated) {
        // Turned a quarter clockwise, stretched to fill the same cell.
        cairo_translate(cr.get(), x + cw * c.style.width / 2.0, top + h / 2.0);
        cairo_rotate(cr.get(), G_PI / 2);
        cairo_scale(cr.get(), h / cw, cw * c.style.width / ch);
        cairo_translate(cr.get(), -cw / 2.0, -ch / 2.0);
      } else {
        cairo_translate(cr.get(), x, top);
        cairo_scale(cr.get(), c.style.width, c.style.height);
      }
      pango_cairo_show_layout(cr.get(), text_layout);
      cairo_restore(cr.get());
      if (c.style.reverse) cairo_set_source_rgb(cr.get(), 0, 0, 0);
    }
    cairo_restore(cr.get());
    y += row.height;
  }

  cairo_surface_flush(surface.get());
  std::filesystem::path part = path;
  part += ".part";
  const bool wrote = write_gray_png(surface.get(), part, cancel);
  std::error_code ec;
  if (stopped(cancel)) {
    std::filesystem::remove(part, ec);
    return make_error("drawing stopped");
  }
  if (!wrote) {
    std::filesystem::remove(part, ec);
    return make_error("cannot write " + path.string());
  }
  std::filesystem::rename(part, path, ec);  // readers never see half a picture
  if (ec) return make_error("cannot write " + path.string() + ": " + ec.message());
  return picture;
}

}  // namespace kestro::vprinter
