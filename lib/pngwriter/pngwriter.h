/* A small PNG picture class with the drawing operations the helicorder uses: lines, text in
 * a TrueType font, copying, renaming, box-filter scaling and 8-bit PNG output.  Its
 * operations and coordinates follow the common pngwriter interface so the plotter can be
 * built against either.
 *
 * Coordinates: x runs 1..width from the left, y runs 1..height from the bottom.  Drawing
 * outside the picture is ignored.  Colours are 0..65535 per channel, clamped.
 *
 * Nothing throws for bad input and nothing stops the caller: a font that cannot be loaded,
 * a file that cannot be written or a scale factor that makes no picture is reported as one
 * line on the standard error stream and the operation does nothing (widths are then 0).
 * Font faces are loaded once per file and shared by all pictures (guarded by a mutex). */
#ifndef PNGWRITER_H
#define PNGWRITER_H

#include <string>
#include <vector>

namespace pngw {
struct Encoded;
struct Glyph;
}

class pngwriter {
public:
    /* A 1 x 1 white picture named "out.png". */
    pngwriter();
    /* width x height pixels (sizes below 1 are taken as 1) of the grey level
     * backgroundcolour (0.0 black .. 1.0 white, clamped); nothing is written until close(). */
    pngwriter(int width, int height, double backgroundcolour, const char *filename);
    pngwriter(const pngwriter &other);              /* deep copy, file name included */
    pngwriter &operator=(const pngwriter &other);
    pngwriter(pngwriter &&other) noexcept;
    pngwriter &operator=(pngwriter &&other) noexcept;
    ~pngwriter();

    /* zlib level for close(): -1 default, 0 none .. 9 best; other values are clamped. */
    void setcompressionlevel(int level);
    /* The file name the next close() writes. */
    void pngwriter_rename(const char *newname);

    void plot(int x, int y, int red, int green, int blue);
    /* Bresenham line, opaque, both end points drawn. */
    void line(int xfrom, int yfrom, int xto, int yto, int red, int green, int blue);
    /* Text of fontsize points at 100 dpi (an em of fontsize * 100 / 72 pixels), the pen
     * starting at (x_start, y_start) on the baseline, turned by angle (radians,
     * anti-clockwise), kerned when the font has kerning, anti-aliased over the picture. */
    void plot_text(char *face_path, int fontsize, int x_start, int y_start, double angle,
                   char *text, int red, int green, int blue);
    /* Sum of the advances and kerning of text, in pixels (truncated); 0 when the font
     * cannot be loaded. */
    int get_text_width(char *face_path, int fontsize, char *text);

    /* Writes the picture to the current file name; the picture stays in memory. */
    void close();
    /* Writes the picture as close() does (the same pixels), compressed as independent bands
     * of rows so that a later picture can reuse the bands it shares with this one.
     * `previous` is the band record of an earlier picture, as `next` returned it: each
     * band whose rows are unchanged since then takes its compressed bytes from it; a
     * record that is empty, of another shape or level, or damaged is ignored.  `next`
     * receives the record of this picture (empty on failure); `compressed`, when not
     * null, the number of bands compressed anew.  `same`, when not null, marks the rows
     * (one entry a row, top row first) that the caller knows to be those of the picture
     * `previous` was made of: bands of such rows alone are taken from it unchecked and
     * their rows not converted (a grey picture only).  False when the file was not
     * written. */
    bool close_banded(const std::vector<unsigned char> &previous,
                      std::vector<unsigned char> &next, int *compressed = nullptr,
                      const std::vector<char> *same = nullptr);
    /* Rows per band of close_banded; 0 (the default) for about 64 KB of rows a band. */
    void set_band_rows(int rows) { bandRows_ = rows < 0 ? 0 : rows; }

    /* A picture of ceil(k * width) x ceil(k * height) named filename, each pixel the
     * average of this picture's pixels under its footprint (box filter); this picture is
     * only read (its name not even), so another thread may meanwhile write or rename it.
     * A copy of this one (after the message) when k makes no picture. */
    pngwriter scaled_k(double k, const char *filename) const;
    /* scaled_k, with the rows of `previous` (an earlier picture scaled by the same k from a
     * picture of this size) kept where none of the rows under their footprint is marked in
     * `changed` (one entry a row of this picture, top row first): the same pixels as
     * scaled_k when the unmarked rows are those `previous` was scaled from.  All rows are
     * scaled when `previous` is of another size or kind (grey or not). */
    pngwriter scaled_k(double k, const char *filename, const pngwriter &previous,
                       const std::vector<char> &changed) const;
    /* Scales in place to ceil(k * width) x ceil(k * height), each new pixel the average of
     * the old pixels under its footprint (box filter). */
    void scale_k(double k);

    /* The pixels as held, top row first: two bytes a pixel (native order) while the
     * picture is grey, six once it is not (see is_grey). */
    std::vector<unsigned char> pixel_bytes() const;
    bool is_grey() const { return grey_; }
    /* Row `row` (top row first, 0..height-1) of those pixels, in place. */
    const void *row_data(int row) const
    {
        const size_t at = static_cast<size_t>(row) * width_;
        return grey_ ? static_cast<const void *>(&levels_[at]) : &pixels_[at];
    }
    /* Takes the rows whose entry in `rows` (top row first, one a row) is not 0 from
     * `bytes`, pixels as pixel_bytes gave them for a picture of this size, grey or not as
     * `grey` says.  False, nothing changed, when the sizes do not fit. */
    bool put_rows(bool grey, const unsigned char *bytes, size_t size,
                  const std::vector<char> &rows);

    /* From now on, marks the rows (top row first, one entry a row) that drawing writes
     * to: every row a line spans, each row of a plotted point or a glyph. */
    void track_rows() { touched_.assign(static_cast<size_t>(height_), 0); }
    /* The marks since track_rows; empty when rows are not tracked. */
    const std::vector<char> &touched_rows() const { return touched_; }

    int getwidth() const { return width_; }
    int getheight() const { return height_; }
    /* Colour channel 1..3 (red, green, blue) of pixel (x, y), 0..65535; 0 outside. */
    int read(int x, int y, int colour) const;

private:
    struct Rgb { unsigned short r, g, b; };
    /* Index of pixel (x, y) in the rows, or -1 outside the picture. */
    long index(int x, int y) const;
    /* From grey to RGB pixels, once something not grey is drawn. */
    void promote();
    template <class Pixel>
    void lineInto(Pixel *pixels, Pixel colour, int xfrom, int yfrom, int xto, int yto);
    void blend(int x, int y, int coverage, int red, int green, int blue);
    void encodeRows(pngw::Encoded &enc) const;
    bool greyRows(pngw::Encoded &enc) const;
    void rgbRows(pngw::Encoded &enc) const;
    void drawGlyph(const pngw::Glyph &g, long left, long top, int red, int green, int blue);
    void drawText(const char *face_path, int fontsize, int x_start, int y_start, double angle,
                  const char *text, int red, int green, int blue);

    int width_ = 0;
    int height_ = 0;
    int compression_ = -1;
    int bandRows_ = 0;
    std::string filename_;
    /* The pixels, row-major, top row first: one grey level each while everything drawn
     * was grey (a third of the memory), three channels from the first colour on. */
    bool grey_ = true;
    std::vector<unsigned short> levels_;    /* while grey_ */
    std::vector<Rgb> pixels_;               /* once not */
    std::vector<char> touched_;             /* rows written to, while tracked */
    /* Marks the rows of picture coordinates y1..y2 (either order) that lie inside. */
    void touch(long y1, long y2);
};

#endif /* PNGWRITER_H */
