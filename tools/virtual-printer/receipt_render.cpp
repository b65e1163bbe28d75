#include "receipt_render.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::vprinter {
namespace {

// Font A of an 80 mm thermal printer: 12 x 24 dot cells, 30-dot line pitch.
constexpr int cell_width = 12, cell_height = 24, line_gap = 6;
constexpr int top_margin = 16, bottom_margin = 16, cut_space = 24;
// Cairo cannot make an image taller than 32767 pixels.
constexpr int max_height = 32000;
constexpr const char* font_family = "DejaVu Sans Mono";

struct Cell {
  std::string text;  // one character with any combining marks after it
  Style style;
};

struct Row {
  enum class Kind { text, cut, dots } kind = Kind::text;
  Align align = Align::left;
  std::vector<Cell> cells;
  bool partial = false;            // for a cut
  int height = 0;                  // dots the row takes on the paper
  const DotBlock* dots = nullptr;  // for a picture
};

bool is_combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
         (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f) || (c >= 0xfe00 && c <= 0xfe0f) ||
         c == 0x200d;
}

// Splits valid UTF-8 into characters, keeping combining marks on their base,
// until `limit` cells are there.
void append_cells(std::vector<Cell>& cells, const Span& span, std::size_t limit) {
  const std::string& s = span.text;
  std::size_t i = 0;
  while (i < s.size() && cells.size() <= limit) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x3f >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3f);
    const std::string piece = s.substr(i, len);
    if (is_combining(c) && !cells.empty()) {
      cells.back().text += piece;
    } else {
      cells.push_back(Cell{piece, span.style});
    }
    i += len;
  }
}

bool stopped(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

struct PngSink {
  std::ofstream out;
  const std::atomic<bool>* cancel;

  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<PngSink*>(closure);
    if (stopped(sink->cancel)) return CAIRO_STATUS_WRITE_ERROR;
    sink->out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    return sink->out ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
  }
};

int row_height(const Row& row) {
  int h = 1;
  for (const Cell& c : row.cells) h = std::max(h, c.style.height);
  return h * cell_height + line_gap;
}

// Lays the job out in printed rows, wrapping a line that is wider than the paper.
// Stops a little past what a picture can hold: the rest would not be drawn.
std::vector<Row> layout(const Job& job, int columns) {
  std::vector<Row> rows;
  int height = 0;
  auto push = [&](Row row) {  // false once the rows fill a picture
    height += row.height;
    rows.push_back(std::move(row));
    return height <= max_height;
  };
  const std::size_t max_cells = static_cast<std::size_t>(max_height / (cell_height + line_gap) + 1) * columns;
  for (const Event& e : job.events) {
    if (const auto* cut = std::get_if<Cut>(&e)) {
      if (!push(Row{Row::Kind::cut, Align::left, {}, cut->partial, cut_space + cut->feed_dots})) break;
      continue;
    }
    if (const auto* dots = std::get_if<Dots>(&e)) {
      Row row{Row::Kind::dots, dots->align, {}, false, dots->block.height + line_gap};
      row.dots = &dots->block;
      if (!push(std::move(row))) break;
      continue;
    }
    const auto* line = std::get_if<Line>(&e);
    if (!line) continue;
    std::vector<Cell> cells;
    for (const Span& span : line->spans) append_cells(cells, span, max_cells);
    Row row{Row::Kind::text, line->align, {}, false, 0};
    int used = 0;
    for (Cell& cell : cells) {
      const int w = cell.style.width;
      if (used + w > columns && used > 0) {
        row.height = row_height(row);
        if (!push(std::move(row))) return rows;
        row = Row{Row::Kind::text, line->align, {}, false, 0};
        used = 0;
      }
      row.cells.push_back(std::move(cell));
      used += w;
    }
    row.height = row_height(row);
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

DescPtr font_description(bool bold) {
  DescPtr desc(pango_font_description_new());
  pango_font_description_set_family(desc.get(), font_family);
  // 20 px DejaVu Sans Mono advances 12 px: one font-A cell.
  pango_font_description_set_absolute_size(desc.get(), 20.0 * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(desc.get(), PANGO_WEIGHT_BOLD);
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

// Each row's runs of black dots as one rectangle; what is wider than the paper is cut off.
void draw_dots(cairo_t* cr, const DotBlock& block, Align align, double y, int width) {
  const int x0 = align == Align::left     ? 0
                 : align == Align::center ? std::max(0, (width - block.width) / 2)
                                          : std::max(0, width - block.width);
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
  std::vector<Row> rows = layout(job, width / cell_width);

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
  const DescPtr regular = font_description(false), bold = font_description(true);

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
      draw_dots(cr.get(), *row.dots, row.align, y, width);
      y += row.height;
      continue;
    }
    int used = 0;
    for (const Cell& c : row.cells) used += c.style.width * cell_width;
    double x = row.align == Align::left ? 0 : row.align == Align::center ? (width - used) / 2 : width - used;
    x = std::max(0.0, x);
    const double bottom = y + row.height - line_gap;  // characters of all sizes stand on one line
    for (const Cell& c : row.cells) {
      pango_layout_set_font_description(text_layout, c.style.bold ? bold.get() : regular.get());
      pango_layout_set_text(text_layout, c.text.data(), static_cast<int>(c.text.size()));
      cairo_save(cr.get());
      cairo_translate(cr.get(), x, bottom - c.style.height * cell_height);
      cairo_scale(cr.get(), c.style.width, c.style.height);
      pango_cairo_show_layout(cr.get(), text_layout);
      cairo_restore(cr.get());
      x += c.style.width * cell_width;
    }
    y += row.height;
  }

  cairo_surface_flush(surface.get());
  std::filesystem::path part = path;
  part += ".part";
  // Compressing a tall picture takes longer than drawing it: written through a
  // stream, so that a stop ends it between chunks too.
  PngSink sink{std::ofstream(part, std::ios::binary | std::ios::trunc), cancel};
  const cairo_status_t wrote = cairo_surface_write_to_png_stream(surface.get(), &PngSink::write, &sink);
  sink.out.close();
  std::error_code ec;
  if (stopped(cancel)) {
    std::filesystem::remove(part, ec);
    return make_error("drawing stopped");
  }
  if (wrote != CAIRO_STATUS_SUCCESS || !sink.out) {
    std::filesystem::remove(part, ec);
    return make_error("cannot write " + path.string());
  }
  std::filesystem::rename(part, path, ec);  // readers never see half a picture
  if (ec) return make_error("cannot write " + path.string() + ": " + ec.message());
  return picture;
}

}  // namespace kestro::vprinter
